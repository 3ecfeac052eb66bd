// SPDX-License-Identifier: MIT
#include "AddressCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// At() appends this itself, so a message built through At() must not add it again; the messages
// put together by hand end with it explicitly.
const char* const kNothingSent = "; nothing is sent for it";

constexpr unsigned long kHighestPort = 65535;

// Callers may pass the c_str() of a temporary: it lives until the call's full expression ends, and
// the text is copied into the result before that.
std::string At(const char* what, std::size_t offset)
{
    return std::string(what) + " at offset " + std::to_string(offset) + kNothingSent;
}

// Describes a byte without putting an unprintable one into the message: a tab gives "a control
// byte 0x09", 0xC3 gives "the byte 0xc3", and a slash is shown in quotes.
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
        // The byte must be unsigned here: as a negative char, a UTF-8 byte would compare below the
        // space and be refused. NUL is caught too, so later checks that go through c_str() see the
        // whole address.
        if (byte <= ' ' || byte == 0x7F) {
            return At(("the address holds " + ByteName(byte)).c_str(), i);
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
    // 0 can stand for "no scheme" because a scheme found has at least its first letter.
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

bool IsHostByte(unsigned char byte)
{
    return std::isalnum(byte) != 0 || byte == '-' || byte == '.' || byte == '_' || byte == '~' ||
           byte == '|' || byte == '%';
}

std::string PortProblem(const std::string& address, std::size_t begin, std::size_t end,
                        bool hasScheme)
{
    if (begin == end) {
        return hasScheme ? std::string() : At("the port after ':' is empty", begin - 1);
    }
    unsigned long port = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const auto byte = static_cast<unsigned char>(address[i]);
        if (std::isdigit(byte) == 0) {
            return "the port " + address.substr(begin, end - begin) + " at offset " +
                   std::to_string(begin) + " is not a number" + kNothingSent;
        }
        // Capped at 65536, one past the highest port, so that no run of digits can overflow:
        // "99999" goes 9, 99, 999, 9999, 65536 and is then refused below. Leading zeros do no
        // harm: "0080" is 80.
        port = std::min(port * 10 + (byte - '0'), kHighestPort + 1);
    }
    if (port == 0 || port > kHighestPort) {
        return "port " + address.substr(begin, end - begin) + " at offset " +
               std::to_string(begin) + " is out of range (1 to 65535)" + kNothingSent;
    }
    return std::string();
}

// "[v6]" or "[v6%zone]", then nothing or ":port".
std::string BracketedHostProblem(const std::string& address, std::size_t begin, std::size_t end,
                                 bool hasScheme)
{
    const std::size_t close = address.find(']', begin);
    // The search runs over the whole address, so a ']' found in the path counts as none.
    if (close == std::string::npos || close >= end) {
        return At("the IPv6 address opened by '[' has no ']'", begin);
    }
    const std::string inside = address.substr(begin + 1, close - begin - 1);
    in6_addr parsed{};
    // inet_pton takes no zone, so "fe80::1%eth0" is parsed as "fe80::1". Without a '%', find gives
    // npos and substr keeps the whole text.
    if (::inet_pton(AF_INET6, inside.substr(0, inside.find('%')).c_str(), &parsed) != 1) {
        return At(("the host [" + inside + "] is not an IPv6 address").c_str(), begin);
    }
    if (close + 1 == end) {
        return std::string();
    }
    // close + 1 is below end here, so there is a byte to read. "[::1]8080" is refused at offset 5,
    // for its '8'.
    if (address[close + 1] != ':') {
        return At(("the IPv6 address is followed by " +
                   ByteName(static_cast<unsigned char>(address[close + 1])) +
                   " instead of ':' and a port")
                      .c_str(),
                  close + 1);
    }
    return PortProblem(address, close + 2, end, hasScheme);
}

// host[:port] of address[begin, end).
std::string HostAndPortProblem(const std::string& address, std::size_t begin, std::size_t end,
                               bool hasScheme)
{
    if (begin == end) {
        return std::string("the address names no host") + kNothingSent;
    }
    if (address[begin] == '[') {
        return BracketedHostProblem(address, begin, end, hasScheme);
    }
    // A missing colon (npos) and one in the path both become end, which means that no port is
    // given: "h/a:b" has the host "h".
    const std::size_t colon = std::min(address.find(':', begin), end);
    if (colon == begin) {
        return At("the address names no host before the ':'", begin);
    }
    for (std::size_t i = begin; i < colon; ++i) {
        const auto byte = static_cast<unsigned char>(address[i]);
        if (!IsHostByte(byte)) {
            return At(("the host holds " + ByteName(byte)).c_str(), i);
        }
    }
    if (colon == end) {
        return std::string();
    }
    const std::size_t second = address.find(':', colon + 1);
    // npos is the largest size_t, so no second colon fails this test. An unbracketed "fe80::1" is
    // caught here, with colons at 4 and 5; "::1" has already ended at the empty host above.
    if (second < end) {
        return "the host and port hold a second ':' at offset " + std::to_string(second) +
               " (an IPv6 address goes in brackets, as in http://[::1]:8080)" + kNothingSent;
    }
    return PortProblem(address, colon + 1, end, hasScheme);
}

}  // namespace

std::string AddressProblem(const std::string& strAddress)
{
    if (strAddress.empty()) {
        return std::string("the address is empty") + kNothingSent;
    }
    // Runs before the address is split: with '?' and '#' ruled out, the host part can end only at
    // a '/' or at the end of the text.
    std::string problem = ForbiddenByte(strAddress);
    if (!problem.empty()) {
        return problem;
    }
    std::size_t authority = 0;
    const std::size_t scheme = SchemeLength(strAddress);
    if (scheme != 0) {
        const std::string name = strAddress.substr(0, scheme);
        if (::strcasecmp(name.c_str(), "http") != 0 && ::strcasecmp(name.c_str(), "https") != 0) {
            return "the scheme " + name + " is not http or https" + kNothingSent;
        }
        authority = scheme + 3;
    } else if ((StartsWithNoCase(strAddress, "http:") || StartsWithNoCase(strAddress, "https:")) &&
               !(strAddress.size() > strAddress.find(':') + 1 &&
                 std::isdigit(static_cast<unsigned char>(strAddress[strAddress.find(':') + 1])) !=
                     0)) {
        // "http:/x" would post to a host named after the upload path.
        return std::string(
                   "the address names no host: its scheme is not followed by \"//\" and a host, so "
                   "the upload path "
                   "would name one") +
               kNothingSent;
    }
    const std::size_t end = std::min(strAddress.find('/', authority), strAddress.size());
    // An '@' counts only before the first '/', so "h/a@b" has no user part. What precedes the '@'
    // is skipped, so a ':' before a password is not taken for the port's.
    const std::size_t at = strAddress.find('@', authority);
    std::size_t host = authority;
    if (at < end) {
        const std::size_t second = strAddress.find('@', at + 1);
        if (second < end) {
            return At("the address holds a second '@'", second);
        }
        host = at + 1;
    }
    return HostAndPortProblem(strAddress, host, end, scheme != 0);
}
