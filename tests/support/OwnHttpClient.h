// SPDX-License-Identifier: MIT
// Whether the shipped HTTP client is still the one over libcurl, which the
// library's own HTTP/1.1 client replaces (the build says so: see
// tests/CMakeLists.txt): the tests of what only the own client does
// (OpenSSL used by the library's calls alone) skip over it, naming what
// they wait for.
#pragma once

#if defined(TAMSU_HTTP_OVER_LIBCURL)
constexpr bool kHttpClientOverLibcurl = true;
#else
constexpr bool kHttpClientOverLibcurl = false;
#endif

constexpr const char* kWaitsForOwnClient =
    "waits for the library's own HTTP client (issue 29): over libcurl, OpenSSL is used by the "
    "transfer library's calls, prompts for a key's pass phrase on the terminal, runs its own exit "
    "handler, and speaks in its own words";
