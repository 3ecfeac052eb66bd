// SPDX-License-Identifier: MIT
// The moment by which a request must be over, and what is left of it for
// one wait.
#pragma once

#include <chrono>

namespace tamsu_http {

using Clock = std::chrono::steady_clock;

class Deadline {
public:
    explicit Deadline(Clock::time_point end) : m_end(end) {}

    Clock::time_point End() const { return m_end; }
    bool Passed() const { return Clock::now() >= m_end; }

    // For poll(): at least 1 ms while any time is left, 0 once none is.
    int MillisecondsLeft() const
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now()).count();
        if (left <= 0) {
            return Passed() ? 0 : 1;
        }
        return left > 60000 ? 60000 : static_cast<int>(left);
    }

private:
    Clock::time_point m_end;
};

}  // namespace tamsu_http
