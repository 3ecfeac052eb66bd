// SPDX-License-Identifier: MIT
// Hosts and their descriptors: hosts that close every descriptor from 3 up
// and put their own at the library's numbers, and programs a host starts,
// which inherit none of the library's.
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/HostProgram.h"
#include "support/LoopbackServer.h"
#include "support/RawPeer.h"
#include "support/Sanitizers.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct ClosingHost {
    const char* name;
    const char* how;     // close_range or close_loop
    const char* where;   // here, or in a child forked after it logged
    bool threadFilters;  // false: the host runs under a system-call filter of its own
};

void PrintTo(const ClosingHost& host, std::ostream* out) { *out << host.name; }

class HostClosingDescriptors : public ::testing::TestWithParam<ClosingHost> {};

std::vector<std::string> BothWays(const std::string& what)
{
    std::vector<std::string> texts = Numbered(what + " ", 5);
    const auto file = Numbered("file " + what + " ", 5);
    texts.insert(texts.end(), file.begin(), file.end());
    return texts;
}

// Lines of the local log that name one of texts.
std::size_t LinesWith(const std::string& log, const std::vector<std::string>& texts)
{
    std::size_t found = 0;
    for (const auto& text : texts) {
        found += log.find(": " + text + "\n") != std::string::npos ? 1u : 0u;
    }
    return found;
}

// The host logs both ways, closes every descriptor from 3 up and opens files
// and sockets of its own at those numbers, then logs on and rotates its log
// file (support/close_descriptors_host.cpp). Its files and sockets hold
// exactly what it put there, its log lines go where they belong, every
// record reaches the server once, and it exits. The server closes each
// connection after its answer, so every batch after the close comes on a new
// connection, and the removal before the check cleans up the new state.
TEST_P(HostClosingDescriptors, ItsOwnFilesAndSocketsKeepWhatItWroteAndLoggingCarriesOn)
{
    const ClosingHost& param = GetParam();
    const bool inChild = std::string(param.where) == "child";
    if (inChild) {
        TAMSU_SKIP_WHERE_CHILDREN_CANNOT_START_THREADS();
    }
    RawPeer server(RawPeer::Answer());
    TempDirectory directory("tamsu_closing");
    const std::string logFile = directory.File("host.log");
    std::vector<std::string> args{param.how, param.where, logFile, directory.Path(),
                                  server.BaseUrl()};
    if (!param.threadFilters) {
        args.push_back("--no-thread-filters");
    }
    HostProgram host(TAMSU_CLOSE_DESCRIPTORS_HOST, args);
    ASSERT_TRUE(host.Started());

    std::vector<std::string> before = BothWays("before");
    ASSERT_TRUE(host.WaitForOutput("phase=logged\n")) << host.Output();
    ASSERT_TRUE(WaitUntil([&] { return ReceivedAll(server, before); }))
        << "missing: " << Joined(Missing(server, before));
    host.Send("go\n");
    if (inChild) {
        const auto child = BothWays("child before");
        before.insert(before.end(), child.begin(), child.end());
        ASSERT_TRUE(host.WaitForOutput("phase=child-logged\n")) << host.Output();
        ASSERT_TRUE(WaitUntil([&] { return ReceivedAll(server, before); }))
            << "missing: " << Joined(Missing(server, before));
        host.Send("go\n");
    }
    std::vector<std::string> after = BothWays("after");
    const std::vector<std::string> rotated = BothWays("rotated");
    after.insert(after.end(), rotated.begin(), rotated.end());
    ASSERT_TRUE(host.WaitForOutput("phase=logged-after\n")) << host.Output();
    ASSERT_TRUE(WaitUntil([&] { return ReceivedAll(server, after); }))
        << "missing: " << Joined(Missing(server, after)) << "\n"
        << host.Output();
    host.Send("go\n");
    host.CloseInput();
    ASSERT_TRUE(host.WaitForExit(60s)) << "the host did not end; killed\n" << host.Output();
    const std::string output = host.Output();
    EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
    EXPECT_EQ(ValueOf(output, "own_intact"), "1") << output;

    const auto counts = Counts(server);
    for (const auto& content : before) {
        EXPECT_EQ(counts.at(content), 1) << content;
    }
    for (const auto& content : after) {
        EXPECT_EQ(counts.at(content), 1) << content;
    }
    EXPECT_EQ(counts.size(), before.size() + after.size());
    // The log file's lines up to the rename went to the file renamed, the
    // later ones to the new file at the name.
    std::vector<std::string> fileBefore;
    for (const auto& text : before) {
        if (text.rfind("file ", 0) == 0) {
            fileBefore.push_back(text);
        }
    }
    const auto fileAfter = Numbered("file after ", 5);
    const auto fileRotated = Numbered("file rotated ", 5);
    const std::string renamed = ReadFile(logFile + ".1");
    const std::string current = ReadFile(logFile);
    EXPECT_EQ(LinesWith(renamed, fileBefore), fileBefore.size()) << renamed;
    EXPECT_EQ(LinesWith(renamed, fileAfter), fileAfter.size()) << renamed;
    EXPECT_EQ(LinesWith(renamed, fileRotated), 0u) << renamed;
    EXPECT_EQ(LinesWith(current, fileRotated), fileRotated.size()) << current;
    EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 5) << current;
    EXPECT_EQ(std::count(renamed.begin(), renamed.end(), '\n'),
              static_cast<long>(fileBefore.size() + fileAfter.size()))
        << renamed;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostClosingDescriptors,
    ::testing::Values(ClosingHost{"CloseRange", "close_range", "here", true},
                      ClosingHost{"CloseLoop", "close_loop", "here", true},
                      ClosingHost{"CloseRangeInAForkedChild", "close_range", "child", true},
                      ClosingHost{"CloseLoopInAForkedChild", "close_loop", "child", true},
                      ClosingHost{"CloseRangeWithoutThreadFilters", "close_range", "here", false},
                      ClosingHost{"CloseLoopInAForkedChildWithoutThreadFilters", "close_loop",
                                  "child", false}),
    [](const ::testing::TestParamInfo<ClosingHost>& host) { return std::string(host.param.name); });

// --- programs the host starts --------------------------------------------------------

// A program that a host with 50 servers starts gets none of the library's
// descriptors: the connections are close-on-exec, and so are the transfer
// library's wake-up pairs, from the moment the client finds them; also in a
// host that runs under a system-call filter of its own.
TEST(Exec, AProgramStartedByAHostWithFiftyServersInheritsNoneOfTheirDescriptors)
{
    for (const bool threadFilters : {true, false}) {
        RawPeer server(RawPeer::Answer());
        std::vector<std::string> args{"exec", server.BaseUrl(), "50"};
        if (!threadFilters) {
            args.push_back("--no-thread-filters");
        }
        HostProgram host(TAMSU_CLOSE_DESCRIPTORS_HOST, args);
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForOutput("phase=logged\n")) << host.Output();
        ASSERT_TRUE(server.WaitForRequests(50, 30s)) << server.Requests().size();
        host.Send("go\n");
        host.CloseInput();
        ASSERT_TRUE(host.WaitForExit(60s)) << host.Output();
        const std::string output = host.Output();
        EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
        EXPECT_EQ(ValueOf(output, "inherited"), "0") << threadFilters << "\n" << output;
    }
}

// A host's pipe with unread bytes, eventfd with a count, socket pair with
// unread bytes and file at offset 5 beside two servers' connections; it
// removes one server, closes every descriptor from 3 up, makes its objects
// again at their numbers and one more at every number the library held,
// logs on and removes the other (support/host_objects_host.cpp). Every host
// object is as it was put, the record after the close is delivered, the
// removal ends within the post's time-out, and a program started meanwhile
// inherits nothing of the library's. The same from a thread with its own
// descriptor table.
TEST(HostObjects, SurviveACloseRangeBesideTheLibrarysConnections)
{
    for (const char* where : {"here", "thread"}) {
        SCOPED_TRACE(where);
        LoopbackServer first;
        LoopbackServer second;
        HostProgram host(TAMSU_HOST_OBJECTS_HOST, {where, first.BaseUrl(), second.BaseUrl()});
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForExit(60s)) << host.Output();
        const std::string output = host.Output();
        ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
        EXPECT_EQ(ValueOf(output, "own_intact"), "1") << output;
        EXPECT_EQ(ValueOf(output, "flushed_first"), "1") << output;
        EXPECT_EQ(ValueOf(output, "flushed_second"), "1") << output;
        // Both connections kept between posts.
        EXPECT_EQ(ValueOf(output, "library_held"), "2") << output;
        EXPECT_EQ(ValueOf(output, "inherited_foreign"), "0") << output;
        EXPECT_LT(NumberOf(output, "removal_ms", 99999), 3000 + 2000) << output;
        EXPECT_EQ(Contents(first), std::vector<std::string>{"first"});
        EXPECT_EQ(Contents(second), (std::vector<std::string>{"first", "second"}));
    }
}

}  // namespace
