// SPDX-License-Identifier: MIT
// The stack a logging call takes of the caller's, measured on a host thread
// with a painted stack of its own.
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/LoopbackServer.h"
#include "support/Sanitizers.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace std::chrono_literals;

// A host thread on a stack of its own, filled with a pattern: after a first
// call of each kind (whose one-time set-up, the time zone's file among it,
// is not the call's), a second one must leave the pattern alone beyond the
// most stack use the public header states, 4 KB.
class PatternStack {
public:
    PatternStack() : m_base(static_cast<unsigned char*>(std::aligned_alloc(4096, kSize))) {}
    ~PatternStack() { std::free(m_base); }
    PatternStack(const PatternStack&) = delete;
    PatternStack& operator=(const PatternStack&) = delete;

    // Runs call twice on a thread of this stack; the bytes the second call
    // took below the frame that made it.
    template <typename Call>
    std::size_t SecondCallUse(Call call)
    {
        struct Run {
            PatternStack* stack;
            Call* call;
            std::size_t used;
        } run{this, &call, 0};
        pthread_attr_t attributes;
        ::pthread_attr_init(&attributes);
        ::pthread_attr_setstack(&attributes, m_base, kSize);
        pthread_t thread;
        const int made = ::pthread_create(
            &thread, &attributes,
            [](void* argument) -> void* {
                auto& self = *static_cast<Run*>(argument);
                (*self.call)();
                self.used = self.stack->Measure(*self.call);
                return nullptr;
            },
            &run);
        ::pthread_attr_destroy(&attributes);
        if (made != 0) {
            return kSize;
        }
        ::pthread_join(thread, nullptr);
        return run.used;
    }

private:
    static constexpr std::size_t kSize = 256 * 1024;
    static constexpr unsigned char kPattern = 0xA5;

    template <typename Call>
    __attribute__((noinline)) std::size_t Measure(Call& call)
    {
        volatile unsigned char here = 0;
        // Addresses as numbers: the frame lies inside m_base's block, which
        // the compiler cannot know.
        const std::size_t below =
            reinterpret_cast<std::uintptr_t>(&here) - reinterpret_cast<std::uintptr_t>(m_base);
        // The fill itself runs just below this frame: leave it a margin.
        std::memset(m_base, kPattern, below - 1024);
        call();
        std::size_t untouched = 0;
        while (untouched < below && m_base[untouched] == kPattern) {
            ++untouched;
        }
        return below - untouched;
    }

    unsigned char* m_base;
};

TEST(Stack, ACallTakesNoMoreOfTheCallersStackThanTheHeaderSays)
{
    if (kAddressSanitizer || kThreadSanitizer) {
        GTEST_SKIP() << "the sanitizers' frames carry shadow and red zones of their own";
    }
    LoopbackServer server;
    TempDirectory directory("netlog_stack");
    const std::string file = directory.Path() + "/host.log";
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    const std::string longText(200000, 'x');  // past what a thread keeps: a buffer of its own
    PatternStack stack;
    const std::size_t plain = stack.SecondCallUse(
        [&] { log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "short %d %.3f", 1, 2.5); });
    const std::string mediumText(20000, 'm');  // in the thread's own buffer, grown for it
    const std::size_t mediumMessage = stack.SecondCallUse(
        [&] { log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "medium %s", mediumText.c_str()); });
    const std::size_t longMessage = stack.SecondCallUse(
        [&] { log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "long %s", longText.c_str()); });
    const std::size_t toFile = stack.SecondCallUse([&] {
        log.WriteLogWithFileName(file.c_str(), ZLOG_LEVEL_ERROR, "m", "f", "file %s", "line");
    });
    constexpr std::size_t kMost = 4 * 1024;
    EXPECT_LE(plain, kMost) << plain << " bytes";
    EXPECT_LE(mediumMessage, kMost) << mediumMessage << " bytes";
    EXPECT_LE(longMessage, kMost) << longMessage << " bytes";
    EXPECT_LE(toFile, kMost) << toFile << " bytes";
    EXPECT_TRUE(log.Flush(10000));  // and every record got through
    EXPECT_EQ(Contents(server).size(), 8u);
}

}  // namespace
