// SPDX-License-Identifier: MIT
// The request a writer posts for one batch: URL, method, content type,
// time-out and body. The reporter and netlog-probe both build their requests
// here, so that the probe sends exactly what a writer would.
#pragma once

#include "NetLogItem.h"
#include "Tamsu_Http.h"

#include <string>
#include <vector>

// The address followed directly by "/api/unloadlog"; no separator is added
// or removed.
std::string UploadUrl(const std::string& strAddress);

// The batch as one compact JSON array, one object per record in batch order,
// members in byte order of their names, bytes of 0x80 and above raw, and a
// line feed at the end. An empty batch gives "null\n".
std::string UploadBody(const std::vector<tag_NetLogItem>& varlist);

// The request record of one batch: "post" to UploadUrl(strAddress), the body
// as given, and the record's defaults for the content type and time-out.
tag_http_Request UploadRequest(const std::string& strAddress, std::string strBody);
