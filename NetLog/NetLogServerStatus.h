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
// Tamsu_NetLog::GetHTTPServerStatus, all in one moment. The counts are
// exact, and at every moment
//     dwAccepted == dwQueued + dwDroppedFull + dwDroppedError
//                   + dwRecordsDelivered + dwRecordsFailed + dwRecordsUnknown
//                   + dwRecordsInFlight
//     dwBatchesPosted == dwBatchesDelivered + dwBatchesFailed + dwBatchesUnknown
//                        + (1 while a post is in flight, else 0)
typedef struct tag_NetLogServerStatus {
    log_level nReportLevel = ZLOG_LEVEL_ERROR;  // the server's minimum level
    uint64_t dwQueued = 0;                      // records in its queue now
    uint64_t dwAccepted = 0;                    // records that reached its level
    uint64_t dwDroppedFull = 0;                 // dropped as the oldest of a full queue
    uint64_t dwDroppedError = 0;                // lost while being queued (out of memory)
    uint64_t dwRecordsInFlight = 0;             // in the post in flight now
    uint64_t dwBatchesPosted = 0;               // posts begun
    uint64_t dwBatchesDelivered = 0;            // posts answered 2xx
    // Posts that failed before the request was sent in full (refused, no
    // route, reset while sending, a TLS failure, a time-out before the end
    // of the request), or were answered with another status; and batches
    // no request was made for (an address that names no server).
    uint64_t dwBatchesFailed = 0;
    // Posts sent in full that got no answer in time (or whose connection
    // closed first): the server may have taken them.
    uint64_t dwBatchesUnknown = 0;
    uint64_t dwRecordsDelivered = 0;  // records in delivered posts
    uint64_t dwRecordsFailed = 0;     // records in failed posts
    uint64_t dwRecordsUnknown = 0;    // records in posts of unknown outcome
    int32_t nLastStatus = 0;          // HTTP status of the last post; 0 when it got no answer
    // Why the last post that was not delivered was not, in words ("HTTP
    // 502", or the HTTP client's reason, such as "could not connect: ...
    // (Connection refused)"), or what keeps any post from being made (an
    // address that names no server, a TLS file that cannot be read), or why
    // a set of headers was refused ("headers not set: ...", no value shown);
    // empty until then.
    std::string strLastError;
    int64_t tmLastDelivered = 0;  // milliseconds since the epoch; 0 for never
    int64_t tmLastFailed = 0;     // the last failed or unknown post
    // The X-NetLog-Stream of this server's posts (32 hex digits), and the
    // number the next accepted record gets in it (X-NetLog-Sequence counts
    // from 1): what a server's own counts are matched with.
    std::string strStream;
    uint64_t dwNextSequence = 1;
} ST_NETLOGSERVERSTATUS;
