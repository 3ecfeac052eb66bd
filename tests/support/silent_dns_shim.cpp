// SPDX-License-Identifier: MIT
// The library as the silent-name-server host program reaches it: through
// dlopen and these C entry points, so that the host can unload it again
// (dlclose) while a resolver thread of the HTTP client's still runs.
#include "Tamsu_Http.h"
#include "Tamsu_NetLog.h"

#include <chrono>
#include <cstdio>

#define TAMSU_SHIM_API extern "C" __attribute__((visibility("default")))

namespace {

long long MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace

// One post through a client of its own; prints what came of it.
TAMSU_SHIM_API void PostOnce(const char* url)
{
    Tamsu_HttpClient client;
    tag_http_Request request;
    request.strUrl = url;
    request.strMothod = "post";
    request.strBody = "[]\n";
    tag_http_response response;
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = client.DoHttp(request, response);
    std::printf("dohttp_ms=%lld\ndohttp_result=%d\ndohttp_error=%s\n", MillisecondsSince(start),
                result, response.strError.c_str());
}

// Registers the server with the process-wide logger and writes a record.
TAMSU_SHIM_API void LogTo(const char* address)
{
    Tamsu_NetLog::Instance().AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    Tamsu_NetLog::Instance().WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "to a name nobody resolves");
}

// Removes the server again; prints how long that took.
TAMSU_SHIM_API void Remove(const char* address)
{
    const auto start = std::chrono::steady_clock::now();
    Tamsu_NetLog::Instance().RemoveHTTPServerAddress(address);
    std::printf("removal_ms=%lld\n", MillisecondsSince(start));
}
