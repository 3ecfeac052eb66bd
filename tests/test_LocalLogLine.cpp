// SPDX-License-Identifier: MIT
// Whole lines of the local log against the previous formatter, over levels,
// texts and messages around every buffer boundary (on a thread whose buffer
// grew before, and on a fresh one), lines past the cap of a thread's buffer,
// and conversions that fail; messages formatted by the line itself and texts
// passed as "%s", which it copies without formatting, alike.
#include "LocalLogLine.h"

#include "support/PreviousLocalLogLine.h"
#include "support/ScopedZone.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::system_clock;

const system_clock::time_point kInstants[] = {
    system_clock::from_time_t(1732616130) + std::chrono::microseconds(250999),
    system_clock::from_time_t(-1) + std::chrono::milliseconds(1),  // a negative remainder
    system_clock::from_time_t(1709629622) + std::chrono::milliseconds(45),
};

std::string Built(system_clock::time_point instant, int level, const char* module,
                  const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const tamsu_util::LocalLogLine line(instant, static_cast<log_level>(level), module, function,
                                        format, args);
    va_end(args);
    return std::string(line.Data(), line.Size());
}

std::string Previous(system_clock::time_point instant, int level, const char* module,
                     const char* function, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string line =
        previous::BuildLine(instant, static_cast<log_level>(level), module, function, format, args);
    va_end(args);
    return line;
}

// What build returns on a thread of its own, whose buffer it makes.
template <typename Build>
std::string OnAFreshThread(Build build)
{
    std::string line;
    std::thread([&] { line = build(); }).join();
    return line;
}

// Counts the differences and keeps the first, so a sweep fails with one
// readable message instead of thousands.
class Comparison {
public:
    void Check(const std::string& expected, const std::string& actual, const std::string& what)
    {
        ++m_checked;
        if (actual != expected && m_differences++ == 0) {
            m_first = what + ": expected " + ::testing::PrintToString(expected) + ", built " +
                      ::testing::PrintToString(actual);
        }
    }
    ~Comparison()
    {
        EXPECT_GT(m_checked, 0u);
        EXPECT_EQ(m_differences, 0u) << m_first;
    }
    Comparison() = default;
    Comparison(const Comparison&) = delete;
    Comparison& operator=(const Comparison&) = delete;

private:
    std::size_t m_checked = 0;
    std::size_t m_differences = 0;
    std::string m_first;
};

TEST(LocalLogLine, EveryLevelAndNameGivesThePreviousLine)
{
    const ScopedZone zone(kCentralEurope);
    const int levels[] = {ZLOG_LEVEL_DEBUG,
                          ZLOG_LEVEL_INFO,
                          ZLOG_LEVEL_NOTICE,
                          ZLOG_LEVEL_WARN,
                          ZLOG_LEVEL_ERROR,
                          ZLOG_LEVEL_FATAL,
                          0,
                          -1,
                          33,
                          INT_MIN,
                          INT_MAX};
    const std::string huge(5000, 'h');
    const char* const names[] = {
        nullptr,     "", "net", "with space: and \"quotes\"\n", "caf\xC3\xA9 \x01\x7F\xFF",
        huge.c_str()};
    Comparison comparison;
    for (const auto instant : kInstants) {
        for (const int level : levels) {
            for (const char* module : names) {
                for (const char* function : names) {
                    comparison.Check(
                        Previous(instant, level, module, function, "order %d: %s", 7, "late"),
                        Built(instant, level, module, function, "order %d: %s", 7, "late"),
                        "level " + std::to_string(level));
                }
            }
        }
    }
}

// Message lengths on both sides of the previous 512-byte buffer, of the
// room a first formatted message gets, of the steps a thread's buffer grows
// by and of its cap, for prefixes from short to longer than the cap: as a
// text copied whole ("%s") and as a message formatted from two conversions,
// on this thread, whose buffer grows as the sweep goes, and each on a fresh
// thread.
TEST(LocalLogLine, MessagesAroundEveryBufferBoundaryGiveThePreviousLine)
{
    const ScopedZone zone("UTC0");
    constexpr std::size_t kCap = tamsu_process::ThreadStorage::kKeptMax;
    Comparison comparison;
    for (const std::size_t moduleLength :
         {0u, 3u, 1000u, 4000u, 4040u, 4060u, 4100u, 9000u, 65400u, 66000u}) {
        const std::string module(moduleLength, 'm');
        const std::string probe = Built(kInstants[0], ZLOG_LEVEL_WARN, module.c_str(), "f", "");
        const std::size_t prefix = probe.size() - 1;
        std::vector<std::size_t> lengths = {0u,   1u,   255u, 256u, 257u,
                                            510u, 511u, 512u, 513u, 20000u};
        for (const std::size_t boundary : {std::size_t{1024}, std::size_t{4096}, kCap}) {
            for (std::size_t around = boundary - 3; around <= boundary + 3; ++around) {
                if (around >= prefix) {
                    lengths.push_back(around - prefix);
                }
            }
        }
        for (const std::size_t length : lengths) {
            const std::string message(length, static_cast<char>('a' + length % 26));
            const std::string what =
                "module " + std::to_string(moduleLength) + ", message " + std::to_string(length);
            const std::string copied =
                Previous(kInstants[0], ZLOG_LEVEL_WARN, module.c_str(), "f", "%s", message.c_str());
            const std::string formatted = Previous(kInstants[0], ZLOG_LEVEL_WARN, module.c_str(),
                                                   "f", "%s%s", message.c_str(), "");
            const auto buildCopied = [&] {
                return Built(kInstants[0], ZLOG_LEVEL_WARN, module.c_str(), "f", "%s",
                             message.c_str());
            };
            const auto buildFormatted = [&] {
                return Built(kInstants[0], ZLOG_LEVEL_WARN, module.c_str(), "f", "%s%s",
                             message.c_str(), "");
            };
            comparison.Check(copied, buildCopied(), what);
            comparison.Check(formatted, buildFormatted(), "formatted, " + what);
            comparison.Check(copied, OnAFreshThread(buildCopied), "fresh thread, " + what);
            comparison.Check(formatted, OnAFreshThread(buildFormatted),
                             "fresh thread, formatted, " + what);
        }
    }
}

// A 64 KiB message, which the facade keeps a buffer for, makes a line that
// is longer by its prefix: the thread keeps a buffer for that line too, so
// that its later lines are not built in pages mapped anew on every call.
TEST(LocalLogLine, TheLineOfA64KiBMessageStaysInTheThreadsBuffer)
{
    const ScopedZone zone("UTC0");
    std::thread([] {
        const std::string message(64 * 1024, 'k');
        const std::string line =
            Built(kInstants[0], ZLOG_LEVEL_INFO, "billing", "SubmitOrder", "%s", message.c_str());
        EXPECT_EQ(line, Previous(kInstants[0], ZLOG_LEVEL_INFO, "billing", "SubmitOrder", "%s",
                                 message.c_str()));
        EXPECT_GE(tamsu_process::ThreadStorage::KeptCapacity(), line.size());
    }).join();
}

// A line longer than a thread keeps is built in a buffer of its own: the
// thread's buffer stays as it was, within the cap, and the next short line
// is built in it.
TEST(LocalLogLine, ALineLongerThanTheCapThenAShortOneGiveThePreviousLines)
{
    const ScopedZone zone("UTC0");
    constexpr std::size_t kCap = tamsu_process::ThreadStorage::kKeptMax;
    std::thread([&] {
        Comparison comparison;
        for (const char* format : {"%s", "%s%s"}) {
            for (const std::size_t length : {std::size_t{2000}, kCap + 1000, std::size_t{50},
                                             kCap - 200, 3 * kCap, std::size_t{10}}) {
                const std::string message(length, static_cast<char>('a' + length % 26));
                const std::size_t keptBefore = tamsu_process::ThreadStorage::KeptCapacity();
                comparison.Check(
                    Previous(kInstants[0], ZLOG_LEVEL_INFO, "m", "f", format, message.c_str(), ""),
                    Built(kInstants[0], ZLOG_LEVEL_INFO, "m", "f", format, message.c_str(), ""),
                    std::string(format) + ", message " + std::to_string(length));
                const std::size_t kept = tamsu_process::ThreadStorage::KeptCapacity();
                EXPECT_LE(kept, kCap) << length;
                if (length > kCap) {
                    EXPECT_EQ(kept, keptBefore) << length;
                } else {
                    EXPECT_GT(kept, length) << length;
                }
            }
        }
    }).join();
}

TEST(LocalLogLine, ConversionsAndFailedConversionsGiveThePreviousLine)
{
    const ScopedZone zone("UTC0");
    const wchar_t notInTheLocale[] = {0x20AC, 0xD800, 0};
    const std::string long600(600, 'x');
    Comparison comparison;
    const auto check = [&](const std::string& what, const std::string& expected,
                           const std::string& actual) { comparison.Check(expected, actual, what); };
#define TAMSU_COMPARE(...)                                                               \
    check(#__VA_ARGS__, Previous(kInstants[0], ZLOG_LEVEL_ERROR, "m", "f", __VA_ARGS__), \
          Built(kInstants[0], ZLOG_LEVEL_ERROR, "m", "f", __VA_ARGS__))
    TAMSU_COMPARE(nullptr);
    TAMSU_COMPARE("");
    TAMSU_COMPARE("100%% plain");
    TAMSU_COMPARE("%d|%5.2f|%-6s|%c|%x|%lld", -42, 3.14159, "ab", 'z', 255u, LLONG_MIN);
    TAMSU_COMPARE("%s and %s", long600.c_str(), long600.c_str());
    TAMSU_COMPARE("%ls", notInTheLocale);
    TAMSU_COMPARE("before %ls after %s", notInTheLocale, long600.c_str());
    TAMSU_COMPARE("embedded %c NUL", '\0');
    // The copied text, a null one among them, and formats that only look
    // like it, which are formatted.
    const char* const noText = nullptr;
    TAMSU_COMPARE("%s", "");
    TAMSU_COMPARE("%s", noText);
    TAMSU_COMPARE("%s", "100% text, %d not converted\n\x01\xFF");
    TAMSU_COMPARE("%.3s", noText);
    TAMSU_COMPARE("%10s", noText);
    TAMSU_COMPARE("%s%s", noText, "x");
    TAMSU_COMPARE("%sx", "a");
    TAMSU_COMPARE("%ss", "a");
    TAMSU_COMPARE("%5s", "ab");
    TAMSU_COMPARE("%.1s", "ab");
    TAMSU_COMPARE("%%s");
    TAMSU_COMPARE("%S", L"wide");
#undef TAMSU_COMPARE
}

}  // namespace
