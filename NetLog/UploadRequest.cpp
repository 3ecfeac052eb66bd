// SPDX-License-Identifier: MIT
#include "UploadRequest.h"

#include "NetLogLimits.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

namespace {

const char* const kUploadPath = "/api/unloadlog";

// Whether an authority ("user:password@host:port", "[::1]:80") has a host
// after the last '@': not nothing, nor a port alone (":8080"). Anything
// else, an IPv6 address without brackets among it, is the HTTP client's to
// refuse or to take.
bool NamesAHost(const std::string& authority)
{
    const std::size_t at = authority.rfind('@');
    const std::string hostAndPort = at == std::string::npos ? authority : authority.substr(at + 1);
    const bool portAlone = !hostAndPort.empty() && hostAndPort[0] == ':' &&
                           std::all_of(hostAndPort.begin() + 1, hostAndPort.end(),
                                       [](unsigned char c) { return std::isdigit(c) != 0; });
    return !hostAndPort.empty() && !portAlone;
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    const std::size_t length = std::char_traits<char>::length(prefix);
    return text.size() >= length && ::strncasecmp(text.c_str(), prefix, length) == 0;
}

}  // namespace

const char* AddressProblem(const std::string& strAddress)
{
    if (strAddress.empty()) {
        return "the address is empty: nothing is sent for it";
    }
    std::size_t afterScheme = 0;
    if (StartsWithNoCase(strAddress, "http:")) {
        afterScheme = 5;
    } else if (StartsWithNoCase(strAddress, "https:")) {
        afterScheme = 6;
    } else {
        return nullptr;
    }
    if (afterScheme < strAddress.size() &&
        std::isdigit(static_cast<unsigned char>(strAddress[afterScheme])) != 0) {
        return nullptr;  // "http:8080": the host http at that port
    }
    if (strAddress.compare(afterScheme, 2, "//") != 0) {
        return "the address names no host: its scheme is not followed by \"//\" and a host, so "
               "the upload path would name one; nothing is sent for it";
    }
    const std::size_t begin = afterScheme + 2;
    const std::size_t end = std::min(strAddress.find_first_of("/?#", begin), strAddress.size());
    if (!NamesAHost(strAddress.substr(begin, end - begin))) {
        return "the address names no host after \"//\": nothing is sent for it";
    }
    return nullptr;
}

std::string UploadUrl(const std::string& strAddress) { return strAddress + kUploadPath; }

tag_http_Request UploadRequest(const std::string& strAddress, std::string strBody,
                               const UploadStream& stream, uint64_t dwFirst, uint64_t dwLast)
{
    tag_http_Request request;
    request.isOutUTF = true;
    request.strUrl = UploadUrl(strAddress);
    request.strMothod = "post";
    request.strBody = std::move(strBody);
    request.nTimeOut = kPostTimeOutSeconds;  // the record's default too
    request.vrHeader["X-NetLog-Stream"] = stream.strStream;
    request.vrHeader["X-NetLog-Sequence"] = std::to_string(dwFirst) + "-" + std::to_string(dwLast);
    request.vrHeader["X-NetLog-Host"] = stream.strHost;
    return request;
}
