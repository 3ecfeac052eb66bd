// SPDX-License-Identifier: MIT
#include "RequestRecord.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

bool HasLineBreakOrNul(const std::string& text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// An HTTP token (RFC 9110's tchar): what a host's own headers may be named.
bool IsHeaderName(const std::string& name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    });
}

// Longer than any server takes in a request line.
constexpr std::size_t kMaxUrlBytes = 8'000'000;

// The path goes on the wire exactly as given, or no request is made:
// callers build URLs by appending a path to a base address, and a '?' or
// '#' in the base would turn what follows into a query, or cut it off.
const char* UrlProblem(const std::string& url)
{
    if (url.size() > kMaxUrlBytes) {
        return "the URL is longer than 8,000,000 bytes";
    }
    if (HasNul(url)) {
        return "the URL holds a NUL byte";
    }
    if (url.find_first_of("?#") != std::string::npos) {
        return "the URL holds a '?' or '#', which would move or cut the path after it";
    }
    return nullptr;
}

}  // namespace

bool ToWireMethod(const std::string& text, std::string& method)
{
    method = text.empty() ? "GET" : text;
    for (char& c : method) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte) == 0 && c != '-' && c != '_') {
            return false;
        }
        c = static_cast<char>(std::toupper(byte));
    }
    return true;
}

const char* RequestProblem(const tag_http_Request& request)
{
    if (const char* problem = UrlProblem(request.strUrl)) {
        return problem;
    }
    if (!request.strBodyFileName.empty()) {
        return "a body file is not supported";
    }
    if (HasLineBreakOrNul(request.strContentType)) {
        return "the content type holds a line break or NUL";
    }
    const bool headersFit =
        std::all_of(request.vrHeader.begin(), request.vrHeader.end(), [](const auto& header) {
            return IsHeaderName(header.first) && !HasLineBreakOrNul(header.second);
        });
    return headersFit ? nullptr : "a header name or value would break the request apart";
}
