// SPDX-License-Identifier: MIT
// What netlog-probe says about one post: the answer or the failure in words,
// with what to change, and its exit status.
#pragma once

#include "ExtraHeaders.h"
#include "NetLogServerTLS.h"
#include "ProbeAddress.h"
#include "Tamsu_Http.h"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

struct ProbeOutcome {
    int32_t result = 0;  // DoHttp's: 0 when an answer arrived
    tag_http_response response;
    long long milliseconds = 0;
    std::size_t bodyBytes = 0;
    bool ownCa = false;  // a CA file or directory replaced the system store
};

// What is said instead when no request is made for the address, as no
// writer makes one for it: the address (its password hidden), why, and how
// to write an IPv6 address when that is the mistake (hint, or empty).
void ReportNoRequest(const std::string& strAddress, const std::string& problem,
                     const std::string& hint, std::ostream& out);

// The line that names what is posted where, before the post.
void ReportRequest(const std::string& strUrl, std::size_t records, std::size_t bodyBytes,
                   std::ostream& out);

// The lines that name what the post carries besides the batch: each header
// as "Name: ***", and the TLS files (a pass phrase only as given or not).
void ReportSettings(const tag_NetLogServerTLS& tls, const ExtraHeaderList& headers,
                    std::ostream& out);

// Writes the outcome to out; returns 0 when the server answered 2xx, 1
// otherwise.
int ReportOutcome(const ProbeOutcome& outcome, const ProbeAddress& address, std::ostream& out);
