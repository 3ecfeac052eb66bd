// SPDX-License-Identifier: MIT
// Programs that a test starts: started by path (or by name, from PATH),
// output to a file, waited for with a deadline and killed by their pid
// after it. Helper programs print "name=value" lines, read by ValueOf.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// Starts argv[0] with its standard output and error in outputPath. With
// stdinWriter, its standard input is a pipe whose writing end is stored
// there; otherwise it shares the test's. Returns the pid, or -1.
inline pid_t SpawnProgram(const std::vector<std::string>& args, const std::string& outputPath,
                          int* stdinWriter = nullptr)
{
    int pipeEnds[2] = {-1, -1};
    if (stdinWriter != nullptr && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinWriter != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], STDIN_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& arg : copies) {
        argv.push_back(&arg[0]);
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (stdinWriter != nullptr) {
        ::close(pipeEnds[0]);
        *stdinWriter = pipeEnds[1];
    }
    return pid;
}

// Waits for the child to end, at most deadline; kills it after that.
inline bool WaitForExit(pid_t pid, int& status, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs a program to its end, its output in a file; returns its status, or
// -1 when it could not be started or had to be killed.
inline int RunProgram(const std::vector<std::string>& args, const std::string& outputPath,
                      std::chrono::milliseconds deadline)
{
    const pid_t pid = SpawnProgram(args, outputPath);
    int status = 0;
    if (pid <= 0 || !WaitForExit(pid, status, deadline)) {
        return -1;
    }
    return status;
}

// The exit code of a status from RunProgram; -1 when it did not exit.
inline int ExitCodeOf(int status)
{
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadFile(const std::string& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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

// The value of "name=value" in the program's output, or "" when missing.
inline std::string ValueOf(const std::string& output, const std::string& name)
{
    const std::string key = name + "=";
    const auto at = output.find(key);
    if (at == std::string::npos || (at != 0 && output[at - 1] != '\n')) {
        return std::string();
    }
    const auto from = at + key.size();
    return output.substr(from, output.find('\n', from) - from);
}

// The same as a number; missing when absent or not a number.
inline long long NumberOf(const std::string& output, const std::string& name, long long missing)
{
    const std::string text = ValueOf(output, name);
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return text.empty() || *end != '\0' ? missing : value;
}
