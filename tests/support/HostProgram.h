// A host program started by a test: its arguments, a pipe to its standard
// input, and its standard output and error in a file. Killed, if still
// running, when the object goes.
#pragma once

#include "support/Delivery.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

class HostProgram {
public:
    HostProgram(const std::string& program, const std::vector<std::string>& arguments)
    {
        char directory[] = "/tmp/tamsu_host_XXXXXX";
        if (::mkdtemp(directory) == nullptr) {
            return;
        }
        m_directory = directory;
        m_output = m_directory + "/output";
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, m_output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<std::string> texts{program};
        texts.insert(texts.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& text : texts) {
            argv.push_back(&text[0]);
        }
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        m_input = input[1];
    }

    ~HostProgram()
    {
        CloseInput();
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (!m_directory.empty()) {
            ::unlink(m_output.c_str());
            ::rmdir(m_directory.c_str());
        }
    }

    HostProgram(const HostProgram&) = delete;
    HostProgram& operator=(const HostProgram&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    bool Send(const std::string& line)
    {
        return m_input >= 0 &&
               ::write(m_input, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }
    void CloseInput()
    {
        if (m_input >= 0) {
            ::close(m_input);
            m_input = -1;
        }
    }

    std::string Output() const
    {
        std::string text;
        const int fd = ::open(m_output.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[4096];
        ssize_t got = 0;
        while (fd >= 0 && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return text;
    }

    bool WaitForOutput(const std::string& text,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30))
    {
        return WaitUntil([&] { return Output().find(text) != std::string::npos; }, deadline);
    }

    // Waits for the program to end, at most deadline, and kills it after.
    // False when it had to be killed.
    bool WaitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(60))
    {
        if (m_pid <= 0) {
            return false;
        }
        m_ended =
            WaitUntil([&] { return ::waitpid(m_pid, &m_status, WNOHANG) == m_pid; }, deadline);
        if (!m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &m_status, 0);
            m_ended = true;
            return false;
        }
        return true;
    }

    // After WaitForExit.
    int Status() const { return m_status; }
    bool ExitedWith(int code) const { return WIFEXITED(m_status) && WEXITSTATUS(m_status) == code; }
    std::string HowItEnded() const
    {
        if (WIFSIGNALED(m_status)) {
            return "killed by signal " + std::to_string(WTERMSIG(m_status));
        }
        return "exit status " + std::to_string(WEXITSTATUS(m_status));
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_status = 0;
    bool m_ended = false;
    std::string m_directory;
    std::string m_output;
};
