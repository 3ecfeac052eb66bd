// SPDX-License-Identifier: MIT
// Runs one transfer on a client's own multi handle: curl_multi_perform()
// and curl_multi_wait() until it is done or its deadline has passed.
// curl_multi_wait(), unlike curl_multi_poll() and curl_easy_perform(),
// never polls the handle's wake-up descriptors (curl_multi_poll(3)), so
// that a wake-up whose numbers the host has taken over is never touched.
#pragma once

#include <curl/curl.h>

#include <chrono>

struct TransferOutcome {
    CURLcode result = CURLE_OPERATION_TIMEDOUT;
    // The multi handle itself failed (CURLM_OK when it did not).
    CURLMcode multiResult = CURLM_OK;
};

// Adds easy to multi, runs it, removes it again. The deadline is a second
// bound behind the transfer's own time-out options, which end it first.
TransferOutcome RunTransfer(CURLM* multi, CURL* easy,
                            std::chrono::steady_clock::time_point deadline);
