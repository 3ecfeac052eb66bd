// SPDX-License-Identifier: MIT
// Whether a registered address can be posted to, checked when it is
// registered and by netlog-probe, so that an address that would never get a
// request says why in the library's own words, with the offset (from 0) of
// the byte at fault, before any post is tried.
//
// An address is [http:// | https://] [user[:password]@] host [:port] [path],
// the scheme in any case; without one it is taken as http ("host:port",
// and "http:8080" is the host "http" at port 8080). The host is a name or
// an IPv4 address of letters, digits and - . _ ~ | % (what the transfer
// library takes), or an IPv6 address in brackets. The upload path is
// appended as it stands, so the address may hold no '?' or '#' (they would
// move or cut it), and no byte the request line cannot carry: no space, no
// control byte.
#pragma once

#include <string>

// Empty when a post can be made to strAddress + "/api/unloadlog"; else why
// not, e.g. "the address holds a space at offset 22; nothing is sent for
// it", "port 99999 is out of range (1 to 65535); nothing is sent for it".
std::string AddressProblem(const std::string& strAddress);
