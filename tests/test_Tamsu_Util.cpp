// The real local log: whole lines, never interleaved, to a file or stderr.
#include "Tamsu_Util.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

}  // namespace
