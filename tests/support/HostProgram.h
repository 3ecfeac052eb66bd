// SPDX-License-Identifier: MIT
// A host program started by a test, as an object: its arguments, a pipe to
// its standard input, and its standard output and error in a file of its
// own. Killed, if still running, when the object goes.
#pragma once

#include "support/ChildProcess.h"

#include <chrono>
#include <string>
#include <vector>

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
        std::vector<std::string> args{program};
        args.insert(args.end(), arguments.begin(), arguments.end());
        m_pid = SpawnProgram(args, m_output, &m_input);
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

    std::string Output() const { return ReadFile(m_output); }

    bool WaitForOutput(const std::string& text,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30))
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (Output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Waits for the program to end, at most deadline, and kills it after.
    // False when it had to be killed.
    bool WaitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(60))
    {
        if (m_pid <= 0) {
            return false;
        }
        m_ended = true;
        return ::WaitForExit(m_pid, m_status, deadline);
    }

    // After WaitForExit.
    bool ExitedWith(int code) const { return ExitCodeOf(m_status) == code; }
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
