// SPDX-License-Identifier: MIT
// A host program that closes every descriptor from 3 up, as daemons do,
// after it has logged, then opens files and sockets of its own, which take
// the freed numbers, and logs on.
//
//   close_descriptors_host close_range|close_loop here|child LOG_FILE DIRECTORY ADDRESS
//       [--no-thread-filters]
//
// Steps, each ended by a line on standard output, after which it waits for
// a line on standard input (the test's go, once the server has what was
// written):
//   "phase=logged": 5 records through WriteLog ("before N") and 5 through
//   WriteLogWithFileName(LOG_FILE) ("file before N"). With "child" it then
//   forks, and the child logs 5 of each too ("child before N", "file child
//   before N") and says "phase=child-logged"; the parent only waits for the
//   child and exits with its status.
//   Then the process closes every descriptor from 3 up (close_range, or
//   close() on each number below the limit), opens 6 files in DIRECTORY
//   (each holding one line of its own) and 4 socket pairs (each with 11
//   bytes pending on its reading end), logs 5 of each ("after N", "file
//   after N"), renames LOG_FILE to LOG_FILE.1, as a log rotator does, logs 5
//   of each again ("rotated N", "file rotated N") and says
//   "phase=logged-after".
// Last, it removes the server, checks its own files and sockets, prints
// "own_intact=1" or "own_broken=<what>", and returns from main.
//
//   close_descriptors_host exec ADDRESS COUNT [--no-thread-filters]
//       registers COUNT servers (ADDRESS/s0, ADDRESS/s1, ...), writes one
//       record and says "phase=logged"; after the go it starts a program
//       (itself, as "close_descriptors_host list") and prints
//       "inherited=<count>" and "inherited_list=<number:target ...>": the
//       descriptors the program got that this one did not have at its start.
//
// --no-thread-filters: the process refuses every thread a system-call filter
// of its own, as some sandboxes do: a host with a filter of its own, which
// the HTTP client must work under unchanged.
//
// Exit status: 0 done (whatever was found), 1 a step failed, 2 bad arguments.
#include "Tamsu_NetLog.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kRecords = 5;
constexpr int kFiles = 6;
constexpr int kPairs = 4;

void Say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// A line from the test, or its end; at most 60 s.
void WaitForGo()
{
    pollfd watch{STDIN_FILENO, POLLIN, 0};
    if (::poll(&watch, 1, 60000) > 0) {
        char buffer[64];
        (void)!::read(STDIN_FILENO, buffer, sizeof buffer);
    }
}

void LogBoth(const char* log, const char* what)
{
    Tamsu_NetLog& net = Tamsu_NetLog::Instance();
    for (int i = 0; i < kRecords; ++i) {
        net.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "%s %d", what, i);
        net.WriteLogWithFileName(log, ZLOG_LEVEL_ERROR, "host", "main", "file %s %d", what, i);
    }
}

// Every later thread inherits the filter: prctl(PR_SET_SECCOMP) and
// seccomp() fail with EPERM.
bool RefuseThreadFilters()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_seccomp, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) == 0 &&
           ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Set once the descriptors are closed: the HTTP client then gives up its
// transfer state and keeps it allocated, unreachable, by design, which
// LeakSanitizer would report.
bool g_closedDescriptors = false;

void CloseFromThreeUp(const std::string& mode)
{
    g_closedDescriptors = true;
    if (mode == "close_range") {
        ::syscall(__NR_close_range, 3U, ~0U, 0U);
        return;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    for (rlim_t fd = 3; fd < limit.rlim_cur; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

struct OwnObject {
    int fd = -1;
    int peer = -1;  // a pair's writing end
    ino_t inode = 0;
    ino_t peerInode = 0;
    std::string content;
};

bool SameObject(int fd, ino_t inode)
{
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_ino == inode;
}

std::vector<OwnObject> OpenOwnObjects(const std::string& directory)
{
    std::vector<OwnObject> own;
    for (int i = 0; i < kFiles; ++i) {
        OwnObject file;
        file.content = "host file " + std::to_string(i) + "\n";
        const std::string path = directory + "/own" + std::to_string(i);
        file.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (::write(file.fd, file.content.data(), file.content.size()) !=
            static_cast<ssize_t>(file.content.size())) {
            return {};
        }
        own.push_back(file);
    }
    for (int i = 0; i < kPairs; ++i) {
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return {};
        }
        OwnObject pair;
        pair.fd = ends[0];
        pair.peer = ends[1];
        pair.content = "host bytes" + std::to_string(i);  // 11 bytes pending
        if (::send(pair.peer, pair.content.data(), pair.content.size(), 0) !=
            static_cast<ssize_t>(pair.content.size())) {
            return {};
        }
        own.push_back(pair);
    }
    for (OwnObject& object : own) {
        struct stat made {};
        ::fstat(object.fd, &made);
        object.inode = made.st_ino;
        if (object.peer >= 0) {
            ::fstat(object.peer, &made);
            object.peerInode = made.st_ino;
        }
    }
    return own;
}

// What is wrong with the host's own objects, or "".
std::string CheckOwnObjects(const std::vector<OwnObject>& own)
{
    std::string broken;
    for (const OwnObject& object : own) {
        const std::string name = std::to_string(object.fd);
        if (!SameObject(object.fd, object.inode)) {
            broken += " " + name + ":replaced";
            continue;
        }
        char buffer[8192];
        if (object.peer < 0) {
            const ssize_t got = ::pread(object.fd, buffer, sizeof buffer, 0);
            if (got < 0 || std::string(buffer, static_cast<std::size_t>(got)) != object.content) {
                broken += " " + name + ":file-holds-" + std::to_string(got) + "-bytes";
            }
            continue;
        }
        const ssize_t got = ::recv(object.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 || std::string(buffer, static_cast<std::size_t>(got)) != object.content) {
            broken += " " + name + ":socket-holds-" + std::to_string(got) + "-bytes";
        }
        // Nothing was written into the pair from the reading end.
        if (!SameObject(object.peer, object.peerInode)) {
            broken += " " + std::to_string(object.peer) + ":replaced";
        } else if (::recv(object.peer, buffer, 1, MSG_DONTWAIT) >= 0 || errno != EAGAIN) {
            broken += " " + std::to_string(object.peer) + ":written-to";
        }
    }
    return broken;
}

std::map<int, std::string> OpenDescriptors()
{
    std::map<int, std::string> open;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    for (rlim_t number = 0; number < limit.rlim_cur && number < 65536; ++number) {
        const int fd = static_cast<int>(number);
        if (::fcntl(fd, F_GETFD) < 0) {
            continue;
        }
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        open[fd] = length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?";
    }
    return open;
}

int List()
{
    for (const auto& [fd, target] : OpenDescriptors()) {
        std::printf("%d %s\n", fd, target.c_str());
    }
    return 0;
}

// What a program started now gets, as "number target" lines.
std::string WhatAStartedProgramGets(const char* self)
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::string();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    std::string program = self;
    std::string mode = "list";
    char* argv[] = {&program[0], &mode[0], nullptr};
    pid_t pid = -1;
    const bool started = ::posix_spawn(&pid, self, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while (started && (got = ::read(ends[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    if (started) {
        ::waitpid(pid, nullptr, 0);
    }
    return text;
}

int Exec(const char* self, const std::string& address, int servers)
{
    const std::map<int, std::string> before = OpenDescriptors();
    Tamsu_NetLog& net = Tamsu_NetLog::Instance();
    for (int i = 0; i < servers; ++i) {
        net.AddHTTPServerAddress(address + "/s" + std::to_string(i), ZLOG_LEVEL_DEBUG);
    }
    net.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "to every server");
    Say("phase=logged");
    WaitForGo();
    int inherited = 0;
    std::string list;
    const std::string got = WhatAStartedProgramGets(self);
    for (std::size_t at = 0; at < got.size();) {
        const std::size_t end = got.find('\n', at);
        const std::string line = got.substr(at, end - at);
        at = end == std::string::npos ? got.size() : end + 1;
        const int fd = std::atoi(line.c_str());
        if (fd > STDERR_FILENO && before.count(fd) == 0) {
            ++inherited;
            list += " " + line;
        }
    }
    std::printf("inherited=%d\ninherited_list=%s\n", inherited, list.c_str());
    std::fflush(stdout);
    for (int i = 0; i < servers; ++i) {
        net.RemoveHTTPServerAddress(address + "/s" + std::to_string(i));
    }
    return got.empty() ? 1 : 0;
}

int CloseAndLogOn(const std::string& mode, bool inChild, const std::string& log,
                  const std::string& directory, const std::string& address)
{
    Tamsu_NetLog& net = Tamsu_NetLog::Instance();
    net.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    LogBoth(log.c_str(), "before");
    Say("phase=logged");
    WaitForGo();
    if (inChild) {
        const pid_t child = ::fork();
        if (child < 0) {
            return 1;
        }
        if (child > 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
            net.RemoveHTTPServerAddress(address);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        LogBoth(log.c_str(), "child before");
        Say("phase=child-logged");
        WaitForGo();
    }
    CloseFromThreeUp(mode);
    const std::vector<OwnObject> own = OpenOwnObjects(directory);
    if (own.empty()) {
        Say("own_broken=cannot open them");
        return 1;
    }
    LogBoth(log.c_str(), "after");
    if (::rename(log.c_str(), (log + ".1").c_str()) != 0) {
        return 1;
    }
    ::usleep(500 * 1000);  // the lines of up to 100 ms go to the file renamed
    LogBoth(log.c_str(), "rotated");
    Say("phase=logged-after");
    WaitForGo();
    net.RemoveHTTPServerAddress(address);
    const std::string broken = CheckOwnObjects(own);
    if (broken.empty()) {
        Say("own_intact=1");
    } else {
        std::printf("own_broken=%s\n", broken.c_str());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const bool noThreadFilters = !args.empty() && args.back() == "--no-thread-filters";
    const std::size_t count = args.size() - (noThreadFilters ? 1 : 0);
    if (noThreadFilters && !RefuseThreadFilters()) {
        Say("skip=no system-call filter here");
        return 1;
    }
    if (count == 1 && args[0] == "list") {
        return List();
    }
    if (count == 3 && args[0] == "exec") {
        return Exec(argv[0], args[1], std::atoi(args[2].c_str()));
    }
    if (count == 5 && (args[0] == "close_range" || args[0] == "close_loop") &&
        (args[1] == "here" || args[1] == "child")) {
        return CloseAndLogOn(args[0], args[1] == "child", args[2], args[3], args[4]);
    }
    std::fprintf(stderr, "usage: see the comment at the top of %s\n", __FILE__);
    return 2;
}

extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off()
{
    return g_closedDescriptors ? 1 : 0;
}
