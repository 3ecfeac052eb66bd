// SPDX-License-Identifier: MIT
// Stands in for the address parser until its own lands: enough of
// ParseHttpAddress for the client's requests.
#include "HttpAddress.h"

#include <arpa/inet.h>
#include <strings.h>

namespace {

// Splits a URL into the scheme, credentials, host, port, path and Host header value that a request
// needs, or returns a sentence saying why it cannot; an empty string means success. The whole text
// is first checked for bytes that must not be sent. Then the pieces are cut off in a fixed order:
// scheme, path, userinfo, port. Each cut relies on the ones before it, so an '@' or ':' in the
// path is never taken for part of the authority.
int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Undoes percent escapes: "%41" gives 4 * 16 + 1 = 65, the letter A. A '%' without two hex digits
// after it is kept as it stands, and '+' is not turned into a space.
std::string Decoded(const std::string& text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() + 0 && HexValue(text[at + 1]) >= 0 &&
            HexValue(text[at + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[at + 1]) * 16 + HexValue(text[at + 2]));
            at += 2;
        } else {
            out += text[at];
        }
    }
    return out;
}

}  // namespace

std::string ParseHttpAddress(const std::string& url, HttpAddress& address)
{
    // Clears what an earlier parse left. After a failure the fields may be partly filled, so only
    // the returned text tells whether they can be used.
    address = HttpAddress();
    for (std::size_t at = 0; at < url.size(); ++at) {
        const auto byte = static_cast<unsigned char>(url[at]);
        if (byte <= 0x20 || byte == 0x7f || url[at] == '?' || url[at] == '#') {
            return "the address holds a byte that cannot be sent at offset " + std::to_string(at) +
                   "; nothing is sent for it";
        }
    }
    std::string rest = url;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string::npos) {
        const std::string name = rest.substr(0, scheme);
        if (strcasecmp(name.c_str(), "https") == 0) {
            address.bTls = true;
        } else if (strcasecmp(name.c_str(), "http") != 0) {
            return "the scheme " + name + " is not http or https; nothing is sent for it";
        }
        rest = rest.substr(scheme + 3);
    }
    const std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    address.strPath = slash == std::string::npos ? "/" : rest.substr(slash);
    // The last '@' ends the userinfo and its first ':' ends the user name, so "u:a:b@c@host" gives
    // user "u", password "a:b@c" and host "host".
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const std::size_t colon = userinfo.find(':');
        address.bCredentials = true;
        address.strUser = Decoded(userinfo.substr(0, colon));
        address.strPassword = colon == std::string::npos ? "" : Decoded(userinfo.substr(colon + 1));
    }
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            return "the IPv6 address has no closing bracket; nothing is sent for it";
        }
        address.strHost = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') {
                return "the address has bytes after the IPv6 address; nothing is sent for it";
            }
            port = authority.substr(close + 2);
        }
    } else {
        // Without brackets the first colon starts the port, so a bare "fe80::1" becomes host
        // "fe80" with port ":1" and is refused below.
        const std::size_t colon = authority.find(':');
        address.strHost = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
        }
    }
    if (address.strHost.empty()) {
        return "the address names no host; nothing is sent for it";
    }
    const uint16_t defaultPort = address.bTls ? 443 : 80;
    address.nPort = defaultPort;
    // An empty port, as in "host:", keeps the scheme's default.
    if (!port.empty()) {
        unsigned long value = 0;
        for (const char c : port) {
            // Testing value before each multiplication keeps it at 655359 or less, so a long run
            // of digits cannot overflow.
            if (c < '0' || c > '9' || value > 65535) {
                return "the port " + port + " is not a number; nothing is sent for it";
            }
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (value == 0 || value > 65535) {
            return "port " + port + " is out of range (1 to 65535); nothing is sent for it";
        }
        address.nPort = static_cast<uint16_t>(value);
    }
    unsigned char buffer[16];
    const bool v6 = ::inet_pton(AF_INET6, address.strHost.c_str(), buffer) == 1;
    address.bHostIsIp = v6 || ::inet_pton(AF_INET, address.strHost.c_str(), buffer) == 1;
    // The host is stored without brackets, as inet_pton needs it, and they are put back here:
    // "[::1]:8443" over https gives host "::1" and header "[::1]:8443".
    address.strHostHeader = v6 ? "[" + address.strHost + "]" : address.strHost;
    if (address.nPort != defaultPort) {
        address.strHostHeader += ":" + std::to_string(address.nPort);
    }
    return "";
}
