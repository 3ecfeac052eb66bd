// SPDX-License-Identifier: MIT
// The registry over the test double of the reporter: registration, removal
// and the fan-out of a message formatted once, as the facade formats it.
#include "zkNetLog.h"

#include "FormattedMessage.h"
#include "TimeStampText.h"

#include "doubles/FakeSubNet.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

int Write(zkNetLog& registry, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const FormattedMessage message(format, args);
    va_end(args);
    return registry.WriteLog(static_cast<log_level>(level), "mod", "func", message.ForServers(),
                             message.ServerLength());
}

std::vector<std::string> Addresses(const std::vector<FakeReporterEvent>& events)
{
    std::vector<std::string> addresses;
    for (const auto& event : events) {
        addresses.push_back(event.address);
    }
    return addresses;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { FakeSubNet::Get().Reset(); }
    FakeSubNet& reporters = FakeSubNet::Get();
};

TEST_F(RegistryTest, FansOutInAscendingByteOrderOfAddresses)
{
    zkNetLog registry;
    for (const char* address : {"b", "\xFF", "a", "B", "", "ab", "a "}) {
        registry.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    }
    Write(registry, 77, "n=%d", 5);
    const auto writes = reporters.Events("write");
    EXPECT_EQ(Addresses(writes), (std::vector<std::string>{"", "B", "a", "a ", "ab", "b", "\xFF"}));
    for (const auto& write : writes) {
        EXPECT_EQ(write.level, 77);  // not an enumerator; passed unchanged
        EXPECT_EQ(write.module, "mod");
        EXPECT_EQ(write.funinfo, "func");
        EXPECT_EQ(write.text, "n=5");
    }
}

TEST_F(RegistryTest, AThrowingReporterCostsOnlyItselfTheRecord)
{
    zkNetLog registry;
    for (const char* address : {"a", "b", "c"}) {
        registry.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    }
    reporters.ThrowOnWrite("b");
    EXPECT_EQ(Write(registry, ZLOG_LEVEL_ERROR, "x"), 1);
    EXPECT_EQ(Addresses(reporters.Events("write")), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(RegistryTest, AddingAKnownAddressOnlyChangesItsLevel)
{
    zkNetLog registry;
    registry.AddHTTPServerAddress("http://a", ZLOG_LEVEL_ERROR);
    registry.AddHTTPServerAddress("http://a", ZLOG_LEVEL_DEBUG);
    EXPECT_EQ(reporters.Events("create").size(), 1u);
    EXPECT_TRUE(reporters.Events("destroy").empty());
    const auto levels = reporters.Events("level");
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].level, ZLOG_LEVEL_ERROR);
    EXPECT_EQ(levels[1].level, ZLOG_LEVEL_DEBUG);
}

TEST_F(RegistryTest, NewReporterGetsItsLevelBeforeAnyRecord)
{
    zkNetLog registry;
    registry.AddHTTPServerAddress("http://a", static_cast<log_level>(-3));
    Write(registry, 1, "x");
    const auto events = reporters.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].what, "create");
    EXPECT_EQ(events[1].what, "level");
    EXPECT_EQ(events[1].level, -3);
    EXPECT_EQ(events[2].what, "write");
}

TEST_F(RegistryTest, AddressesAreComparedByteForByte)
{
    zkNetLog registry;
    for (const char* address : {"http://a", "http://A", "http://a/", " http://a"}) {
        registry.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    }
    EXPECT_EQ(reporters.Events("create").size(), 4u);
}

TEST_F(RegistryTest, RemovingDestroysTheReporterAndReAddingMakesANewOne)
{
    zkNetLog registry;
    registry.AddHTTPServerAddress("http://a", ZLOG_LEVEL_DEBUG);
    registry.RemoveHTTPServerAddress("http://unknown");
    registry.RemoveHTTPServerAddress("http://A");
    EXPECT_TRUE(reporters.Events("destroy").empty());
    registry.RemoveHTTPServerAddress("http://a");
    EXPECT_EQ(Addresses(reporters.Events("destroy")), std::vector<std::string>{"http://a"});
    Write(registry, ZLOG_LEVEL_ERROR, "not for anyone");
    EXPECT_TRUE(reporters.Events("write").empty());
    registry.AddHTTPServerAddress("http://a", ZLOG_LEVEL_DEBUG);
    EXPECT_EQ(reporters.Events("create").size(), 2u);
}

TEST_F(RegistryTest, FailedCreationLeavesTheRegistryUnchanged)
{
    zkNetLog registry;
    registry.AddHTTPServerAddress("http://good", ZLOG_LEVEL_DEBUG);
    reporters.FailToCreate("http://bad");
    EXPECT_THROW(registry.AddHTTPServerAddress("http://bad", ZLOG_LEVEL_DEBUG), std::runtime_error);
    Write(registry, ZLOG_LEVEL_ERROR, "x");
    EXPECT_EQ(Addresses(reporters.Events("write")), std::vector<std::string>{"http://good"});
}

TEST_F(RegistryTest, DestructionStopsEveryReporterBeforeItDestroysAny)
{
    {
        zkNetLog registry;
        for (const char* address : {"a", "b", "c"}) {
            registry.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
        }
        reporters.Reset();
    }
    // A reporter destroyed later must not post its queue while an earlier
    // one is being joined: all stops come first, in whatever order, and
    // each writer is joined before its reporter is destroyed.
    const auto events = reporters.Events();
    ASSERT_EQ(events.size(), 9u);
    std::multiset<std::string> stopped;
    std::multiset<std::string> joined;
    std::multiset<std::string> destroyed;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i < 3) {
            EXPECT_EQ(events[i].what, "stop") << i;
            stopped.insert(events[i].address);
        } else if ((i - 3) % 2 == 0) {
            EXPECT_EQ(events[i].what, "join") << i;
            joined.insert(events[i].address);
        } else {
            EXPECT_EQ(events[i].what, "destroy") << i;
            EXPECT_EQ(events[i].address, events[i - 1].address) << i;
            destroyed.insert(events[i].address);
        }
    }
    EXPECT_EQ(stopped, (std::multiset<std::string>{"a", "b", "c"}));
    EXPECT_EQ(joined, stopped);
    EXPECT_EQ(destroyed, stopped);
}

struct CutCase {
    std::size_t length;
    std::size_t received;
};

class RegistryCut : public RegistryTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(RegistryCut, MessagesAreCutAfter4094Bytes)
{
    zkNetLog registry;
    registry.AddHTTPServerAddress("a", ZLOG_LEVEL_DEBUG);
    std::string text;
    for (std::size_t i = 0; i < GetParam().length; ++i) {
        text.push_back(static_cast<char>('a' + i % 26));
    }
    Write(registry, ZLOG_LEVEL_ERROR, "%s", text.c_str());
    const auto writes = reporters.Events("write");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].text, text.substr(0, GetParam().received));
}

INSTANTIATE_TEST_SUITE_P(Lengths, RegistryCut,
                         ::testing::Values(CutCase{0, 0}, CutCase{4093, 4093}, CutCase{4094, 4094},
                                           CutCase{4095, 4094}, CutCase{4096, 4094},
                                           CutCase{100000, 4094}));

// Each text ends where its own formatting ended, also after a longer text
// and when a conversion fails (a wide character that the C locale cannot
// write: what came before it is kept).
TEST_F(RegistryTest, EachTextEndsWhereItsFormattingEnded)
{
    zkNetLog registry;
    registry.AddHTTPServerAddress("a", ZLOG_LEVEL_DEBUG);
    const std::string longText(5000, 'x');
    Write(registry, ZLOG_LEVEL_ERROR, "%s", longText.c_str());
    Write(registry, ZLOG_LEVEL_ERROR, "short");
    Write(registry, ZLOG_LEVEL_ERROR, "%s", longText.c_str());
    Write(registry, ZLOG_LEVEL_ERROR, "%s", "");
    Write(registry, ZLOG_LEVEL_ERROR, "%s", longText.c_str());
    Write(registry, ZLOG_LEVEL_ERROR, "ab%lsc", L"\u00e9");
    Write(registry, ZLOG_LEVEL_ERROR, "%s", longText.c_str());
    Write(registry, ZLOG_LEVEL_ERROR, "%ls", L"\u00e9");
    std::vector<std::string> texts;
    for (const auto& write : reporters.Events("write")) {
        texts.push_back(write.text);
    }
    const std::string cut = longText.substr(0, 4094);
    EXPECT_EQ(texts, (std::vector<std::string>{cut, "short", cut, "", cut, "ab", cut, ""}));
}

TEST_F(RegistryTest, SeveralConversionsAreFormattedOnceForAllServers)
{
    zkNetLog registry;
    registry.AddHTTPServerAddress("a", ZLOG_LEVEL_DEBUG);
    registry.AddHTTPServerAddress("b", ZLOG_LEVEL_DEBUG);
    Write(registry, ZLOG_LEVEL_ERROR, "%d|%s|%c|%.2f|%x|%5s|%%|%lld", -12, "str", 'z', 3.14159,
          255u, "ab", 1LL << 40);
    const auto writes = reporters.Events("write");
    ASSERT_EQ(writes.size(), 2u);
    for (const auto& write : writes) {
        EXPECT_EQ(write.text, "-12|str|z|3.14|ff|   ab|%|1099511627776");
    }
}

// One stamp per record, taken when it is written and the same for every
// server: the local time of that moment, in the servers' form.
TEST_F(RegistryTest, EachRecordIsStampedOnceWhenItIsWritten)
{
    zkNetLog registry;
    registry.AddHTTPServerAddress("a", ZLOG_LEVEL_DEBUG);
    registry.AddHTTPServerAddress("b", ZLOG_LEVEL_DEBUG);
    const auto before = std::chrono::system_clock::now();
    Write(registry, ZLOG_LEVEL_ERROR, "x");
    const auto after = std::chrono::system_clock::now();
    const auto writes = reporters.Events("write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].stamp, writes[1].stamp);
    SYSTEMTIME early{};
    SYSTEMTIME late{};
    LocalTimeOfInstant(before, early);
    LocalTimeOfInstant(after, late);
    char earliest[kTimeStampBufSize] = {};
    char latest[kTimeStampBufSize] = {};
    WriteTimeStampText(early, earliest);
    WriteTimeStampText(late, latest);
    // Within one day the texts order as the times do.
    EXPECT_LE(std::string(earliest), writes[0].stamp);
    EXPECT_LE(writes[0].stamp, std::string(latest));
}

// --- fork ----------------------------------------------------------------

// Runs check in a forked child and returns its exit status: 0 when every
// expectation held there.
template <typename Check>
int InAChild(Check check)
{
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::size_t Count(const std::vector<FakeReporterEvent>& events, const std::string& address)
{
    std::size_t count = 0;
    for (const auto& event : events) {
        count += event.address == address ? 1u : 0u;
    }
    return count;
}

// A fork waits for a thread inside the registry's lock, so that the child
// never starts with it held by a thread it does not have.
TEST_F(RegistryTest, AForkWaitsForTheLockSoTheChildNeverInheritsItHeld)
{
    zkNetLog registry;
    registry.AddHTTPServerAddress("a", ZLOG_LEVEL_DEBUG);
    reporters.HoldWrites();
    auto writer =
        std::async(std::launch::async, [&] { Write(registry, ZLOG_LEVEL_ERROR, "held"); });
    ASSERT_TRUE(reporters.WaitForAHeldWrite());
    auto forked = std::async(std::launch::async, [&] {
        return InAChild([&] {
            Write(registry, ZLOG_LEVEL_ERROR, "in the child");  // the lock is free here
            return true;
        });
    });
    EXPECT_EQ(forked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    reporters.ReleaseWrites();
    writer.get();
    EXPECT_EQ(forked.get(), 0);
}

// The child makes its own reporters, for the same addresses and levels, at
// its first call; the parent's are handed to the keeper, never written to or
// destroyed, and its destruction destroys its own only.
TEST_F(RegistryTest, AForkedChildMakesReportersOfItsOwnAndNeverTouchesTheParents)
{
    auto registry = std::make_unique<zkNetLog>();
    registry->AddHTTPServerAddress("a", ZLOG_LEVEL_WARN);
    registry->AddHTTPServerAddress("b", ZLOG_LEVEL_DEBUG);
    reporters.Reset();
    EXPECT_EQ(InAChild([&] {
                  Write(*registry, ZLOG_LEVEL_INFO, "in the child");
                  const auto made = reporters.Events("create");
                  const auto levels = reporters.Events("level");
                  const auto writes = reporters.Events("write");
                  registry.reset();
                  const auto destroyed = reporters.Events("destroy");
                  return made.size() == 2 && levels.size() == 2 &&
                         levels[0].level == ZLOG_LEVEL_WARN &&
                         levels[1].level == ZLOG_LEVEL_DEBUG && writes.size() == 2 &&
                         destroyed.size() == 2 && Count(destroyed, "a") == 1 &&
                         Count(destroyed, "b") == 1;
              }),
              0);
    EXPECT_TRUE(reporters.Events().empty());  // the parent's reporters are as they were
    Write(*registry, ZLOG_LEVEL_INFO, "in the parent");
    EXPECT_EQ(reporters.Events("write").size(), 2u);
}

// A server's headers go to its reporter alone, and a forked child's fresh
// reporters get those their parent's had; an unknown address is false.
TEST_F(RegistryTest, HeadersGoToTheServersReporterAndToAForkedChildsNewOne)
{
    zkNetLog registry;
    registry.AddHTTPServerAddress("a", ZLOG_LEVEL_DEBUG);
    registry.AddHTTPServerAddress("b", ZLOG_LEVEL_DEBUG);
    EXPECT_FALSE(registry.SetHTTPServerHeaders("c", {{"X-A", "1"}}));
    ASSERT_TRUE(registry.SetHTTPServerHeaders("a", {{"X-A", "1"}, {"X-B", "2"}}));
    const auto set = reporters.Events("headers");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].address, "a");
    EXPECT_EQ(set[0].text, "X-A,X-B");
    reporters.Reset();
    EXPECT_EQ(InAChild([&] {
                  Write(registry, ZLOG_LEVEL_INFO, "in the child");
                  const auto made = reporters.Events("headers");
                  return made.size() == 2 && made[0].address == "a" && made[0].text == "X-A,X-B" &&
                         made[1].address == "b" && made[1].text.empty();
              }),
              0);
}

// No memory (or no thread) for the child's reporters: its calls do without
// servers, crash nothing, and a later call makes them all; a child that is
// destroyed before it could make any destroys none of the parent's.
TEST_F(RegistryTest, AForkedChildThatCannotMakeItsReportersTriesAgainLater)
{
    auto registry = std::make_unique<zkNetLog>();
    registry->AddHTTPServerAddress("a", ZLOG_LEVEL_DEBUG);
    registry->AddHTTPServerAddress("b", ZLOG_LEVEL_DEBUG);
    reporters.Reset();
    EXPECT_EQ(InAChild([&] {
                  reporters.FailToCreate("b");
                  // The facade turns these into a lost record and false.
                  bool failed = false;
                  try {
                      Write(*registry, ZLOG_LEVEL_ERROR, "without servers");
                  } catch (...) {
                      failed = true;
                  }
                  tag_NetLogServerStatus status;
                  try {
                      registry->GetHTTPServerStatus("a", status);
                      failed = false;
                  } catch (...) {
                  }
                  const bool nothingWritten = reporters.Events("write").empty();
                  // The reporter made for "a" before "b" failed is gone again.
                  const bool madeOneDestroyedIt =
                      reporters.Events("create").size() >= 1 &&
                      reporters.Events("destroy").size() == reporters.Events("create").size();
                  reporters.Reset();
                  Write(*registry, ZLOG_LEVEL_ERROR, "with servers");
                  const bool both = reporters.Events("write").size() == 2;
                  return failed && nothingWritten && madeOneDestroyedIt && both;
              }),
              0);
    EXPECT_EQ(InAChild([&] {
                  registry.reset();
                  return reporters.Events("destroy").empty();
              }),
              0);
}

// Flushes and removals that lose records, interleaved. Each step is one of:
// "L", a removal of a server that lost records; "X+", flush X begins and
// waits for a server that holds it; "X-", that server answers X's part as
// delivered, and X returns; "X~", flush X runs out of time. Every flush that
// covers a loss, one that no flush had answered for when it was called, is
// false, however many run at once.
struct FlushOrderCase {
    const char* name;
    std::vector<std::string> steps;
    std::map<char, bool> expected;

    friend void PrintTo(const FlushOrderCase& order, std::ostream* out) { *out << order.name; }
};

class RegistryFlushOrder : public RegistryTest,
                           public ::testing::WithParamInterface<FlushOrderCase> {};

TEST_P(RegistryFlushOrder, EveryFlushThatCoversADiscardIsFalse)
{
    const FlushOrderCase& order = GetParam();
    zkNetLog registry;
    reporters.HoldFlushes("held");
    registry.AddHTTPServerAddress("held", ZLOG_LEVEL_DEBUG);
    std::map<char, std::size_t> part;
    std::map<char, std::future<bool>> running;
    std::map<char, bool> results;
    int removals = 0;
    for (const std::string& step : order.steps) {
        const char flush = step[0];
        if (step == "L") {
            const std::string lost = "lost " + std::to_string(++removals);
            reporters.LoseOnRemoval(lost);
            registry.AddHTTPServerAddress(lost, ZLOG_LEVEL_DEBUG);
            registry.RemoveHTTPServerAddress(lost);
        } else if (step[1] == '+' || step[1] == '~') {
            part[flush] = part.size();
            const int timeoutMs = step[1] == '+' ? 20000 : 50;
            running[flush] = std::async(
                std::launch::async, [&registry, timeoutMs] { return registry.Flush(timeoutMs); });
            ASSERT_TRUE(reporters.WaitForHeldFlushes(part.size())) << step;
            if (step[1] == '~') {
                results[flush] = running[flush].get();
            }
        } else {
            reporters.ReleaseHeldFlush(part.at(flush), true);
            results[flush] = running[flush].get();
        }
    }
    EXPECT_EQ(results, order.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Interleavings, RegistryFlushOrder,
    ::testing::Values(FlushOrderCase{"TwoAtOnceOverOneDiscard",
                                     {"L", "A+", "B+", "A-", "B-"},
                                     {{'A', false}, {'B', false}}},
                      FlushOrderCase{"TwoAtOnceTheSecondReturningFirst",
                                     {"L", "A+", "B+", "B-", "A-"},
                                     {{'A', false}, {'B', false}}},
                      FlushOrderCase{"OneAfterTheOtherAnswersOnce",
                                     {"L", "A+", "A-", "B+", "B-"},
                                     {{'A', false}, {'B', true}}},
                      FlushOrderCase{"BegunBeforeTheCompletedOneEnded",
                                     {"L", "A+", "B+", "A-", "C+", "C-", "B-"},
                                     {{'A', false}, {'B', false}, {'C', true}}},
                      FlushOrderCase{"ADiscardAfterBothBeganIsTheNextOnes",
                                     {"A+", "B+", "L", "A-", "B-", "C+", "C-"},
                                     {{'A', true}, {'B', true}, {'C', false}}},
                      FlushOrderCase{"ADiscardBetweenTwoCalls",
                                     {"A+", "L", "B+", "B-", "A-", "C+", "C-"},
                                     {{'A', true}, {'B', false}, {'C', true}}},
                      FlushOrderCase{"OneThatTimesOutAnswersForNothing",
                                     {"L", "A~", "B+", "B-", "C+", "C-"},
                                     {{'A', false}, {'B', false}, {'C', true}}},
                      FlushOrderCase{"TwoDiscardsTwoFlushesEach",
                                     {"L", "A+", "L", "B+", "A-", "B-", "C+", "C-"},
                                     {{'A', false}, {'B', false}, {'C', true}}}),
    [](const ::testing::TestParamInfo<FlushOrderCase>& param) { return param.param.name; });

}  // namespace
