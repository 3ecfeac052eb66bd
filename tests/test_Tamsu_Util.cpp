// SPDX-License-Identifier: MIT
// The real local log: whole lines, never interleaved, to a file or stderr,
// also when signals interrupt the writes or log themselves amid a line;
// stderr without its lock unless the host gave it a buffer; the stack a
// call takes; its own minimum level, which the servers of the shipped
// library do not follow.
#include "Tamsu_NetLog.h"
#include "Tamsu_Util.h"

#include "support/ChildProcess.h"
#include "support/Delivery.h"
#include "support/LoopbackServer.h"
#include "support/PaintedStack.h"
#include "support/Sanitizers.h"
#include "support/ScopedZone.h"
#include "support/TempDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <printf.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Armed by a test: the next write() of the process, or the next %W that the
// C library's formatter converts, raises SIGUSR2 on its thread first.
std::atomic<bool> g_bRaiseInWrite{false};
std::atomic<bool> g_bRaiseInFormat{false};

}  // namespace

// The program's own write(), which the library's calls reach.
extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* data,
                                                                size_t size)
{
    if (g_bRaiseInWrite.exchange(false)) {
        raise(SIGUSR2);
    }
    return ::syscall(SYS_write, fd, data, size);
}

namespace {

void ToFile(const std::string& file, int level, const char* module, const char* func,
            const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Static_WriteLogWithFileName_witharg(file.c_str(), static_cast<log_level>(level), module, func,
                                        format, args);
    va_end(args);
}

int ToStderrChecked(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int result =
        Static_WriteLog_witharg(static_cast<log_level>(level), "mod", "fn", format, args);
    va_end(args);
    return result;
}

void ToStderr(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Static_WriteLog_witharg(static_cast<log_level>(level), "mod", "fn", format, args);
    va_end(args);
}

std::vector<std::string> Lines(const std::string& file)
{
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class LocalLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char path[] = "/tmp/tamsu_util_XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        m_directory = path;
        m_file = m_directory + "/host.log";
    }
    void TearDown() override
    {
        unlink(m_file.c_str());
        rmdir(m_directory.c_str());
    }
    std::string m_directory;
    std::string m_file;
};

const std::regex kLinePrefix(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");

TEST_F(LocalLogTest, AppendsOneLinePerRecord)
{
    ToFile(m_file, ZLOG_LEVEL_WARN, "net", "Connect", "failed: %s (%d)", "timeout", 110);
    ToFile(m_file, 33, "db", "Open", "%s", std::string(2000, 'x').c_str());
    ToFile(m_file, ZLOG_LEVEL_FATAL, nullptr, nullptr, nullptr);
    const auto lines = Lines(m_file);
    ASSERT_EQ(lines.size(), 3u);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(lines[0], match, kLinePrefix));
    EXPECT_EQ(match.position(0), 0);
    EXPECT_EQ(match.suffix().str(), "WARN net Connect: failed: timeout (110)");
    ASSERT_TRUE(std::regex_search(lines[1], match, kLinePrefix));
    EXPECT_EQ(match.suffix().str(), "LEVEL33 db Open: " + std::string(2000, 'x'));
    ASSERT_TRUE(std::regex_search(lines[2], match, kLinePrefix));
    EXPECT_EQ(match.suffix().str(), "FATAL  : ");
}

TEST_F(LocalLogTest, LinesOfConcurrentThreadsNeverInterleave)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    const std::string filler(300, 'f');
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                ToFile(m_file, ZLOG_LEVEL_INFO, "m", "f", "t%d i%d %s", t, i, filler.c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto lines = Lines(m_file);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex whole(R"(\[[^\]]+\] INFO m f: t\d i\d+ f{300})");
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
    }
}

TEST_F(LocalLogTest, WritesToStderrAndFallsBackToItWhenTheFileCannotBeOpened)
{
    const std::string captured = m_directory + "/stderr.txt";
    const int saved = dup(2);
    const int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    ToStderr(ZLOG_LEVEL_ERROR, "to stderr %d", 1);
    ToFile(m_directory, ZLOG_LEVEL_ERROR, "m", "f", "a directory is no file");
    ToFile(m_directory + "/missing/x.log", ZLOG_LEVEL_ERROR, "m", "f", "no such folder");
    dup2(saved, 2);
    close(saved);
    close(fd);
    const auto lines = Lines(captured);
    unlink(captured.c_str());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("ERROR mod fn: to stderr 1"), std::string::npos);
    EXPECT_NE(lines[1].find("a directory is no file"), std::string::npos);
    EXPECT_NE(lines[2].find("no such folder"), std::string::npos);
}

// Filler texts of 100 to longest - 1 bytes.
std::string Filler(int t, int i, int longest)
{
    return std::string(static_cast<std::size_t>(100 + (i * 977) % (longest - 100)),
                       static_cast<char>('a' + t));
}

// Standard error is a pipe read slowly, so writes block and come back short;
// a storm of signals whose handler does not restart calls interrupts them.
class SignalStorm {
public:
    SignalStorm()
    {
        struct sigaction action {};
        action.sa_handler = &Count;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: an interrupted write returns EINTR or short
        sigaction(SIGUSR1, &action, &m_savedAction);
    }
    ~SignalStorm() { sigaction(SIGUSR1, &m_savedAction, nullptr); }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

    static unsigned Caught() { return s_caught; }

private:
    static void Count(int) { ++s_caught; }
    static std::atomic<unsigned> s_caught;
    struct sigaction m_savedAction {};
};
std::atomic<unsigned> SignalStorm::s_caught{0};

// Everything written to fd 2 while it lives, read in small slow pieces.
class SlowlyReadStandardError {
public:
    SlowlyReadStandardError()
    {
        int ends[2];
        if (::pipe(ends) != 0) {
            throw std::runtime_error("no pipe");
        }
        m_saved = ::dup(2);
        ::dup2(ends[1], 2);
        ::close(ends[1]);
        m_reader = std::thread([this, in = ends[0]] {
            char piece[700];
            for (ssize_t got; (got = ::read(in, piece, sizeof piece)) != 0;) {
                if (got > 0) {
                    m_captured.append(piece, static_cast<std::size_t>(got));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(30));
            }
            ::close(in);
        });
    }
    // Restores fd 2, which closes the pipe's last write end, and returns all
    // that was read.
    std::string Finish()
    {
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_reader.join();
        return m_captured;
    }
    ~SlowlyReadStandardError()
    {
        if (m_reader.joinable()) {
            Finish();
        }
    }
    SlowlyReadStandardError(const SlowlyReadStandardError&) = delete;
    SlowlyReadStandardError& operator=(const SlowlyReadStandardError&) = delete;

private:
    int m_saved = -1;
    std::thread m_reader;
    std::string m_captured;
};

struct Storm {
    const char* name;
    int threads;
    int longestFiller;
};

void PrintTo(const Storm& storm, std::ostream* out) { *out << storm.name; }

class LocalLogSignals : public ::testing::TestWithParam<Storm> {};

// Many threads with lines under PIPE_BUF, which the pipe takes whole or not
// at all; one thread with lines of up to 9000 bytes, which come back short
// and are resumed (longer lines of several threads at once could
// interleave on a pipe, as the header says).
TEST_P(LocalLogSignals, SignalStormAgainstASlowPipeLosesNoLineAndSplitsNone)
{
    const Storm& param = GetParam();
    constexpr int kLines = 150;
    const SignalStorm storm;
    SlowlyReadStandardError stderrPipe;
    std::atomic<int> writing{param.threads};
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < param.threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string filler = Filler(t, i, param.longestFiller);
                if (ToStderrChecked(ZLOG_LEVEL_INFO, "t%d i%d %s", t, i, filler.c_str()) != 0) {
                    ++failed;
                }
            }
            --writing;
        });
    }
    while (writing > 0) {
        for (auto& writer : writers) {
            pthread_kill(writer.native_handle(), SIGUSR1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    for (auto& writer : writers) {
        writer.join();
    }
    const std::string captured = stderrPipe.Finish();

    EXPECT_EQ(failed, 0);
    EXPECT_GT(SignalStorm::Caught(), 0u);
    // The head by a pattern, the long rest by hand: a pattern over 9000
    // bytes recurses too deep for a sanitizer's stack.
    const std::regex head(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] INFO mod fn: )");
    std::map<std::pair<int, int>, int> seen;
    std::istringstream lines(captured);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t body = line.find(": ") + 2;
        ASSERT_TRUE(body > 2 && std::regex_match(line.substr(0, body), head))
            << line.substr(0, 200);
        int t = -1;
        int i = -1;
        int filler = 0;
        ASSERT_EQ(std::sscanf(line.c_str() + body, "t%d i%d %n", &t, &i, &filler), 2)
            << line.substr(0, 200);
        ASSERT_EQ(line.substr(body + static_cast<std::size_t>(filler)),
                  Filler(t, i, param.longestFiller))
            << "t" << t << " i" << i;
        ++seen[{t, i}];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(param.threads * kLines));
    for (const auto& entry : seen) {
        EXPECT_EQ(entry.second, 1) << "t" << entry.first.first << " i" << entry.first.second;
    }
}

INSTANTIATE_TEST_SUITE_P(Storms, LocalLogSignals,
                         ::testing::Values(Storm{"EightThreadsUnderPipeBuf", 8, 3900},
                                           Storm{"OneThreadAbovePipeBuf", 1, 9100}),
                         [](const ::testing::TestParamInfo<Storm>& storm) {
                             return std::string(storm.param.name);
                         });

// The level is process-wide: each test that sets it leaves the default behind.
class LocalLogLevelTest : public ::testing::Test {
protected:
    void TearDown() override { Static_SetLocalLogLevel(static_cast<log_level>(INT_MIN)); }
    const TempDirectory m_directory{"tamsu_util_level"};
};

// Everything written to fd 2 while it lives, in a file of the test's own.
class CapturedStandardError {
public:
    explicit CapturedStandardError(std::string file) : m_file(std::move(file))
    {
        const int fd = ::open(m_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            throw std::runtime_error("no file for standard error");
        }
        m_saved = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStandardError() { Restore(); }
    CapturedStandardError(const CapturedStandardError&) = delete;
    CapturedStandardError& operator=(const CapturedStandardError&) = delete;

    // Restores fd 2 and returns every line written meanwhile.
    std::vector<std::string> Finish()
    {
        Restore();
        return Lines(m_file);
    }

private:
    void Restore()
    {
        if (m_saved >= 0) {
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    std::string m_file;
    int m_saved = -1;
};

// The message of each line, after the time stamp and "LEVEL module function: ".
std::vector<std::string> Messages(const std::vector<std::string>& lines)
{
    std::vector<std::string> messages;
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(": ");
        messages.push_back(colon == std::string::npos ? "<" + line + ">" : line.substr(colon + 2));
    }
    return messages;
}

// Unbuffered, as by default, stderr holds nothing of the host's: the line
// goes out while a host thread holds the stream's lock.
TEST(LocalLogStandardError, AnUnbufferedStreamIsWrittenWhileTheHostHoldsItsLock)
{
    const TempDirectory directory("tamsu_util_unlocked");
    CapturedStandardError standardError(directory.File("stderr.txt"));
    flockfile(stderr);
    std::promise<int> result;
    std::thread writer([&] { result.set_value(ToStderrChecked(ZLOG_LEVEL_WARN, "%s", "past")); });
    std::future<int> written = result.get_future();
    const bool beforeTheUnlock =
        written.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    funlockfile(stderr);
    writer.join();
    EXPECT_TRUE(beforeTheUnlock);
    EXPECT_EQ(written.get(), 0);
    EXPECT_EQ(Messages(standardError.Finish()), std::vector<std::string>{"past"});
}

// A host that gave stderr a buffer gets its pending bytes out before the
// line, and the line before its later bytes; unbuffered, the same order.
TEST(LocalLogStandardError, AHostsBufferedBytesGoOutBeforeTheLine)
{
    const TempDirectory directory("tamsu_util_buffered");
    const std::regex expected(
        R"(host before \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] INFO host main: the line\nhost after\n)");
    for (const char* mode : {"none", "full", "line"}) {
        const std::string output = directory.File(std::string(mode) + ".txt");
        const int status =
            RunProgram({TAMSU_BUFFERED_STDERR_HOST, mode}, output, std::chrono::seconds(30));
        EXPECT_EQ(ExitCodeOf(status), 0) << mode;
        const std::string written = ReadFile(output);
        EXPECT_TRUE(std::regex_match(written, expected)) << mode << ": " << written;
    }
}

// %W: "<W>", and SIGUSR2 first when armed, amid the formatting of a line.
int PrintW(FILE* stream, const printf_info*, const void* const*)
{
    if (g_bRaiseInFormat.exchange(false)) {
        raise(SIGUSR2);
    }
    return std::fputs("<W>", stream) >= 0 ? 3 : -1;
}

int ArgumentsOfW(const printf_info*, size_t, int*, int*) { return 0; }

// The handler logs a line longer than the one it interrupts, to the same
// file: had it the interrupted call's buffer, it would write over that line
// and grow the buffer from under it.
std::string g_handlersFile;
const std::string kHandlersText(9000, 'n');

void LogFromTheHandler(int)
{
    ToFile(g_handlersFile, ZLOG_LEVEL_WARN, "sig", "handler", "%s", kHandlersText.c_str());
}

struct Interruption {
    const char* name;
    const char* format;  // of the line interrupted
    std::atomic<bool>* arm;
    const char* formatted;  // what the format makes of the text after it
};

void PrintTo(const Interruption& interruption, std::ostream* out) { *out << interruption.name; }

class LocalLogNested : public ::testing::TestWithParam<Interruption> {};

TEST_P(LocalLogNested, ASignalHandlerThatLogsAmidALineLeavesThatLineWhole)
{
    static const bool registered = register_printf_specifier('W', PrintW, ArgumentsOfW) == 0;
    ASSERT_TRUE(registered);
    const Interruption& param = GetParam();
    const TempDirectory directory("tamsu_util_nested");
    g_handlersFile = directory.File("host.log");
    struct sigaction action {};
    action.sa_handler = &LogFromTheHandler;
    sigemptyset(&action.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &saved), 0);
    // The file is open by then, as it is in a host that logs to it.
    ToFile(g_handlersFile, ZLOG_LEVEL_INFO, "m", "f", "%s", "first");
    const std::string text(3000, 'o');
    param.arm->store(true);
    ToFile(g_handlersFile, ZLOG_LEVEL_INFO, "m", "f", param.format, text.c_str());
    sigaction(SIGUSR2, &saved, nullptr);
    EXPECT_FALSE(param.arm->load()) << "no signal was raised";
    // The handler's line went out first: before the interrupted line's write.
    EXPECT_EQ(Messages(Lines(g_handlersFile)),
              (std::vector<std::string>{"first", kHandlersText, text + param.formatted}));
}

INSTANTIATE_TEST_SUITE_P(Interruptions, LocalLogNested,
                         ::testing::Values(Interruption{"AmidTheFormatting", "%s%W",
                                                        &g_bRaiseInFormat, "<W>"},
                                           Interruption{"InTheWrite", "%s", &g_bRaiseInWrite, ""}),
                         [](const ::testing::TestParamInfo<Interruption>& interruption) {
                             return std::string(interruption.param.name);
                         });

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int FormatAlone(char* out, std::size_t size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(out, size, format, args);
    va_end(args);
    return length;
}
#pragma GCC diagnostic pop

// Each call measured runs on a thread whose lines before were shorter, so
// that its buffer grows, and after a change of zone, so that the local time
// is converted again: the deepest way through. The lines before also make
// the dynamic linker bind what the host-process unit calls (that library is
// bound lazily), which happens once per process.
// A formatted message adds what the C library's formatter takes by itself,
// measured the same way.
TEST(LocalLogStack, ACallTakesUnderTwoKilobytesOfTheCallersStack)
{
    if (kAddressSanitizer || kThreadSanitizer) {
        GTEST_SKIP() << "a sanitizer's frames are larger than the build's by design";
    }
    constexpr std::size_t kBound = 2048;
    const TempDirectory directory("tamsu_util_stack");
    const std::string file = directory.File("host.log");
    CapturedStandardError standardError(directory.File("stderr.txt"));
    const ScopedZone zone("UTC0");
    const std::string shorter(100, 's');
    const std::string longer(3000, 'l');
    const auto measure = [&](const std::function<void(const char*)>& log) {
        const std::size_t depth = PaintedStack::DepthOf(
            [&] {
                log(shorter.c_str());
                log(shorter.c_str());
                ScopedZone::Set("XST-5");
            },
            [&] { log(longer.c_str()); });
        ScopedZone::Set("UTC0");
        return depth;
    };
    const std::size_t toFile =
        measure([&](const char* text) { ToFile(file, ZLOG_LEVEL_INFO, "m", "f", "%s", text); });
    const std::size_t toStderr =
        measure([&](const char* text) { ToStderr(ZLOG_LEVEL_INFO, "%s", text); });
    const std::size_t formatted = measure([&](const char* text) {
        ToFile(file, ZLOG_LEVEL_INFO, "m", "f", "%s %d %5.2f", text, 42, 3.25);
    });
    static char out[8192];
    const std::size_t formatter = measure(
        [&](const char* text) { FormatAlone(out, sizeof out, "%s %d %5.2f", text, 42, 3.25); });
    RecordProperty("file_bytes", std::to_string(toFile));
    RecordProperty("stderr_bytes", std::to_string(toStderr));
    RecordProperty("formatted_bytes", std::to_string(formatted));
    RecordProperty("formatter_bytes", std::to_string(formatter));
    EXPECT_GT(toFile, 0u);
    EXPECT_LT(toFile, kBound);
    EXPECT_LT(toStderr, kBound);
    EXPECT_LT(formatted, formatter + kBound);
    EXPECT_EQ(standardError.Finish().size(), 3u);
}

bool Exists(const std::string& file)
{
    struct stat found;
    return ::stat(file.c_str(), &found) == 0;
}

// Every minimum against levels on both sides of it, enumerators or not,
// through both entry points. "Off" sits amid the others, so that setting a
// level after it writes again; each minimum writes to a file of its own,
// which a minimum that drops everything never creates.
TEST_F(LocalLogLevelTest, RecordsBelowTheMinimumReachNeitherStandardErrorNorTheFile)
{
    struct Minimum {
        const char* name;
        bool set;  // false: the default, nothing set yet
        bool off;
        int level;
    };
    const Minimum minimums[] = {
        {"default", false, false, INT_MIN},
        {"INT_MIN", true, false, INT_MIN},
        {"DEBUG", true, false, ZLOG_LEVEL_DEBUG},
        {"33", true, false, 33},
        {"-5", true, false, -5},
        {"off", true, true, 0},
        {"WARN", true, false, ZLOG_LEVEL_WARN},
        {"FATAL", true, false, ZLOG_LEVEL_FATAL},
        {"INT_MAX", true, false, INT_MAX},
        {"off again", true, true, 0},
        {"0", true, false, 0},
    };
    const int levels[] = {INT_MIN, -6,     -5, -4, 0,  19, ZLOG_LEVEL_DEBUG,
                          32,      33,     34, 79, 80, 81, ZLOG_LEVEL_FATAL,
                          121,     INT_MAX};
    std::vector<std::string> expectedOnStandardError;
    std::vector<std::vector<std::string>> expectedInFile;
    std::vector<std::string> files;
    CapturedStandardError standardError(m_directory.File("stderr.txt"));
    for (const Minimum& minimum : minimums) {
        if (minimum.off) {
            Static_SetLocalLogOff();
        } else if (minimum.set) {
            Static_SetLocalLogLevel(static_cast<log_level>(minimum.level));
        }
        files.push_back(m_directory.File(std::string(minimum.name) + ".log"));
        expectedInFile.emplace_back();
        for (const int level : levels) {
            const bool written = !minimum.off && level >= minimum.level;
            const std::string message =
                std::string(minimum.name) + " level " + std::to_string(level);
            EXPECT_EQ(Static_LocalLogWritesLevel(static_cast<log_level>(level)), written)
                << message;
            ToStderr(level, "%s", message.c_str());
            ToFile(files.back(), level, "mod", "fn", "%s", message.c_str());
            if (written) {
                expectedOnStandardError.push_back(message);
                expectedInFile.back().push_back(message);
            }
        }
    }
    EXPECT_EQ(Messages(standardError.Finish()), expectedOnStandardError);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(Exists(files[i]), !expectedInFile[i].empty()) << files[i];
        EXPECT_EQ(Messages(Lines(files[i])), expectedInFile[i]) << files[i];
    }
}

// A dropped record is not formatted: its %n stays unwritten, where a record
// that is written sets it.
TEST_F(LocalLogLevelTest, ADroppedRecordsArgumentsAreNotRead)
{
    const std::string file = m_directory.File("host.log");
    CapturedStandardError standardError(m_directory.File("stderr.txt"));
    Static_SetLocalLogLevel(ZLOG_LEVEL_WARN);
    int toStandardError = -1;
    int toFile = -1;
    ToStderr(ZLOG_LEVEL_INFO, "dropped%n", &toStandardError);
    ToFile(file, ZLOG_LEVEL_INFO, "m", "f", "dropped%n", &toFile);
    EXPECT_EQ(toStandardError, -1);
    EXPECT_EQ(toFile, -1);
    ToStderr(ZLOG_LEVEL_WARN, "written%n", &toStandardError);
    ToFile(file, ZLOG_LEVEL_WARN, "m", "f", "written%n", &toFile);
    EXPECT_EQ(toStandardError, 7);
    EXPECT_EQ(toFile, 7);
    EXPECT_EQ(Messages(standardError.Finish()), std::vector<std::string>{"written"});
    EXPECT_EQ(Messages(Lines(file)), std::vector<std::string>{"written"});
}

// Through the shipped library and a real server: the local log's level
// leaves the servers' levels alone, in both directions.
TEST_F(LocalLogLevelTest, TheServersStillGetWhatTheLocalLogDrops)
{
    LoopbackServer everything;
    LoopbackServer warnings;
    const std::string file = m_directory.File("host.log");
    CapturedStandardError standardError(m_directory.File("stderr.txt"));
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(everything.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.AddHTTPServerAddress(warnings.BaseUrl(), ZLOG_LEVEL_WARN);
    Static_SetLocalLogLevel(ZLOG_LEVEL_ERROR);
    const log_level levels[] = {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO,  ZLOG_LEVEL_NOTICE,
                                ZLOG_LEVEL_WARN,  ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL};
    std::vector<std::string> sent;
    for (const log_level level : levels) {
        log.WriteLog(level, "m", "f", "stderr %d", static_cast<int>(level));
        log.WriteLogWithFileName(file.c_str(), level, "m", "f", "file %d", static_cast<int>(level));
        sent.push_back("stderr " + std::to_string(level));
        sent.push_back("file " + std::to_string(level));
    }
    Static_SetLocalLogOff();
    log.WriteLog(ZLOG_LEVEL_FATAL, "m", "f", "off");
    log.WriteLogWithFileName(file.c_str(), ZLOG_LEVEL_FATAL, "m", "f", "off, file");
    sent.push_back("off");
    sent.push_back("off, file");

    ASSERT_TRUE(WaitForContents(everything, sent.size()));
    EXPECT_EQ(Contents(everything), sent);
    ASSERT_TRUE(WaitForContents(warnings, 8));
    EXPECT_EQ(Contents(warnings), (std::vector<std::string>(sent.begin() + 6, sent.end())));
    EXPECT_EQ(Messages(standardError.Finish()),
              (std::vector<std::string>{"stderr 100", "stderr 120"}));
    EXPECT_EQ(Messages(Lines(file)), (std::vector<std::string>{"file 100", "file 120"}));
}

}  // namespace
