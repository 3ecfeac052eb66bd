// SPDX-License-Identifier: MIT
// HttpAddress: the one parser of the addresses and URLs the library posts
// to, shared by the HTTP client, the registry's check at registration and
// netlog-probe, so that all three agree on what can be posted to.
//
// An address is [http:// | https://] [user[:password]@] host [:port] [path],
// the scheme in any case; without one it is taken as http ("host:port",
// and "http:8080" is the host "http" at port 8080). The host is a DNS name,
// a dotted-quad IPv4 address, or an IPv6 address in brackets (a zone after
// "%25" or '%'). A name is what a host can have: labels of letters, digits
// and '-' (names beyond ASCII in their xn-- form), none empty, none longer
// than 63 bytes or starting or ending with '-', at most 253 bytes in all,
// and the last label not of digits only unless the whole is a dotted-quad
// address; so no name that could never resolve reaches a resolver. The
// path is everything from the first '/' after the host, kept exactly as
// given (the upload path is appended as it stands). No '?' or '#' (they
// would move or cut that path), space, control byte or NUL anywhere.
#pragma once

#include <cstdint>
#include <string>

struct HttpAddress {
    bool bTls = false;       // https
    std::string strHost;     // as written; an IPv6 address without brackets, its zone after '%'
    bool bHostIsIp = false;  // an IPv4 or IPv6 literal: never looked up
    uint16_t nPort = 0;      // as given, or the scheme's default
    // Host: the host as written (IPv6 in its shortest form, in brackets,
    // without its zone), ":port" in decimal unless the scheme's default.
    std::string strHostHeader;
    std::string strPath;        // exactly as given; "/" when the URL has none
    bool bCredentials = false;  // a "user[:password]@" was given
    std::string strUser;        // percent escapes decoded (a '%' without two hex digits kept)
    std::string strPassword;    // percent escapes decoded; never shown
};

// Parses url into address. Returns "" when a request can be made to it,
// else why not, in the library's words with the offset (from 0) of the byte
// at fault, e.g. "the address holds a space at offset 22; nothing is sent
// for it"; address is then left empty. Makes no look-up.
std::string ParseHttpAddress(const std::string& url, HttpAddress& address);

// Empty when a post can be made to strAddress + "/api/unloadlog"; else why
// not, as ParseHttpAddress says it.
std::string AddressProblem(const std::string& strAddress);
