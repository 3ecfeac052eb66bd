// SPDX-License-Identifier: MIT
// The request a writer posts for one batch: URL, method, content type,
// time-out, the stream's headers and body. The reporter and netlog-probe
// both build their requests here, so that the probe sends exactly what a
// writer would.
#pragma once

#include "BodyWriter.h"
#include "NetLogItem.h"
#include "NetLogServerTLS.h"
#include "Tamsu_Http.h"
#include "UploadStream.h"

#include <cstdint>
#include <string>
#include <vector>

// The address followed directly by "/api/unloadlog"; no separator is added
// or removed.
std::string UploadUrl(const std::string& strAddress);

// The request record of one batch: "post" to UploadUrl(strAddress), the body
// as given, the record's defaults for the content type and time-out, and the
// headers that let a server count what it missed:
//     X-NetLog-Stream: the stream's 32 hex digits
//     X-NetLog-Sequence: FIRST-LAST, the numbers of the batch's records
//     X-NetLog-Host: the sender's host name
// and the server's TLS files (SetTLSFiles).
tag_http_Request UploadRequest(const std::string& strAddress, std::string strBody,
                               const UploadStream& stream, uint64_t dwFirst, uint64_t dwLast,
                               const tag_NetLogServerTLS& tls);

// The request's TLS files and the key's pass phrase, those of the server's
// settings.
void SetTLSFiles(tag_http_Request& request, const tag_NetLogServerTLS& tls);
