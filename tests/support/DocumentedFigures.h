// SPDX-License-Identifier: MIT
// What the documents state about the largest batch, read from the source
// tree so that a test compares the library against the text users read.
#pragma once

#include "support/SourceTree.h"

#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>

// The page that derives the largest batch and states its size.
inline constexpr const char* kLargestBatchPage = "docs/delivery.md";

// The figure of "the largest body a batch can have is N bytes" in
// kLargestBatchPage, commas dropped; 0 when the page does not say it.
inline std::size_t StatedLargestBatchBytes()
{
    const std::string page = SourceFile(kLargestBatchPage);
    std::smatch found;
    if (!std::regex_search(
            page, found, std::regex(R"(largest body a batch can have is \*?\*?([0-9,]+) bytes)"))) {
        return 0;
    }
    std::string digits = found[1].str();
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return static_cast<std::size_t>(std::stoull(digits));
}

// Bytes that "client_max_body_size Nm;" admits in a text; 0 when absent.
inline std::size_t NginxBodyLimitIn(const std::string& text)
{
    std::smatch found;
    if (!std::regex_search(text, found, std::regex(R"(client_max_body_size\s+([0-9]+)m;)"))) {
        return 0;
    }
    return static_cast<std::size_t>(std::stoull(found[1].str())) * 1024 * 1024;
}
