// SPDX-License-Identifier: MIT
// Calls from inside the logger: host wrappers of write() and connect() that
// log, or call every call of the logger, from the local log's write and from
// a writer thread while a removal or the exit holds the logger's lock.
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/HostProgram.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A host's write() that logs is called by the local log's own write: that
// call ends at once instead of recursing. Its connect() that logs is called
// on the writer thread while a removal holds the logger's lock and waits for
// that thread: the record goes to the local log only, without the lock.
TEST(CallsFromInside, WrappersThatLogNeitherRecurseNorDeadlock)
{
    {
        LoopbackServer server;
        HostProgram host(TAMSU_WRAPPED_LIBC_HOST, {"write", server.BaseUrl()});
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForExit()) << host.Output();
        EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << host.Output();
        EXPECT_NE(host.Output().find("done"), std::string::npos);
        std::vector<std::string> contents;
        for (const auto& request : server.Requests()) {
            for (const auto& record : RecordsOf(request.body)) {
                contents.push_back(record.content);
            }
        }
        // The host's own calls arrive, the wrapper's call for its write of
        // "ready" among them; nothing of the local log's writes.
        EXPECT_EQ(contents, (std::vector<std::string>{"record 0", "record 1", "record 2",
                                                      "write of 6 bytes to 1"}));
    }
    {
        LoopbackServer server;
        HostProgram host(TAMSU_WRAPPED_LIBC_HOST, {"connect", server.BaseUrl()});
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForExit()) << host.Output();
        EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << host.Output();
        const std::string output = host.Output();
        EXPECT_NE(output.find("done"), std::string::npos) << output;
        EXPECT_NE(output.find("trace connect: connect on"), std::string::npos) << output;
        for (const auto& request : server.Requests()) {
            EXPECT_EQ(request.body.find("connect on"), std::string::npos) << request.body;
        }
    }
}

// Every call of the logger, made from inside it, returns at once: from the
// local log's write on a host thread, and from a writer thread's connect()
// while a removal or the exit's teardown holds the lock and joins that very
// thread. Those from the writer refuse (false, or nothing done); those
// from inside a call do nothing either. The removal and the exit finish.
TEST(CallsFromInside, EveryCallReturnsAtOnceAndTheRemovalAndTheExitFinish)
{
    for (const char* mode :
         {"write-calls-every-one", "connect-calls-every-one", "connect-calls-every-one-at-exit"}) {
        LoopbackServer server;
        HostProgram host(TAMSU_WRAPPED_LIBC_HOST, {mode, server.BaseUrl()});
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForExit()) << mode << "\n" << host.Output();
        EXPECT_TRUE(host.ExitedWith(0)) << mode << ": " << host.HowItEnded() << "\n"
                                        << host.Output();
        const std::string output = host.Output();
        const std::string where = std::string(mode).substr(0, std::string(mode).find('-'));
        EXPECT_NE(
            output.find(where + ": status false flush false tls false headers false returned"),
            std::string::npos)
            << mode << "\n"
            << output;
        EXPECT_NE(output.find("done"), std::string::npos) << mode;
        // Nothing the calls from inside did reached a server: no record
        // logged from inside, no server added, no header set.
        for (const auto& request : server.Requests()) {
            EXPECT_EQ(request.body.find("logged from inside"), std::string::npos) << mode;
            EXPECT_EQ(request.path.find("added-from-inside"), std::string::npos) << mode;
            EXPECT_FALSE(request.HasHeader("X-Api-Key")) << mode;
        }
    }
}

}  // namespace
