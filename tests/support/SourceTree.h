// SPDX-License-Identifier: MIT
// Files of the source tree, as users read them.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string SourceFile(const std::string& relativePath)
{
    std::ifstream in(std::string(TAMSU_SOURCE_DIR) + "/" + relativePath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
