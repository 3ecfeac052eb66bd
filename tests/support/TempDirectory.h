// SPDX-License-Identifier: MIT
// A directory of the test's own under /tmp, removed with everything in it
// when the object goes.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

class TempDirectory {
public:
    // mode: e.g. 0711 so that programs running as another user (nginx's
    // workers) can reach files inside by their names.
    explicit TempDirectory(const char* prefix, mode_t mode = 0700)
    {
        std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr || ::chmod(pattern.c_str(), mode) != 0) {
            throw std::runtime_error("no temporary directory");
        }
        m_path = pattern;
    }
    ~TempDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};
