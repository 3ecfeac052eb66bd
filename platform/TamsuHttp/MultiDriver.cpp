// SPDX-License-Identifier: MIT
#include "MultiDriver.h"

#include <algorithm>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The longest one wait may take before the deadline is looked at again, and
// the longest pause when libcurl has nothing to wait on.
constexpr std::chrono::milliseconds kLongestWait{1000};
constexpr std::chrono::milliseconds kLongestIdle{10};

bool TakeResult(CURLM* multi, CURL* easy, CURLcode& result)
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            result = message->data.result;
            return true;
        }
    }
    return false;
}

int MillisecondsUntil(Clock::time_point deadline, std::chrono::milliseconds most)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), most).count());
}

// curl_multi_wait() returns at once when libcurl has no descriptor to wait
// on (curl_multi_wait(3)): then the pause is libcurl's next timer, short.
void PauseWhenNothingToWaitOn(CURLM* multi, Clock::time_point deadline)
{
    long timer = -1;
    if (curl_multi_timeout(multi, &timer) != CURLM_OK || timer == 0) {
        return;
    }
    const auto most =
        timer < 0 ? kLongestIdle : std::min(kLongestIdle, std::chrono::milliseconds(timer));
    std::this_thread::sleep_for(std::chrono::milliseconds(MillisecondsUntil(deadline, most)));
}

}  // namespace

TransferOutcome RunTransfer(CURLM* multi, CURL* easy, Clock::time_point deadline)
{
    TransferOutcome outcome;
    outcome.multiResult = curl_multi_add_handle(multi, easy);
    if (outcome.multiResult != CURLM_OK) {
        return outcome;
    }
    for (;;) {
        int running = 0;
        outcome.multiResult = curl_multi_perform(multi, &running);
        if (outcome.multiResult != CURLM_OK || TakeResult(multi, easy, outcome.result) ||
            Clock::now() >= deadline) {
            break;
        }
        int events = 0;
        outcome.multiResult =
            curl_multi_wait(multi, nullptr, 0, MillisecondsUntil(deadline, kLongestWait), &events);
        if (outcome.multiResult != CURLM_OK) {
            break;
        }
        if (events == 0) {
            PauseWhenNothingToWaitOn(multi, deadline);
        }
    }
    (void)curl_multi_remove_handle(multi, easy);
    return outcome;
}
