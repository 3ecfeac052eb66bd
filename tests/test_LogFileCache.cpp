// SPDX-License-Identifier: MIT
// The local log's files, kept open between calls, through the real library:
// rotation by rename, removal, replacement and truncation, followed within
// the interval between looks at a name; a host's descriptors at the numbers
// of kept files; many file names with a bounded number open; concurrent
// writers across rotations; fork; unload; and threads still writing while
// the process exits.
#include "LogFileCache.h"
#include "Tamsu_Util.h"

#include "support/HostProgram.h"
#include "support/Sanitizers.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <fstream>
#include <future>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using WriteToFile = decltype(&Static_WriteLogWithFileName_witharg);

void ToFileThrough(WriteToFile write, const std::string& file, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    write(file.c_str(), ZLOG_LEVEL_INFO, "m", "f", format, args);
    va_end(args);
}

#define TO_FILE(file, ...) ToFileThrough(&Static_WriteLogWithFileName_witharg, file, __VA_ARGS__)

const std::regex kLine(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] INFO m f: (.*))");

// The message of every line; a line not of the local log's form fails the test.
std::vector<std::string> MessagesIn(std::istream& in, const std::string& file)
{
    std::vector<std::string> messages;
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_match(line, match, kLine)) << file << ": " << line;
        messages.push_back(match.size() == 2 ? match[1].str() : line);
    }
    return messages;
}

std::vector<std::string> Messages(const std::string& file)
{
    std::ifstream in(file);
    return MessagesIn(in, file);
}

// What an open file holds, also once it has no name left.
std::vector<std::string> MessagesThrough(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t got;
         (got = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    std::istringstream in(text);
    return MessagesIn(in, "descriptor " + std::to_string(fd));
}

// Longer than the interval between looks at a name, by far.
constexpr auto kPastTheInterval = 500ms;

// The lines of a name that was rotated: those in the file rotated, then those
// of the file now at the name (after what it held before the local log wrote
// to it). Every line written is in exactly one of them, in order, and the
// lines written after a wait past the interval are in the file now at the name.
::testing::AssertionResult FollowedInOrder(const std::vector<std::string>& rotated,
                                           const std::vector<std::string>& current,
                                           const std::vector<std::string>& heldBefore,
                                           const std::vector<std::string>& written,
                                           std::size_t afterTheWait)
{
    if (current.size() < heldBefore.size() ||
        !std::equal(heldBefore.begin(), heldBefore.end(), current.begin())) {
        return ::testing::AssertionFailure() << "the new file lost what it held";
    }
    std::vector<std::string> both = rotated;
    both.insert(both.end(), current.begin() + static_cast<long>(heldBefore.size()), current.end());
    if (both != written) {
        return ::testing::AssertionFailure() << "rotated " << ::testing::PrintToString(rotated)
                                             << ", current " << ::testing::PrintToString(current);
    }
    if (rotated.size() > afterTheWait) {
        return ::testing::AssertionFailure() << "a line after the wait went to the file rotated: "
                                             << ::testing::PrintToString(rotated);
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> Numbered(int first, int last)
{
    std::vector<std::string> messages;
    for (int i = first; i <= last; ++i) {
        messages.push_back("line " + std::to_string(i));
    }
    return messages;
}

std::vector<std::string> OpenFiles()
{
    std::vector<std::string> targets;
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        if (length > 0) {
            targets.emplace_back(target, static_cast<std::size_t>(length));
        }
    }
    if (dir != nullptr) {
        ::closedir(dir);
    }
    return targets;
}

bool IsOpen(const std::string& file)
{
    for (const std::string& target : OpenFiles()) {
        if (target == file) {
            return true;
        }
    }
    return false;
}

// Waits for a child with a generous deadline; one that hangs is killed.
::testing::AssertionResult ExitsWithZero(pid_t child)
{
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return ::testing::AssertionFailure() << "child " << child << " hung";
        }
        std::this_thread::sleep_for(1ms);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return ::testing::AssertionFailure() << "child ended with status " << status;
    }
    return ::testing::AssertionSuccess();
}

// What a thread allocates while it lives is not reported as leaked.
#if defined(__SANITIZE_ADDRESS__)
using LeftByDesign = __lsan::ScopedDisabler;

// Set by a test after which the leak check at exit cannot be trusted: its
// scan of the threads' storage may touch the block of a library unloaded
// while it was in use, and the checker itself then dies of SIGSEGV now and
// then. Each test runs in a process of its own, so only that test loses it.
std::atomic<bool> g_noLeakCheckAtExit{false};

void NoLeakCheckAtExit() { g_noLeakCheckAtExit.store(true); }
#else
void NoLeakCheckAtExit() {}

struct LeftByDesign {
    LeftByDesign() {}  // user-provided: a scope object, not an unused variable
};
#endif

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

class LogFileCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char path[] = "/tmp/tamsu_log_files_XXXXXX";
        ASSERT_NE(::mkdtemp(path), nullptr);
        m_directory = path;
        m_file = m_directory + "/host.log";
    }
    void TearDown() override { ::nftw(m_directory.c_str(), &RemoveOne, 8, FTW_DEPTH | FTW_PHYS); }
    std::string m_directory;
    std::string m_file;
};

// What a rotator does to a file, or to what leads to it: paths are under the
// test's directory.
struct Rotation {
    const char* name;
    const char* written;  // the name the lines go to
    void (*prepare)(const std::string& directory);
    void (*rotate)(const std::string& directory);
    bool inPlace;  // the file stays at the name, emptied: it gets every later line
    std::vector<std::string> heldBefore;  // what the file now at the name held before
    // Files whose lines are known whatever the interval: a copy made by the
    // rotator.
    std::vector<std::pair<std::string, std::vector<std::string>>> alsoExpected;
};

void PrintTo(const Rotation& rotation, std::ostream* out) { *out << rotation.name; }

void MakeLogs(const std::string& directory) { ::mkdir((directory + "/logs").c_str(), 0755); }

void Rename(const std::string& directory, const char* from, const char* to)
{
    ASSERT_EQ(::rename((directory + from).c_str(), (directory + to).c_str()), 0);
}

// Points a symbolic link elsewhere at once, as ln -sfn would.
void PointLink(const std::string& directory, const char* link, const char* target)
{
    const std::string made = directory + link + ".new";
    ASSERT_EQ(::symlink(target, made.c_str()), 0);
    ASSERT_EQ(::rename(made.c_str(), (directory + link).c_str()), 0);
}

const Rotation kEveryRotation[] = {
    {"RenamedAway",
     "/logs/host.log",
     MakeLogs,
     [](const std::string& d) { Rename(d, "/logs/host.log", "/logs/host.log.1"); },
     false,
     {},
     {}},
    {"RenamedAwayAndCreatedAnew",
     "/logs/host.log",
     MakeLogs,
     [](const std::string& d) {
         Rename(d, "/logs/host.log", "/logs/host.log.1");
         std::ofstream{d + "/logs/host.log"};
     },
     false,
     {},
     {}},
    {"Removed",
     "/logs/host.log",
     MakeLogs,
     [](const std::string& d) { ASSERT_EQ(::unlink((d + "/logs/host.log").c_str()), 0); },
     false,
     {},
     {}},
    {"TruncatedInPlace",
     "/logs/host.log",
     MakeLogs,
     [](const std::string& d) { ASSERT_EQ(::truncate((d + "/logs/host.log").c_str(), 0), 0); },
     true,
     {},
     {}},
    {"CopiedThenTruncated",
     "/logs/host.log",
     MakeLogs,
     [](const std::string& d) {
         std::ofstream(d + "/logs/host.log.1") << std::ifstream(d + "/logs/host.log").rdbuf();
         ASSERT_EQ(::truncate((d + "/logs/host.log").c_str(), 0), 0);
     },
     true,
     {},
     {{"/logs/host.log.1", Numbered(1, 3)}}},
    {"ReplacedByAnotherFile",
     "/logs/host.log",
     MakeLogs,
     [](const std::string& d) {
         TO_FILE(d + "/logs/host.log.new", "line 0");
         Rename(d, "/logs/host.log.new", "/logs/host.log");
     },
     false,
     {"line 0"},
     {}},
    {"DirectoryRenamedAndMadeAgain",
     "/logs/host.log",
     MakeLogs,
     [](const std::string& d) {
         Rename(d, "/logs", "/logs.1");
         MakeLogs(d);
     },
     false,
     {},
     {}},
    {"LinkOnThePathPointedElsewhere",
     "/current/host.log",
     [](const std::string& d) {
         MakeLogs(d);
         ::mkdir((d + "/logs2").c_str(), 0755);
         PointLink(d, "/current", "logs");
     },
     [](const std::string& d) { PointLink(d, "/current", "logs2"); },
     false,
     {},
     {}},
    {"FileThatIsALinkPointedElsewhere",
     "/logs/host.log",
     [](const std::string& d) {
         MakeLogs(d);
         PointLink(d, "/logs/host.log", "a.log");
     },
     [](const std::string& d) { PointLink(d, "/logs/host.log", "b.log"); },
     false,
     {},
     {}},
};

class LogFileRotation : public LogFileCacheTest, public ::testing::WithParamInterface<Rotation> {};

// Three lines before the rotation; three right after it, which may still go
// to the file rotated; three after a wait past the interval, which go to the
// file now at the name. The file rotated is read through a descriptor of the
// test's own, which still leads to it once it has no name.
TEST_P(LogFileRotation, LinesFollowTheNameWithinTheInterval)
{
    const Rotation& rotation = GetParam();
    rotation.prepare(m_directory);
    const std::string written = m_directory + rotation.written;
    for (int i = 1; i <= 3; ++i) {
        TO_FILE(written, "line %d", i);
    }
    const int rotated = ::open(written.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(rotated, 0);
    rotation.rotate(m_directory);
    for (int i = 4; i <= 6; ++i) {
        TO_FILE(written, "line %d", i);
    }
    std::this_thread::sleep_for(kPastTheInterval);
    for (int i = 7; i <= 9; ++i) {
        TO_FILE(written, "line %d", i);
    }
    if (rotation.inPlace) {
        EXPECT_EQ(Messages(written), Numbered(4, 9));
    } else {
        EXPECT_TRUE(FollowedInOrder(MessagesThrough(rotated), Messages(written),
                                    rotation.heldBefore, Numbered(1, 9), 6));
    }
    for (const auto& file : rotation.alsoExpected) {
        EXPECT_EQ(Messages(m_directory + file.first), file.second) << file.first;
    }
    ::close(rotated);
}

INSTANTIATE_TEST_SUITE_P(Rotations, LogFileRotation, ::testing::ValuesIn(kEveryRotation),
                         [](const ::testing::TestParamInfo<Rotation>& rotationInfo) {
                             return std::string(rotationInfo.param.name);
                         });

// A relative name follows the working directory, as a rotation.
TEST_F(LogFileCacheTest, RelativeNameFollowsTheWorkingDirectory)
{
    char previous[4096];
    ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
    for (const char* sub : {"/a", "/b"}) {
        ::mkdir((m_directory + sub).c_str(), 0755);
    }
    ASSERT_EQ(::chdir((m_directory + "/a").c_str()), 0);
    for (int i = 1; i <= 3; ++i) {
        TO_FILE("host.log", "line %d", i);
    }
    ASSERT_EQ(::chdir((m_directory + "/b").c_str()), 0);
    for (int i = 4; i <= 6; ++i) {
        TO_FILE("host.log", "line %d", i);
    }
    std::this_thread::sleep_for(kPastTheInterval);
    for (int i = 7; i <= 9; ++i) {
        TO_FILE("host.log", "line %d", i);
    }
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_TRUE(FollowedInOrder(Messages(m_directory + "/a/host.log"),
                                Messages(m_directory + "/b/host.log"), {}, Numbered(1, 9), 6));
}

// A child may close every descriptor it inherited, as daemons do: the cache
// must hold none of them, or a later line could go to whatever the child
// opens under the same number.
TEST_F(LogFileCacheTest, AForkedChildStartsWithNoneOfTheParentsFilesOpen)
{
    for (int i = 1; i <= 3; ++i) {
        TO_FILE(m_file, "line %d", i);
    }
    ASSERT_TRUE(IsOpen(m_file));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool inherited = IsOpen(m_file);
        TO_FILE(m_file, "line %d", 4);
        ::_exit(!inherited && IsOpen(m_file) ? 0 : 1);
    }
    EXPECT_TRUE(ExitsWithZero(child));
    EXPECT_TRUE(IsOpen(m_file));
    TO_FILE(m_file, "line %d", 5);
    EXPECT_EQ(Messages(m_file), Numbered(1, 5));
}

// The number of the descriptor that leads to file, or -1.
int DescriptorOf(const std::string& file)
{
    for (int fd = 0; fd < 1024; ++fd) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == file) {
            return fd;
        }
    }
    return -1;
}

std::string TargetOf(int fd)
{
    char target[256];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// Puts fd at the number target, close-on-exec, and closes fd.
bool MoveTo(int fd, int target)
{
    if (fd == target) {
        return true;
    }
    const bool moved = ::dup3(fd, target, O_CLOEXEC) == target;
    ::close(fd);
    return moved;
}

// What the host of the next test does in a child of the test, by steps: it
// logs to two files, closes every descriptor from 3 up, as daemons do, puts
// a blocking eventfd with a count and an epoll with a registration of its
// own at the numbers the two files had, and logs to both again. Its exit
// status is the first step that failed, 0 when all went well.
enum HostStep : int {
    kLogged = 0,
    kNoKeptFiles = 10,
    kNoObjects,
    kNotPlaced,
    kEventfdTouched,
    kEpollTouched,
};

int HostThatReusesTheNumbers(const std::string& first, const std::string& second)
{
    TO_FILE(first, "before");
    TO_FILE(second, "before");
    const int counterAt = DescriptorOf(first);
    const int epollAt = DescriptorOf(second);
    if (counterAt < 0 || epollAt < 0 || counterAt >= 100 || epollAt >= 100) {
        return kNoKeptFiles;
    }
    ::syscall(__NR_close_range, 3U, ~0U, 0U);
    // Made out of the way of both numbers first, then moved there.
    const int counter = ::fcntl(::eventfd(7, EFD_CLOEXEC), F_DUPFD_CLOEXEC, 100);
    int ends[2] = {-1, -1};
    const bool piped = ::pipe2(ends, O_CLOEXEC) == 0;
    const int readEnd = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 110);
    const int writeEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 110);
    const int epoll = ::fcntl(::epoll_create1(EPOLL_CLOEXEC), F_DUPFD_CLOEXEC, 120);
    struct epoll_event registration {};
    registration.events = EPOLLIN;
    registration.data.u64 = 42;
    if (counter < 0 || !piped || readEnd < 0 || writeEnd < 0 || epoll < 0 ||
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, readEnd, &registration) != 0) {
        return kNoObjects;
    }
    for (int fd = 3; fd < 100; ++fd) {
        ::close(fd);  // what eventfd(), pipe2() and epoll_create1() took first
    }
    if (!MoveTo(counter, counterAt) || !MoveTo(epoll, epollAt)) {
        return kNotPlaced;
    }
    TO_FILE(first, "after");
    TO_FILE(second, "after");
    // The count is still there: polled, never read while blocking.
    pollfd readable{counterAt, POLLIN, 0};
    uint64_t count = 0;
    if (TargetOf(counterAt) != "anon_inode:[eventfd]" || ::poll(&readable, 1, 0) != 1 ||
        ::read(counterAt, &count, sizeof count) != sizeof count || count != 7) {
        return kEventfdTouched;
    }
    // Still an epoll with its registration, which still reports.
    struct epoll_event reported {};
    if (TargetOf(epollAt) != "anon_inode:[eventpoll]" ||
        ::epoll_ctl(epollAt, EPOLL_CTL_MOD, readEnd, &registration) != 0 ||
        ::write(writeEnd, "x", 1) != 1 || ::epoll_wait(epollAt, &reported, 1, 0) != 1 ||
        reported.data.u64 != 42) {
        return kEpollTouched;
    }
    return kLogged;
}

// Anonymous-inode descriptors all share one device and inode: none of them
// may pass for a kept file. The host's are neither read nor closed, the calls
// return (a blocking eventfd read would hang), and the lines reach their files.
TEST_F(LogFileCacheTest, AHostsEventfdAndEpollAtTheNumbersOfKeptFilesAreLeftAlone)
{
    const std::string second = m_directory + "/second.log";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::_exit(HostThatReusesTheNumbers(m_file, second));
    }
    EXPECT_TRUE(ExitsWithZero(child));
    const std::vector<std::string> expected{"before", "after"};
    EXPECT_EQ(Messages(m_file), expected);
    EXPECT_EQ(Messages(second), expected);
}

TEST_F(LogFileCacheTest, ManyFileNamesEachGetTheirLinesWithABoundedNumberOpen)
{
    constexpr int kFiles = 3 * tamsu_util::LogFileCache::kOpenFiles + 5;
    const std::size_t before = OpenFiles().size();
    std::size_t most = before;
    long watches = 0;
    for (int round = 0; round < 4; ++round) {
        for (int file = 0; file < kFiles; ++file) {
            TO_FILE(m_directory + "/" + std::to_string(file) + ".log", "file %d round %d", file,
                    round);
            const std::vector<std::string> open = OpenFiles();
            most = std::max(most, open.size());
            watches += std::count(open.begin(), open.end(), "anon_inode:inotify");
        }
    }
    // The files kept, and nothing that watches their names.
    EXPECT_LE(most, before + tamsu_util::LogFileCache::kOpenFiles);
    EXPECT_EQ(watches, 0);
    for (int file = 0; file < kFiles; ++file) {
        std::vector<std::string> expected;
        for (int round = 0; round < 4; ++round) {
            expected.push_back("file " + std::to_string(file) + " round " + std::to_string(round));
        }
        EXPECT_EQ(Messages(m_directory + "/" + std::to_string(file) + ".log"), expected);
    }
}

// Writers keep logging while the file is renamed again and again, each time
// once the local log has opened the file anew at the name.
TEST_F(LogFileCacheTest, ConcurrentWritersAcrossRotationsLoseNoLineAndSplitNone)
{
    constexpr int kThreads = 4;
    constexpr int kRotations = 5;
    const std::string filler(200, 'f');
    std::atomic<bool> stop{false};
    std::vector<int> written(kThreads, 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                TO_FILE(m_file, "t%d i%d %s", t, i, filler.c_str());
                written[static_cast<std::size_t>(t)] = i + 1;
                std::this_thread::sleep_for(50us);
            }
        });
    }
    int rotated = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (rotated < kRotations && std::chrono::steady_clock::now() < deadline) {
        if (::rename(m_file.c_str(), (m_file + "." + std::to_string(rotated + 1)).c_str()) == 0) {
            ++rotated;
        }
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    for (auto& writer : writers) {
        writer.join();
    }
    std::multiset<std::string> seen;
    for (int n = 0; n <= rotated; ++n) {
        for (const std::string& message :
             Messages(n == 0 ? m_file : m_file + "." + std::to_string(n))) {
            seen.insert(message);
        }
    }
    std::multiset<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < written[static_cast<std::size_t>(t)]; ++i) {
            expected.insert("t" + std::to_string(t) + " i" + std::to_string(i) + " " + filler);
        }
    }
    EXPECT_EQ(rotated, kRotations);
    EXPECT_TRUE(seen == expected) << seen.size() << " lines of " << expected.size();
}

// The cache's lock is taken and released across fork() by its handlers, so a
// child never starts with it held by a thread it does not have.
TEST_F(LogFileCacheTest, ChildrenForkedWhileOtherThreadsWriteFilesLogAndExit)
{
    if (kAddressSanitizer) {
        GTEST_SKIP() << kAsanForkReason;
    }
    constexpr int kChildren = 20;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&, t] {
            // More names than slots: every call changes the table.
            for (int i = 0; !stop; ++i) {
                TO_FILE(m_directory + "/w" + std::to_string((i * 2 + t) % 40), "busy %d", i);
            }
        });
    }
    const std::string children = m_directory + "/children.log";
    for (int k = 0; k < kChildren; ++k) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            TO_FILE(children, "child %d", k);
            ::_exit(0);
        }
        EXPECT_TRUE(ExitsWithZero(child));
    }
    stop = true;
    for (auto& writer : writers) {
        writer.join();
    }
    std::vector<std::string> expected;
    for (int k = 0; k < kChildren; ++k) {
        expected.push_back("child " + std::to_string(k));
    }
    EXPECT_EQ(Messages(children), expected);
}

bool IsMapped(const std::string& file)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.size() >= file.size() &&
            line.compare(line.size() - file.size(), file.size(), file) == 0) {
            return true;
        }
    }
    return false;
}

// Another thread that logged through the library ends after it was
// unloaded: nothing of the library is left to run at its end (its line
// buffer is left to it, by design, which the leak checker is told).
TEST_F(LogFileCacheTest, FilesAreClosedWhenTheLibraryIsUnloadedWhileAThreadThatLoggedLives)
{
    // A copy, so that this one is loaded apart from the one linked in.
    const std::string copy = m_directory + "/libcopy.so";
    std::ofstream(copy, std::ios::binary)
        << std::ifstream(TAMSU_UTIL_LIBRARY, std::ios::binary).rdbuf();
    void* const library = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    // The entry point's name as the linker knows it, from the one linked in.
    Dl_info linked{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&Static_WriteLogWithFileName_witharg), &linked), 0);
    ASSERT_NE(linked.dli_sname, nullptr);
    const auto write = reinterpret_cast<WriteToFile>(::dlsym(library, linked.dli_sname));
    ASSERT_NE(write, nullptr);
    ASSERT_NE(write, &Static_WriteLogWithFileName_witharg);
    NoLeakCheckAtExit();
    ToFileThrough(write, m_file, "line %d", 1);
    std::promise<void> logged;
    std::promise<void> unloaded;
    std::thread other([&] {
        {
            const LeftByDesign left;
            ToFileThrough(write, m_file, "line %d", 2);
        }
        logged.set_value();
        unloaded.get_future().wait();
    });
    logged.get_future().wait();
    EXPECT_TRUE(IsOpen(m_file));
    ASSERT_EQ(::dlclose(library), 0);
    EXPECT_FALSE(IsMapped(copy));
    EXPECT_FALSE(IsOpen(m_file));
    unloaded.set_value();
    other.join();
    EXPECT_EQ(Messages(m_file), Numbered(1, 2));
}

// At exit the files are closed while other threads may still log: those
// calls open the file per call, and the process ends normally.
TEST_F(LogFileCacheTest, ThreadsStillWritingWhileTheProcessExitsLetItExitNormally)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int t = 0; t < 3; ++t) {
            std::thread([file = m_file + std::to_string(t)] {
                for (int i = 0;; ++i) {
                    TO_FILE(file, "line %d", i);
                }
            }).detach();
        }
        std::this_thread::sleep_for(20ms);
        std::exit(0);
    }
    EXPECT_TRUE(ExitsWithZero(child));
    for (int t = 0; t < 3; ++t) {
        // Not read line by line: a write cut short by the end of the
        // process may leave the last line partial.
        struct stat written {};
        EXPECT_EQ(::stat((m_file + std::to_string(t)).c_str(), &written), 0);
        EXPECT_GT(written.st_size, 0);
    }
}

// Where the host's own system-call filter refuses statx, from its first line
// on or after it, the check of the kept descriptor asks fstat instead: the
// file is opened once and every line lands in it.
struct StatxRefusal {
    const char* errnoName;
    const char* when;

    friend void PrintTo(const StatxRefusal& refusal, std::ostream* out)
    {
        *out << refusal.errnoName << " " << refusal.when;
    }
};

class LogFileStatxRefused : public LogFileCacheTest,
                            public ::testing::WithParamInterface<StatxRefusal> {};

TEST_P(LogFileStatxRefused, TheFileIsOpenedOnceAndTakesEveryLine)
{
    const StatxRefusal& refusal = GetParam();
    HostProgram host(TAMSU_STATX_REFUSED_HOST, {m_file, refusal.errnoName, refusal.when});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForExit()) << host.Output();
    const std::string output = host.Output();
    if (!ValueOf(output, "skip").empty()) {
        GTEST_SKIP() << ValueOf(output, "skip");
    }
    ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
    EXPECT_EQ(ValueOf(output, "statx_refused"), "1") << output;
    EXPECT_EQ(ValueOf(output, "opens"), "1") << output;
    std::vector<std::string> expected;
    for (int number = 1; number <= 40; ++number) {
        expected.push_back("line " + std::to_string(number));
    }
    EXPECT_EQ(Messages(m_file), expected);
}

INSTANTIATE_TEST_SUITE_P(Refusals, LogFileStatxRefused,
                         ::testing::Values(StatxRefusal{"EPERM", "before"},
                                           StatxRefusal{"EPERM", "after"},
                                           StatxRefusal{"ENOSYS", "before"},
                                           StatxRefusal{"ENOSYS", "after"}),
                         [](const ::testing::TestParamInfo<StatxRefusal>& param) {
                             return std::string(param.param.errnoName) + "_" + param.param.when;
                         });

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's documented hook, asked at exit.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off()
{
    return g_noLeakCheckAtExit.load() ? 1 : 0;
}
#endif
