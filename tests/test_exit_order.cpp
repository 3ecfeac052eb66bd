// SPDX-License-Identifier: MIT
// Hosts whose globals outlive the logger's teardown at exit: what they log
// and flush then; and a host that unloads the library.
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/HostProgram.h"
#include "support/LoopbackServer.h"
#include "support/Sanitizers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Globals of the host built before the logger's first use are destroyed
// after its teardown at exit: one that logs from its destructor, and a
// worker pool that joins threads still logging, end cleanly; what they log
// then goes to the local log only. An atexit handler that flushes then
// learns that nothing was delivered.
TEST(ExitOrder, GlobalsThatLogAfterTheTeardownEndCleanly)
{
    for (const char* mode :
         {"logs-in-destructor", "pool-joins-loggers", "flushes-after-teardown"}) {
        LoopbackServer server;
        HostProgram host(TAMSU_EXIT_ORDER_HOST, {mode, server.BaseUrl()});
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForExit()) << mode << "\n" << host.Output();
        EXPECT_TRUE(host.ExitedWith(0)) << mode << ": " << host.HowItEnded();
        const std::string output = host.Output();
        EXPECT_NE(output.find("main returns"), std::string::npos) << mode;
        if (std::string(mode) == "flushes-after-teardown") {
            // Nothing can be delivered after the teardown: never true.
            EXPECT_NE(output.find("flush after teardown: 0"), std::string::npos) << output;
        }
        if (std::string(mode) == "logs-in-destructor") {
            EXPECT_NE(output.find("from a global's destructor"), std::string::npos) << output;
            for (const auto& request : server.Requests()) {
                EXPECT_EQ(request.body.find("destructor"), std::string::npos);
            }
        }
    }
}

// A host that loads the library with dlopen, logs through it and unloads it
// again: the record arrives, the unloading removes the servers (their
// writers end), and every library of ours leaves the process (none is kept
// loaded by a symbol or a thread's storage of its own).
// The same with a thread of the host's forking in a loop across the unload:
// the fork handler's list of registries outlives the stage that walks it,
// and every child exits.
TEST(Unload, TheLibrariesLeaveTheProcessAndTheirWritersEnd)
{
    for (const bool forking : {false, true}) {
        LoopbackServer server;
        std::vector<std::string> args{TAMSU_LOGGING_SHIM, server.BaseUrl()};
        if (forking) {
            args.push_back("fork");
        }
        HostProgram host(TAMSU_UNLOAD_HOST, args);
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForExit()) << host.Output();
        ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << host.Output();
        const std::string output = host.Output();
        EXPECT_EQ(ValueOf(output, "mapped_after"), "") << output;
        EXPECT_EQ(ValueOf(output, "threads_after"), ValueOf(output, "threads_before")) << output;
        EXPECT_EQ(Contents(server), std::vector<std::string>{"to a name nobody resolves"});
        if (forking) {
            EXPECT_EQ(ValueOf(output, "children_failed"), "0") << output;
            EXPECT_GE(std::stoi(ValueOf(output, "forks")), 21) << output;
        }
    }
}

// A thread of the host's forks in a loop while the main thread returns
// from main and a global's destructor takes its time: the forks go on while
// the libraries' objects are destroyed, every child exits and so does the
// process, with 0.
TEST(ExitOrder, AThreadForkingWhileMainReturnsLeavesEveryChildAndTheExitWhole)
{
    if (kThreadSanitizer) {
        GTEST_SKIP() << kTsanForkReason;
    }
    LoopbackServer server;
    for (int run = 0; run < 5; ++run) {
        HostProgram host(TAMSU_FORK_AT_EXIT_HOST, {server.BaseUrl()});
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForExit()) << host.Output();
        const std::string output = host.Output();
        ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
        EXPECT_EQ(ValueOf(output, "children_failed"), "0") << output;
        EXPECT_GE(std::stoi(ValueOf(output, "forks_during_exit")), 50) << output;
    }
}

}  // namespace
