// SPDX-License-Identifier: MIT
// A server's status as the host reads it, and the two sums that hold at
// every reading of it.
#pragma once

#include "Tamsu_NetLog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

inline tag_NetLogServerStatus StatusOf(const Tamsu_NetLog& log, const std::string& address)
{
    tag_NetLogServerStatus status;
    EXPECT_TRUE(log.GetHTTPServerStatus(address, status)) << address;
    return status;
}

// accepted = queued + dropped (both kinds) + delivered + failed + unknown +
// in flight, and posts begun = delivered + failed + unknown, plus one while
// a post is in flight.
inline bool AddsUp(const tag_NetLogServerStatus& status)
{
    const uint64_t inFlight = status.dwBatchesPosted - status.dwBatchesDelivered -
                              status.dwBatchesFailed - status.dwBatchesUnknown;
    return status.dwAccepted == status.dwQueued + status.dwDroppedFull + status.dwDroppedError +
                                    status.dwRecordsDelivered + status.dwRecordsFailed +
                                    status.dwRecordsUnknown + status.dwRecordsInFlight &&
           inFlight == (status.dwRecordsInFlight != 0 ? 1u : 0u);
}
