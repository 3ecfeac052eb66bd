// SPDX-License-Identifier: MIT
// tag_NetLogServerStatus: what the host learns of one server from
// Tamsu_NetLog::GetHTTPServerStatus. Part of the public API; included by
// Tamsu_NetLog.h.
#pragma once

#include "Tamsu_Util.h"

#include <cstdint>
#include <string>

// What one server's records have met since the server was registered (a
// registration after a removal starts from zero; a change of level keeps
// the counts; in a forked child every server starts from zero). Filled by
// Tamsu_NetLog::GetHTTPServerStatus. The counts are exact: once the
// server's writer is idle,
//     dwAccepted == dwQueued + dwDroppedFull + dwDroppedError
//                   + dwRecordsDelivered + dwRecordsFailed
// and dwBatchesPosted == dwBatchesDelivered + dwBatchesFailed, plus one
// while a post is in flight.
typedef struct tag_NetLogServerStatus {
    log_level nReportLevel = ZLOG_LEVEL_ERROR;  // the server's minimum level
    uint64_t dwQueued = 0;                      // records in its queue now
    uint64_t dwAccepted = 0;                    // records that reached its level
    uint64_t dwDroppedFull = 0;                 // dropped as the oldest of a full queue
    uint64_t dwDroppedError = 0;      // lost while being stamped or queued (out of memory)
    uint64_t dwBatchesPosted = 0;     // posts begun
    uint64_t dwBatchesDelivered = 0;  // posts answered 2xx
    // The rest: no answer, a time-out, a TLS failure, any other status, a
    // request refused before sending (an address with '?', one that names
    // no host, an empty one, which sends nothing).
    uint64_t dwBatchesFailed = 0;
    uint64_t dwRecordsDelivered = 0;  // records in delivered posts
    uint64_t dwRecordsFailed = 0;     // records in failed posts
    int32_t nLastStatus = 0;          // HTTP status of the last post; 0 when it got no answer
    // Why the last failed post failed, in words ("HTTP 502", or the HTTP
    // client's reason, such as "could not connect: ... (Connection
    // refused)"); empty until one fails.
    std::string strLastError;
    int64_t tmLastDelivered = 0;  // milliseconds since the epoch; 0 for never
    int64_t tmLastFailed = 0;
} ST_NETLOGSERVERSTATUS;
