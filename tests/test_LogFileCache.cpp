// SPDX-License-Identifier: MIT
// The local log's files, kept open between calls, through the real library:
// rotation by rename, removal, replacement and truncation; many file names
// with a bounded number open; concurrent writers across rotations; fork;
// unload; and threads still writing while the process exits.
#include "LogFileCache.h"
#include "Tamsu_Util.h"

#include "support/Sanitizers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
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
std::vector<std::string> Messages(const std::string& file)
{
    std::ifstream in(file);
    std::vector<std::string> messages;
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_match(line, match, kLine)) << file << ": " << line;
        messages.push_back(match.size() == 2 ? match[1].str() : line);
    }
    return messages;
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
    const char* written;  // the name the six lines go to
    void (*prepare)(const std::string& directory);
    void (*rotate)(const std::string& directory);
    // After lines 1 to 3, the rotation, lines 4 to 6: the lines in each file.
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;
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
     {{"/logs/host.log", Numbered(4, 6)}, {"/logs/host.log.1", Numbered(1, 3)}}},
    {"RenamedAwayAndCreatedAnew",
     "/logs/host.log",
     MakeLogs,
     [](const std::string& d) {
         Rename(d, "/logs/host.log", "/logs/host.log.1");
         std::ofstream{d + "/logs/host.log"};
     },
     {{"/logs/host.log", Numbered(4, 6)}, {"/logs/host.log.1", Numbered(1, 3)}}},
    {"Removed",
     "/logs/host.log",
     MakeLogs,
     [](const std::string& d) { ASSERT_EQ(::unlink((d + "/logs/host.log").c_str()), 0); },
     {{"/logs/host.log", Numbered(4, 6)}}},
    {"TruncatedInPlace",
     "/logs/host.log",
     MakeLogs,
     [](const std::string& d) { ASSERT_EQ(::truncate((d + "/logs/host.log").c_str(), 0), 0); },
     {{"/logs/host.log", Numbered(4, 6)}}},
    {"CopiedThenTruncated",
     "/logs/host.log",
     MakeLogs,
     [](const std::string& d) {
         std::ofstream(d + "/logs/host.log.1") << std::ifstream(d + "/logs/host.log").rdbuf();
         ASSERT_EQ(::truncate((d + "/logs/host.log").c_str(), 0), 0);
     },
     {{"/logs/host.log", Numbered(4, 6)}, {"/logs/host.log.1", Numbered(1, 3)}}},
    {"ReplacedByAnotherFile",
     "/logs/host.log",
     MakeLogs,
     [](const std::string& d) {
         TO_FILE(d + "/logs/host.log.new", "line 0");
         Rename(d, "/logs/host.log.new", "/logs/host.log");
     },
     {{"/logs/host.log", {"line 0", "line 4", "line 5", "line 6"}}}},
    {"DirectoryRenamedAndMadeAgain",
     "/logs/host.log",
     MakeLogs,
     [](const std::string& d) {
         Rename(d, "/logs", "/logs.1");
         MakeLogs(d);
     },
     {{"/logs/host.log", Numbered(4, 6)}, {"/logs.1/host.log", Numbered(1, 3)}}},
    {"LinkOnThePathPointedElsewhere",
     "/current/host.log",
     [](const std::string& d) {
         MakeLogs(d);
         ::mkdir((d + "/logs2").c_str(), 0755);
         PointLink(d, "/current", "logs");
     },
     [](const std::string& d) { PointLink(d, "/current", "logs2"); },
     {{"/logs/host.log", Numbered(1, 3)}, {"/logs2/host.log", Numbered(4, 6)}}},
    {"FileThatIsALinkPointedElsewhere",
     "/logs/host.log",
     [](const std::string& d) {
         MakeLogs(d);
         PointLink(d, "/logs/host.log", "a.log");
     },
     [](const std::string& d) { PointLink(d, "/logs/host.log", "b.log"); },
     {{"/logs/a.log", Numbered(1, 3)}, {"/logs/b.log", Numbered(4, 6)}}},
};

class LogFileRotation : public LogFileCacheTest, public ::testing::WithParamInterface<Rotation> {};

// Three lines before the rotation, so that the file is watched by then where
// it can be; three after, the first of them to a file opened anew.
TEST_P(LogFileRotation, NextLineGoesToTheFileNowAtTheName)
{
    const Rotation& rotation = GetParam();
    rotation.prepare(m_directory);
    const std::string written = m_directory + rotation.written;
    for (int i = 1; i <= 3; ++i) {
        TO_FILE(written, "line %d", i);
    }
    rotation.rotate(m_directory);
    for (int i = 4; i <= 6; ++i) {
        TO_FILE(written, "line %d", i);
    }
    for (const auto& file : rotation.expected) {
        EXPECT_EQ(Messages(m_directory + file.first), file.second) << file.first;
    }
}

INSTANTIATE_TEST_SUITE_P(Rotations, LogFileRotation, ::testing::ValuesIn(kEveryRotation),
                         [](const ::testing::TestParamInfo<Rotation>& rotationInfo) {
                             return std::string(rotationInfo.param.name);
                         });

// A relative name follows the working directory, as it did when every call
// opened it.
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
    ASSERT_EQ(::chdir(previous), 0);
    EXPECT_EQ(Messages(m_directory + "/a/host.log"), Numbered(1, 3));
    EXPECT_EQ(Messages(m_directory + "/b/host.log"), Numbered(4, 6));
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

// A host that closes the watch's descriptor and opens a pipe of its own at
// the same number keeps what is in its pipe; files are still followed.
TEST_F(LogFileCacheTest, AWatchDescriptorTheHostReusedIsNeverRead)
{
    for (int i = 1; i <= 3; ++i) {
        TO_FILE(m_file, "line %d", i);  // watched from the second on
    }
    int watch = -1;
    for (int fd = 0; fd < 1024 && watch < 0; ++fd) {
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target) == "anon_inode:inotify") {
            watch = fd;
        }
    }
    ASSERT_GE(watch, 0);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::dup2(ends[0], watch), watch);
    ASSERT_EQ(::write(ends[1], "host data", 9), 9);
    ASSERT_EQ(::rename(m_file.c_str(), (m_file + ".1").c_str()), 0);
    for (int i = 4; i <= 6; ++i) {
        TO_FILE(m_file, "line %d", i);
    }
    char kept[16] = {};
    EXPECT_EQ(::read(watch, kept, sizeof kept), 9);
    EXPECT_EQ(std::string(kept), "host data");
    EXPECT_EQ(Messages(m_file), Numbered(4, 6));
    EXPECT_EQ(Messages(m_file + ".1"), Numbered(1, 3));
    for (const int fd : {ends[0], ends[1], watch}) {
        ::close(fd);
    }
}

// The parent's reports of changes are its own: a child that keeps logging to
// the same file must not read them away.
TEST_F(LogFileCacheTest, AChildLoggingToTheSameFileLeavesTheParentItsReports)
{
    for (int i = 1; i <= 3; ++i) {
        TO_FILE(m_file, "parent %d", i);  // watched from the second on
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto end = std::chrono::steady_clock::now() + 300ms;
        while (std::chrono::steady_clock::now() < end) {
            TO_FILE(m_file, "child");
        }
        ::_exit(0);
    }
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::rename(m_file.c_str(), (m_file + ".1").c_str()), 0);
    TO_FILE(m_file, "parent after");
    EXPECT_TRUE(ExitsWithZero(child));
    const std::vector<std::string> lines = Messages(m_file);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "parent after"), lines.end());
}

TEST_F(LogFileCacheTest, ManyFileNamesEachGetTheirLinesWithABoundedNumberOpen)
{
    constexpr int kFiles = 3 * tamsu_util::LogFileCache::kOpenFiles + 5;
    const std::size_t before = OpenFiles().size();
    std::size_t most = before;
    for (int round = 0; round < 4; ++round) {
        for (int file = 0; file < kFiles; ++file) {
            TO_FILE(m_directory + "/" + std::to_string(file) + ".log", "file %d round %d", file,
                    round);
            most = std::max(most, OpenFiles().size());
        }
    }
    // The files kept, and the one descriptor that watches their names.
    EXPECT_LE(most, before + tamsu_util::LogFileCache::kOpenFiles + 1);
    for (int file = 0; file < kFiles; ++file) {
        std::vector<std::string> expected;
        for (int round = 0; round < 4; ++round) {
            expected.push_back("file " + std::to_string(file) + " round " + std::to_string(round));
        }
        EXPECT_EQ(Messages(m_directory + "/" + std::to_string(file) + ".log"), expected);
    }
}

TEST_F(LogFileCacheTest, ConcurrentWritersAcrossRotationsLoseNoLineAndSplitNone)
{
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    constexpr int kRotations = 20;
    const std::string filler(200, 'f');
    std::atomic<int> writing{kThreads};
    std::atomic<int> rotations{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // Halfway, until the first rotation: on a slow machine the
                // writers could otherwise be done before it.
                if (i == kLines / 2) {
                    const auto end = std::chrono::steady_clock::now() + 10s;
                    while (rotations == 0 && std::chrono::steady_clock::now() < end) {
                        std::this_thread::sleep_for(1ms);
                    }
                }
                TO_FILE(m_file, "t%d i%d %s", t, i, filler.c_str());
            }
            --writing;
        });
    }
    int rotated = 0;
    while (writing > 0 && rotated < kRotations) {
        if (::rename(m_file.c_str(), (m_file + "." + std::to_string(rotated + 1)).c_str()) == 0) {
            rotations = ++rotated;
        }
        std::this_thread::sleep_for(200us);
    }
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
        for (int i = 0; i < kLines; ++i) {
            expected.insert("t" + std::to_string(t) + " i" + std::to_string(i) + " " + filler);
        }
    }
    EXPECT_GT(rotated, 0);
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

TEST_F(LogFileCacheTest, FilesAreClosedWhenTheLibraryIsUnloaded)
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
    ToFileThrough(write, m_file, "line %d", 1);
    ToFileThrough(write, m_file, "line %d", 2);
    EXPECT_TRUE(IsOpen(m_file));
    ASSERT_EQ(::dlclose(library), 0);
    EXPECT_FALSE(IsOpen(m_file));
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

}  // namespace
