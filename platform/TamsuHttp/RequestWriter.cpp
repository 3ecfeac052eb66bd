// SPDX-License-Identifier: MIT
#include "RequestWriter.h"

#include <strings.h>

namespace tamsu_http {
namespace {

// Lets the people who run the servers tell which hosts run which version.
const char* const kUserAgent = "TamsuNetLog/" TAMSU_NETLOG_VERSION;

std::string Base64(const std::string& bytes)
{
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t left = bytes.size() - at;
        unsigned group = static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) << 16;
        if (left > 1) {
            group |= static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
        }
        if (left > 2) {
            group |= static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 2]));
        }
        text += kDigits[(group >> 18) & 63];
        text += kDigits[(group >> 12) & 63];
        text += left > 1 ? kDigits[(group >> 6) & 63] : '=';
        text += left > 2 ? kDigits[group & 63] : '=';
    }
    return text;
}

std::string WirePath(const std::string& path)
{
    static const char kHex[] = "0123456789abcdef";
    std::string wire;
    wire.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            wire += '%';
            wire += kHex[byte >> 4];
            wire += kHex[byte & 15];
        } else {
            wire += c;
        }
    }
    return wire;
}

// A header of the request's own replaces the client's of that name.
bool Given(const tag_http_Request& request, const char* name)
{
    for (const auto& header : request.vrHeader) {
        if (strcasecmp(header.first.c_str(), name) == 0) {
            return true;
        }
    }
    return false;
}

void Add(std::string& head, const char* name, const std::string& value)
{
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
}

}  // namespace

std::string RequestBytes(const tag_http_Request& request, const std::string& method,
                         const HttpAddress& address, bool& bSendsBody)
{
    bSendsBody = method != "HEAD" && !(method == "GET" && request.strBody.empty());
    std::string bytes;
    bytes.reserve(512 + request.strBody.size());
    bytes += method;
    bytes += ' ';
    bytes += WirePath(address.strPath);
    bytes += request.strVersion == "1.0" ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    if (!Given(request, "Host")) {
        Add(bytes, "Host", address.strHostHeader);
    }
    if (address.bCredentials && !Given(request, "Authorization")) {
        Add(bytes, "Authorization", "Basic " + Base64(address.strUser + ":" + address.strPassword));
    }
    if (!Given(request, "User-Agent")) {
        Add(bytes, "User-Agent", kUserAgent);
    }
    if (!Given(request, "Accept")) {
        Add(bytes, "Accept", "*/*");
    }
    if (!request.strContentType.empty() && !Given(request, "Content-Type")) {
        Add(bytes, "Content-Type", request.strContentType);
    }
    for (const auto& header : request.vrHeader) {
        if (strcasecmp(header.first.c_str(), "Content-Length") != 0) {
            Add(bytes, header.first.c_str(), header.second);
        }
    }
    if (bSendsBody) {
        Add(bytes, "Content-Length", std::to_string(request.strBody.size()));
    }
    bytes += "\r\n";
    if (bSendsBody) {
        bytes += request.strBody;
    }
    return bytes;
}

}  // namespace tamsu_http
