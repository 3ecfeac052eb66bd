// SPDX-License-Identifier: MIT
// HttpAddress: the one parser of the addresses and URLs the library posts
// to, shared by the HTTP client, the registry's check at registration and
// netlog-probe, so that all three agree on what can be posted to.
//
// An address is [http:// | https://] [user[:password]@] host [:port] [path],
// the scheme in any case; without one it is taken as http. The host is a
// DNS name, a dotted-quad IPv4 address, or an IPv6 address in brackets.
// The path is everything from the first '/' after the host, kept exactly as
// given. No '?', '#', space, control byte or NUL anywhere.
#pragma once

#include <cstdint>
#include <string>

struct HttpAddress {
    bool bTls = false;          // https
    std::string strHost;        // as written; an IPv6 address without brackets
    bool bHostIsIp = false;     // an IPv4 or IPv6 literal: never looked up
    uint16_t nPort = 0;         // as given, or the scheme's default
    std::string strHostHeader;  // Host: the host (IPv6 in brackets), ":port" unless the default
    std::string strPath;        // exactly as given; "/" when the URL has none
    bool bCredentials = false;  // a "user[:password]@" was given
    std::string strUser;        // percent escapes decoded
    std::string strPassword;    // percent escapes decoded; never shown
};

// Parses url into address. Returns "" when a request can be made to it,
// else why not, in the library's words with the offset (from 0) of the byte
// at fault, e.g. "the address holds a space at offset 22; nothing is sent
// for it". Makes no look-up.
std::string ParseHttpAddress(const std::string& url, HttpAddress& address);

// Empty when a post can be made to strAddress + "/api/unloadlog"; else why
// not, as ParseHttpAddress says it.
std::string AddressProblem(const std::string& strAddress);
