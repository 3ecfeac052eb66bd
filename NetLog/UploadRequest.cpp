// SPDX-License-Identifier: MIT
#include "UploadRequest.h"

#include "NetLogLimits.h"

#include <string>
#include <utility>

namespace {

// Builds the request from its arguments alone, sending nothing and keeping no state; the URL and
// TLS steps are separate functions that the full builder calls.
const char* const kUploadPath = "/api/unloadlog";

}  // namespace

// An address ending in a slash gets a double one: "logs/" gives "logs//api/unloadlog".
std::string UploadUrl(const std::string& strAddress) { return strAddress + kUploadPath; }

tag_http_Request UploadRequest(const std::string& strAddress, std::string strBody,
                               const UploadStream& stream, uint64_t dwFirst, uint64_t dwLast,
                               const tag_NetLogServerTLS& tls)
{
    tag_http_Request request;
    request.isOutUTF = true;
    request.strUrl = UploadUrl(strAddress);
    request.strMothod = "post";
    // The parameter is this function's own, so a caller that moves its batch in pays for no copy.
    request.strBody = std::move(strBody);
    request.nTimeOut = kPostTimeOutSeconds;  // the record's default too
    request.vrHeader["X-NetLog-Stream"] = stream.strStream;
    // Both ends count: records 5 to 9 give "5-9", record 7 alone "7-7".
    request.vrHeader["X-NetLog-Sequence"] = std::to_string(dwFirst) + "-" + std::to_string(dwLast);
    request.vrHeader["X-NetLog-Host"] = stream.strHost;
    SetTLSFiles(request, tls);
    return request;
}

// Assigns all five fields, empty ones too, so no earlier setting survives in a reused request.
void SetTLSFiles(tag_http_Request& request, const tag_NetLogServerTLS& tls)
{
    request.strCAFile = tls.strCAFile;
    request.strCAPath = tls.strCAPath;
    request.strClientCertFile = tls.strClientCertFile;
    request.strClientKeyFile = tls.strClientKeyFile;
    request.strClientKeyPassphrase = tls.strClientKeyPassphrase;
}
