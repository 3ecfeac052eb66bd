// SPDX-License-Identifier: MIT
#include "HttpAddress.h"

#include "HexDigit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

const char* const kNothingSent = "; nothing is sent for it";

constexpr unsigned long kHighestPort = 65535;
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kHttpsPort = 443;
// The longest label and the longest name that the name system can carry.
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 253;

std::string At(const char* what, std::size_t offset)
{
    return std::string(what) + " at offset " + std::to_string(offset) + kNothingSent;
}

std::string At(const std::string& what, std::size_t offset) { return At(what.c_str(), offset); }

std::string ByteName(unsigned char byte)
{
    if (byte == ' ') {
        return "a space";
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", byte);
    if (byte < 0x20 || byte == 0x7F) {
        return std::string("a control byte ") + hex;
    }
    if (byte >= 0x80) {
        return std::string("the byte ") + hex;
    }
    return std::string("a '") + static_cast<char>(byte) + "'";
}

// Bytes that no part of the address may hold: they cannot go into a
// request line, or would move the upload path into a query or cut it off.
std::string ForbiddenByte(const std::string& address)
{
    for (std::size_t i = 0; i < address.size(); ++i) {
        const auto byte = static_cast<unsigned char>(address[i]);
        if (byte <= ' ' || byte == 0x7F) {
            return At("the address holds " + ByteName(byte), i);
        }
        if (byte == '?' || byte == '#') {
            return "the address holds " + ByteName(byte) + " at offset " + std::to_string(i) +
                   ", which would " + (byte == '?' ? "move" : "cut off") +
                   " the upload path after it" + kNothingSent;
        }
    }
    return std::string();
}

bool StartsWithNoCase(const std::string& text, const char* prefix)
{
    const std::size_t length = std::char_traits<char>::length(prefix);
    return text.size() >= length && ::strncasecmp(text.c_str(), prefix, length) == 0;
}

// "name://": a scheme as URLs write them, which must be http or https.
std::size_t SchemeLength(const std::string& address)
{
    if (address.empty() || std::isalpha(static_cast<unsigned char>(address[0])) == 0) {
        return 0;
    }
    std::size_t end = 1;
    while (end < address.size() &&
           (std::isalnum(static_cast<unsigned char>(address[end])) != 0 || address[end] == '+' ||
            address[end] == '-' || address[end] == '.')) {
        ++end;
    }
    return address.compare(end, 3, "://") == 0 ? end : 0;
}

// What a host name is made of; names beyond ASCII come in their xn-- form.
bool IsHostByte(unsigned char byte)
{
    return std::isalnum(byte) != 0 || byte == '-' || byte == '.';
}

// address[begin, end) with every "%XX" decoded; a '%' not followed by two
// hex digits stays as it is. An escaped NUL is refused: no header can carry
// it.
std::string Decoded(const std::string& address, std::size_t begin, std::size_t end,
                    std::string& decoded)
{
    decoded.clear();
    for (std::size_t i = begin; i < end; ++i) {
        if (address[i] == '%' && i + 2 < end) {
            const int high = HexDigit(address[i + 1]);
            const int low = HexDigit(address[i + 2]);
            if (high >= 0 && low >= 0) {
                const char byte = static_cast<char>(high * 16 + low);
                if (byte == '\0') {
                    return At("the address's user or password holds an escaped NUL (%00)", i);
                }
                decoded += byte;
                i += 2;
                continue;
            }
        }
        decoded += address[i];
    }
    return std::string();
}

std::string PortProblem(const std::string& address, std::size_t begin, std::size_t end,
                        bool hasScheme, uint16_t& port)
{
    if (begin == end) {
        return hasScheme ? std::string() : At("the port after ':' is empty", begin - 1);
    }
    unsigned long number = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const auto byte = static_cast<unsigned char>(address[i]);
        if (std::isdigit(byte) == 0) {
            return "the port " + address.substr(begin, end - begin) + " at offset " +
                   std::to_string(begin) + " is not a number" + kNothingSent;
        }
        number = std::min(number * 10 + (byte - '0'), kHighestPort + 1);
    }
    if (number == 0 || number > kHighestPort) {
        return "port " + address.substr(begin, end - begin) + " at offset " +
               std::to_string(begin) + " is out of range (1 to 65535)" + kNothingSent;
    }
    port = static_cast<uint16_t>(number);
    return std::string();
}

// "[v6]" or "[v6%zone]", then nothing or ":port". The zone (its '%' written
// "%25" as URLs write it, or bare) stays in the host for the connection and
// is left out of the Host header.
std::string BracketedHostProblem(const std::string& address, std::size_t begin, std::size_t end,
                                 bool hasScheme, HttpAddress& parsed)
{
    const std::size_t close = address.find(']', begin);
    if (close == std::string::npos || close >= end) {
        return At("the IPv6 address opened by '[' has no ']'", begin);
    }
    const std::string inside = address.substr(begin + 1, close - begin - 1);
    const std::size_t percent = inside.find('%');
    in6_addr ip{};
    if (::inet_pton(AF_INET6, inside.substr(0, percent).c_str(), &ip) != 1) {
        return At("the host [" + inside + "] is not an IPv6 address", begin);
    }
    if (close + 1 != end) {
        if (address[close + 1] != ':') {
            return At("the IPv6 address is followed by " +
                          ByteName(static_cast<unsigned char>(address[close + 1])) +
                          " instead of ':' and a port",
                      close + 1);
        }
        const std::string problem = PortProblem(address, close + 2, end, hasScheme, parsed.nPort);
        if (!problem.empty()) {
            return problem;
        }
    }
    parsed.strHost = inside.substr(0, percent);
    if (percent != std::string::npos) {
        const std::size_t zone = inside.compare(percent, 3, "%25") == 0 ? percent + 3 : percent + 1;
        parsed.strHost += "%" + inside.substr(zone);
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &ip, text, sizeof text);
    parsed.strHostHeader = std::string("[") + text + "]";
    parsed.bHostIsIp = true;
    return std::string();
}

// Four decimal numbers from 0 to 255, without leading zeros (which some
// parsers take for octal).
bool IsDottedQuad(const std::string& host)
{
    in_addr ip{};
    if (::inet_pton(AF_INET, host.c_str(), &ip) != 1) {
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ip, text, sizeof text);
    return host == text;
}

// A name a host can have: labels of letters, digits and '-', none empty,
// none longer than 63 bytes, none starting or ending with '-', at most 253
// bytes in all, the last not of digits only (that would be a number, not a
// name); or a dotted-quad IPv4 address.
std::string NameProblem(const std::string& address, std::size_t begin, std::size_t end, bool& isIp)
{
    for (std::size_t i = begin; i < end; ++i) {
        const auto byte = static_cast<unsigned char>(address[i]);
        if (!IsHostByte(byte)) {
            return At("the host holds " + ByteName(byte), i);
        }
    }
    const std::string host = address.substr(begin, end - begin);
    isIp = IsDottedQuad(host);
    if (isIp) {
        return std::string();
    }
    std::size_t label = begin;
    bool lastAllDigits = true;
    while (true) {
        const std::size_t dot = std::min(address.find('.', label), end);
        if (dot == label) {
            // A last label that is empty is shown at the dot before it.
            return At("the host has an empty label", label == end ? label - 1 : label);
        }
        if (dot - label > kMaxLabel) {
            return At("the host's label is longer than 63 bytes", label);
        }
        if (address[label] == '-') {
            return At("the host's label starts with '-'", label);
        }
        if (address[dot - 1] == '-') {
            return At("the host's label ends with '-'", dot - 1);
        }
        lastAllDigits = std::all_of(address.begin() + static_cast<std::ptrdiff_t>(label),
                                    address.begin() + static_cast<std::ptrdiff_t>(dot),
                                    [](unsigned char c) { return std::isdigit(c) != 0; });
        if (dot == end) {
            break;
        }
        label = dot + 1;
    }
    if (host.size() > kMaxName) {
        return At("the host name is longer than 253 bytes", begin);
    }
    if (lastAllDigits) {
        return "the host " + host + " at offset " + std::to_string(begin) +
               " is neither a name (its last label is all digits) nor an IPv4 address (four "
               "numbers from 0 to 255, without leading zeros)" +
               kNothingSent;
    }
    return std::string();
}

// host[:port] of address[begin, end).
std::string HostAndPortProblem(const std::string& address, std::size_t begin, std::size_t end,
                               bool hasScheme, HttpAddress& parsed)
{
    if (begin == end) {
        return std::string("the address names no host") + kNothingSent;
    }
    if (address[begin] == '[') {
        return BracketedHostProblem(address, begin, end, hasScheme, parsed);
    }
    const std::size_t colon = std::min(address.find(':', begin), end);
    if (colon == begin) {
        return At("the address names no host before the ':'", begin);
    }
    for (std::size_t i = begin; i < colon; ++i) {
        const auto byte = static_cast<unsigned char>(address[i]);
        if (!IsHostByte(byte)) {
            return At("the host holds " + ByteName(byte), i);
        }
    }
    if (colon != end) {
        const std::size_t second = address.find(':', colon + 1);
        if (second < end) {
            return "the host and port hold a second ':' at offset " + std::to_string(second) +
                   " (an IPv6 address goes in brackets, as in http://[::1]:8080)" + kNothingSent;
        }
        const std::string problem = PortProblem(address, colon + 1, end, hasScheme, parsed.nPort);
        if (!problem.empty()) {
            return problem;
        }
    }
    const std::string problem = NameProblem(address, begin, colon, parsed.bHostIsIp);
    if (!problem.empty()) {
        return problem;
    }
    parsed.strHost = address.substr(begin, colon - begin);
    parsed.strHostHeader = parsed.strHost;
    return std::string();
}

std::string Parse(const std::string& url, HttpAddress& parsed)
{
    if (url.empty()) {
        return std::string("the address is empty") + kNothingSent;
    }
    std::string problem = ForbiddenByte(url);
    if (!problem.empty()) {
        return problem;
    }
    std::size_t authority = 0;
    const std::size_t scheme = SchemeLength(url);
    if (scheme != 0) {
        const std::string name = url.substr(0, scheme);
        if (::strcasecmp(name.c_str(), "http") != 0 && ::strcasecmp(name.c_str(), "https") != 0) {
            return "the scheme " + name + " is not http or https" + kNothingSent;
        }
        parsed.bTls = scheme == 5;
        authority = scheme + 3;
    } else if ((StartsWithNoCase(url, "http:") || StartsWithNoCase(url, "https:")) &&
               !(url.size() > url.find(':') + 1 &&
                 std::isdigit(static_cast<unsigned char>(url[url.find(':') + 1])) != 0)) {
        // "http:/x" would post to a host named after the upload path.
        return std::string(
                   "the address names no host: its scheme is not followed by \"//\" and a host, so "
                   "the upload path "
                   "would name one") +
               kNothingSent;
    }
    const std::size_t end = std::min(url.find('/', authority), url.size());
    const std::size_t at = url.find('@', authority);
    std::size_t host = authority;
    if (at < end) {
        const std::size_t second = url.find('@', at + 1);
        if (second < end) {
            return At("the address holds a second '@'", second);
        }
        const std::size_t colon = std::min(url.find(':', authority), at);
        problem = Decoded(url, authority, colon, parsed.strUser);
        if (problem.empty() && colon < at) {
            problem = Decoded(url, colon + 1, at, parsed.strPassword);
        }
        if (!problem.empty()) {
            return problem;
        }
        parsed.bCredentials = true;
        host = at + 1;
    }
    parsed.nPort = parsed.bTls ? kHttpsPort : kHttpPort;
    problem = HostAndPortProblem(url, host, end, scheme != 0, parsed);
    if (!problem.empty()) {
        return problem;
    }
    if (parsed.nPort != (parsed.bTls ? kHttpsPort : kHttpPort)) {
        parsed.strHostHeader += ":" + std::to_string(parsed.nPort);
    }
    parsed.strPath = end == url.size() ? std::string("/") : url.substr(end);
    return std::string();
}

}  // namespace

std::string ParseHttpAddress(const std::string& url, HttpAddress& address)
{
    address = HttpAddress();
    std::string problem = Parse(url, address);
    if (!problem.empty()) {
        address = HttpAddress();
    }
    return problem;
}

std::string AddressProblem(const std::string& strAddress)
{
    HttpAddress address;
    return ParseHttpAddress(strAddress, address);
}
