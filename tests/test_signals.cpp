// SPDX-License-Identifier: MIT
// Hosts that take their signals in a thread of their own, and one that exits
// from code running on a writer thread.
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/HostProgram.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

using namespace std::chrono_literals;

// The host blocks SIGTERM in main after the writer thread exists, and takes
// it with sigwait in a thread of its own: every SIGTERM sent to the process
// reaches that thread, none a writer thread, which would die of it.
TEST(Signals, AProcessDirectedSignalReachesTheHostsSigwaitThread)
{
    LoopbackServer server;
    constexpr int kRounds = 5;
    HostProgram host(TAMSU_SIGWAIT_HOST, {server.BaseUrl(), std::to_string(kRounds)});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForOutput("ready\n")) << host.Output();
    ASSERT_TRUE(WaitForContents(server, 1));  // the writer thread is up and has posted
    for (int round = 1; round <= kRounds; ++round) {
        ASSERT_EQ(::kill(host.Pid(), SIGTERM), 0);
        ASSERT_TRUE(host.WaitForOutput("took " + std::to_string(round) + "\n", 10s))
            << host.Output();
    }
    ASSERT_TRUE(host.WaitForExit());
    EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << host.Output();
}

// The host's own code runs on a writer thread and calls exit() there: the
// logger's teardown then runs on that very thread and must not join it.
TEST(Signals, ExitFromAWriterThreadEndsTheProcessCleanly)
{
    LoopbackServer server;
    HostProgram host(TAMSU_EXIT_ON_WRITER_HOST, {server.BaseUrl()});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForExit());
    EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << host.Output();
    EXPECT_NE(host.Output().find("exit from the writer thread"), std::string::npos)
        << host.Output();
}

}  // namespace
