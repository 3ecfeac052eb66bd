// The local log's files, kept open between calls, through the real library:
// rotation by rename, removal, replacement and truncation; many file names
// with a bounded number open; concurrent writers across rotations; fork;
// unload; and threads still writing while the process exits.
#include "LogFileCache.h"
#include "Tamsu_Util.h"

#include <gtest/gtest.h>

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

class LogFileCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char path[] = "/tmp/tamsu_log_files_XXXXXX";
        ASSERT_NE(::mkdtemp(path), nullptr);
        m_directory = path;
        m_file = m_directory + "/host.log";
    }
    void TearDown() override
    {
        DIR* dir = ::opendir(m_directory.c_str());
        while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
            ::unlink((m_directory + "/" + entry->d_name).c_str());
        }
        if (dir != nullptr) {
            ::closedir(dir);
        }
        ::rmdir(m_directory.c_str());
    }
    std::string m_directory;
    std::string m_file;
};

struct Rotation {
    const char* name;
    void (*rotate)(const std::string& file);
    std::vector<std::string> inFile;     // after lines 1 to 3, the rotation, lines 4 to 6
    std::vector<std::string> inRotated;  // file.1
};

void PrintTo(const Rotation& rotation, std::ostream* out) { *out << rotation.name; }

const Rotation kEveryRotation[] = {
    {"RenamedAway", [](const std::string& file) { ::rename(file.c_str(), (file + ".1").c_str()); },
     Numbered(4, 6), Numbered(1, 3)},
    {"RenamedAwayAndCreatedAnew",
     [](const std::string& file) {
         ::rename(file.c_str(), (file + ".1").c_str());
         std::ofstream{file};
     },
     Numbered(4, 6), Numbered(1, 3)},
    {"Removed", [](const std::string& file) { ::unlink(file.c_str()); }, Numbered(4, 6), {}},
    {"TruncatedInPlace",
     [](const std::string& file) { ASSERT_EQ(::truncate(file.c_str(), 0), 0); },
     Numbered(4, 6),
     {}},
    {"CopiedThenTruncated",
     [](const std::string& file) {
         std::ofstream(file + ".1") << std::ifstream(file).rdbuf();
         ASSERT_EQ(::truncate(file.c_str(), 0), 0);
     },
     Numbered(4, 6), Numbered(1, 3)},
    {"ReplacedByAnotherFile",
     [](const std::string& file) {
         TO_FILE(file + ".new", "line 0");
         ::rename((file + ".new").c_str(), file.c_str());
     },
     {"line 0", "line 4", "line 5", "line 6"},
     {}},
};

class LogFileRotation : public LogFileCacheTest, public ::testing::WithParamInterface<Rotation> {};

TEST_P(LogFileRotation, NextLineGoesToTheFileNowAtTheName)
{
    const Rotation& rotation = GetParam();
    for (int i = 1; i <= 3; ++i) {
        TO_FILE(m_file, "line %d", i);
    }
    rotation.rotate(m_file);
    for (int i = 4; i <= 6; ++i) {
        TO_FILE(m_file, "line %d", i);
    }
    EXPECT_EQ(Messages(m_file), rotation.inFile);
    EXPECT_EQ(Messages(m_file + ".1"), rotation.inRotated);
}

INSTANTIATE_TEST_SUITE_P(Rotations, LogFileRotation, ::testing::ValuesIn(kEveryRotation),
                         [](const ::testing::TestParamInfo<Rotation>& rotationInfo) {
                             return std::string(rotationInfo.param.name);
                         });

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
    EXPECT_LE(most, before + tamsu_util::LogFileCache::kOpenFiles);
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
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                TO_FILE(m_file, "t%d i%d %s", t, i, filler.c_str());
            }
            --writing;
        });
    }
    int rotated = 0;
    while (writing > 0 && rotated < kRotations) {
        if (::rename(m_file.c_str(), (m_file + "." + std::to_string(rotated + 1)).c_str()) == 0) {
            ++rotated;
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
