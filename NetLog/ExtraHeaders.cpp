// SPDX-License-Identifier: MIT
#include "ExtraHeaders.h"

#include "HttpAddress.h"
#include "NetLogLimits.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

struct LibraryHeader {
    const char* name;
    const char* why;
};

const char* const kSetByLibrary = "the library sets it itself";
const char* const kOwnedByLibrary =
    "it governs how the request is framed or the connection kept, which the library does itself";

const LibraryHeader kLibraryHeaders[] = {
    {"Host", kSetByLibrary},
    {"Content-Type", kSetByLibrary},
    {"Content-Length", kSetByLibrary},
    {"User-Agent", kSetByLibrary},
    {"Accept", kSetByLibrary},
    {"Content-Encoding", "the library sends the body as it is, not encoded"},
    {"Transfer-Encoding", kOwnedByLibrary},
    {"Connection", kOwnedByLibrary},
    {"Keep-Alive", kOwnedByLibrary},
    {"Proxy-Connection", kOwnedByLibrary},
    {"TE", kOwnedByLibrary},
    {"Trailer", kOwnedByLibrary},
    {"Upgrade", kOwnedByLibrary},
    {"Expect", kOwnedByLibrary},
};

const char* const kLibraryPrefix = "X-NetLog-";

// RFC 9110's tchar, in ASCII whatever the host's locale (strchr would find
// a NUL as the terminator).
bool IsTokenByte(unsigned char byte)
{
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= 'a' && byte <= 'z') ||
           (byte != 0 && std::strchr("!#$%&'*+-.^_`|~", byte) != nullptr);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A value byte: visible, from 0x80 up, or a space or tab (between others).
bool IsValueByte(unsigned char byte) { return byte == '\t' || (byte >= 0x20 && byte != 0x7F); }

std::string ByteName(unsigned char byte)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", byte);
    if (byte == ' ') {
        return "a space";
    }
    if (byte < 0x20 || byte == 0x7F) {
        return std::string("a control byte ") + hex;
    }
    if (byte >= 0x80) {
        return std::string("the byte ") + hex;
    }
    return std::string("a '") + static_cast<char>(byte) + "'";
}

// The offset of the first byte that fails test, or npos.
template <typename Test>
std::size_t FirstNot(const std::string& text, Test test)
{
    const auto found = std::find_if(text.begin(), text.end(),
                                    [&](char c) { return !test(static_cast<unsigned char>(c)); });
    return found == text.end() ? std::string::npos : static_cast<std::size_t>(found - text.begin());
}

// The "user[:password]@" of the address, which the HTTP client sends as
// Authorization. An address that cannot be parsed gets no post at all.
bool AddressHasCredentials(const std::string& address)
{
    HttpAddress parsed;
    ParseHttpAddress(address, parsed);
    return parsed.bCredentials;
}

bool SameName(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// Why the library will not send this name, or nullptr.
const char* LibraryReason(const std::string& name, bool credentials)
{
    for (const LibraryHeader& header : kLibraryHeaders) {
        if (SameName(name, header.name)) {
            return header.why;
        }
    }
    const std::size_t prefix = std::strlen(kLibraryPrefix);
    if (name.size() >= prefix && ::strncasecmp(name.c_str(), kLibraryPrefix, prefix) == 0) {
        return "the X-NetLog- headers are the library's own";
    }
    if (credentials && SameName(name, "Authorization")) {
        return "the address's user:password@ is sent as Authorization already";
    }
    return nullptr;
}

std::string ValueProblem(const std::string& value)
{
    if (value.empty()) {
        return "its value is empty";
    }
    const std::size_t bad = FirstNot(value, IsValueByte);
    if (bad != std::string::npos) {
        return "its value holds " + ByteName(static_cast<unsigned char>(value[bad])) +
               " at offset " + std::to_string(bad);
    }
    if (IsBlank(value.front())) {
        return "its value begins with a space or tab";
    }
    if (IsBlank(value.back())) {
        return "its value ends with a space or tab";
    }
    return std::string();
}

// The problem of one header, without its position.
std::string HeaderProblem(const ExtraHeader& header, bool credentials)
{
    if (header.second.size() + header.first.size() > kExtraHeaderBytesMax) {
        return "its name and value are " +
               std::to_string(header.first.size() + header.second.size()) +
               " bytes together, more than " + std::to_string(kExtraHeaderBytesMax);
    }
    if (const char* why = LibraryReason(header.first, credentials)) {
        return why;
    }
    return ValueProblem(header.second);
}

}  // namespace

std::string ExtraHeadersProblem(const std::string& strAddress, const ExtraHeaderList& headers)
{
    if (headers.size() > kExtraHeadersMax) {
        return std::to_string(headers.size()) + " headers, more than the " +
               std::to_string(kExtraHeadersMax) + " a set may hold";
    }
    const bool credentials = AddressHasCredentials(strAddress);
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const std::string& name = headers[i].first;
        const std::string position = "header " + std::to_string(i + 1);
        // A name that is no token is never shown: it may hold a value.
        if (name.empty()) {
            return position + ": its name is empty";
        }
        const std::size_t bad = FirstNot(name, IsTokenByte);
        if (bad != std::string::npos) {
            return position + ": its name holds " +
                   ByteName(static_cast<unsigned char>(name[bad])) + " at offset " +
                   std::to_string(bad) + ", which no header name may hold";
        }
        const std::string named = position + " (" + name + ")";
        for (std::size_t j = 0; j < i; ++j) {
            if (::strcasecmp(headers[j].first.c_str(), name.c_str()) == 0) {
                return named + ": the name of header " + std::to_string(j + 1) +
                       " again (names are compared without case)";
            }
        }
        const std::string problem = HeaderProblem(headers[i], credentials);
        if (!problem.empty()) {
            return named + ": " + problem;
        }
    }
    return std::string();
}

bool ParseHeaderLine(const std::string& line, ExtraHeader& header, std::string& why)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
        why = "a header is given as 'Name: value', and this one has no ':'";
        return false;
    }
    std::size_t begin = colon + 1;
    std::size_t end = line.size();
    while (begin < end && IsBlank(line[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(line[end - 1])) {
        --end;
    }
    header.first = line.substr(0, colon);
    header.second = line.substr(begin, end - begin);
    return true;
}

std::string MaskedHeader(const ExtraHeader& header) { return header.first + ": ***"; }

void AddExtraHeaders(tag_http_Request& request, const ExtraHeaderList& headers)
{
    for (const ExtraHeader& header : headers) {
        request.vrHeader[header.first] = header.second;
    }
}
