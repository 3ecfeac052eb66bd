// SPDX-License-Identifier: MIT
// Test double of the local log: records every call (formatting the record
// from the va_list it gets, as the real one does) and can be told to throw.
#pragma once

#include "Tamsu_Util.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct FakeLocalLogCall {
    bool withFileName = false;
    std::string fileName;
    int level = 0;
    std::string module;
    std::string funinfo;
    std::string format;
    std::string text;
    int64_t instantNs = -1;  // the caller's clock reading; -1 through the host's entries
};

class FakeLocalLog {
public:
    static FakeLocalLog& Get();

    void Reset();
    void SetThrow(bool doThrow);
    std::vector<FakeLocalLogCall> Calls();

    void Record(FakeLocalLogCall call);  // used by the fake entry points
    bool ShouldThrow();

private:
    std::mutex m_mutex;
    std::vector<FakeLocalLogCall> m_calls;
    bool m_throw = false;
};
