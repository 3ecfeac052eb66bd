// SPDX-License-Identifier: MIT
// A host program whose own objects sit beside the library's descriptors
// through a close_range(): a pipe with unread bytes, an eventfd with a
// count, a socket pair with unread bytes and a file at offset 5.
//
//   host_objects_host here|thread ADDRESS_A ADDRESS_B
//
// It makes its objects, registers both servers, logs "first" and flushes,
// notes the descriptors the library holds, removes A, closes every
// descriptor from 3 up (close_range), makes its objects again at their old
// numbers and puts one more object (a socket pair's end with unread bytes)
// at every number the library had held, logs "second" and flushes, starts
// a program (itself, as "host_objects_host list") and removes B. With
// "thread" all of it runs on a thread that first took a descriptor table of
// its own (unshare(CLONE_FILES)).
//
// Prints "library_held=<count>", "flushed_first=0|1", "flushed_second=0|1",
// "removal_ms=<B's removal>", "inherited_foreign=<descriptors the program
// got that are not the host's>", then "own_intact=1" or "own_broken=<what>".
// Exit status: 0 done (whatever was found), 1 a step failed, 2 bad arguments.
#include "Tamsu_NetLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr const char kPipeBytes[] = "pipe bytes";
constexpr const char kPairBytes[] = "pair bytes";
constexpr const char kDecoyBytes[] = "decoy";
constexpr uint64_t kEventCount = 7;
constexpr off_t kFileOffset = 5;

std::string g_self;
std::string g_fdDirectory = "/proc/self/fd";

std::set<int> OpenNumbers()
{
    std::set<int> numbers;
    DIR* directory = ::opendir(g_fdDirectory.c_str());
    if (directory == nullptr) {
        return numbers;
    }
    const int own = ::dirfd(directory);
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
            numbers.insert(std::atoi(entry->d_name));
        }
    }
    ::closedir(directory);
    return numbers;
}

// One of the host's objects: where it is and what it must still be.
struct Object {
    const char* what;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    int fdFlags = 0;
    int statusFlags = 0;
    int unread = -1;  // bytes waiting, for pipes and sockets
};

Object Note(const char* what, int fd, bool bReadable)
{
    Object object;
    object.what = what;
    object.fd = fd;
    struct stat found {};
    ::fstat(fd, &found);
    object.device = found.st_dev;
    object.inode = found.st_ino;
    object.fdFlags = ::fcntl(fd, F_GETFD);
    object.statusFlags = ::fcntl(fd, F_GETFL);
    if (bReadable) {
        ::ioctl(fd, FIONREAD, &object.unread);
    }
    return object;
}

std::string Broken(const Object& object)
{
    struct stat found {};
    if (::fstat(object.fd, &found) != 0) {
        return std::string(object.what) + " closed";
    }
    if (found.st_dev != object.device || found.st_ino != object.inode) {
        return std::string(object.what) + " replaced";
    }
    if (::fcntl(object.fd, F_GETFD) != object.fdFlags ||
        ::fcntl(object.fd, F_GETFL) != object.statusFlags) {
        return std::string(object.what) + " flags changed";
    }
    if (object.unread >= 0) {
        int unread = -1;
        ::ioctl(object.fd, FIONREAD, &unread);
        if (unread != object.unread) {
            return std::string(object.what) + " unread bytes changed";
        }
    }
    return "";
}

// Puts fd at number (fd is closed), keeping it close-on-exec: as a host
// that reopens what it had at the numbers its configuration names.
int At(int fd, int number)
{
    if (fd < 0 || fd == number) {
        return fd;
    }
    const int placed = ::dup3(fd, number, O_CLOEXEC);
    ::close(fd);
    return placed;
}

struct Objects {
    std::vector<Object> noted;
    int eventFd = -1;
    int fileFd = -1;
};

// Makes the four objects, at the given numbers when there are any.
bool Make(Objects& objects, const std::vector<int>& numbers)
{
    int pipeEnds[2];
    int pairEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairEnds) != 0) {
        return false;
    }
    char name[] = "/tmp/tamsu_host_objects_XXXXXX";
    int file = ::mkostemp(name, O_CLOEXEC);
    int event = ::eventfd(0, EFD_CLOEXEC);
    if (file < 0 || event < 0) {
        return false;
    }
    ::unlink(name);
    const char text[] = "0123456789";
    if (::write(file, text, sizeof text - 1) != sizeof text - 1 ||
        ::lseek(file, kFileOffset, SEEK_SET) != kFileOffset ||
        ::write(pipeEnds[1], kPipeBytes, sizeof kPipeBytes) != sizeof kPipeBytes ||
        ::write(pairEnds[1], kPairBytes, sizeof kPairBytes) != sizeof kPairBytes ||
        ::write(event, &kEventCount, sizeof kEventCount) != sizeof kEventCount) {
        return false;
    }
    ::close(pairEnds[1]);
    int fds[5] = {pipeEnds[0], pipeEnds[1], pairEnds[0], event, file};
    if (numbers.size() == 5) {
        // Above every number first, so that none lands on another's.
        const int above = *std::max_element(numbers.begin(), numbers.end()) + 1;
        for (int& fd : fds) {
            const int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, above);
            ::close(fd);
            fd = lifted;
        }
        for (int i = 0; i < 5; ++i) {
            fds[i] = At(fds[i], numbers[static_cast<std::size_t>(i)]);
        }
    }
    objects.noted = {Note("pipe", fds[0], true), Note("pipe's writing end", fds[1], false),
                     Note("socket pair", fds[2], true), Note("eventfd", fds[3], false),
                     Note("file", fds[4], false)};
    objects.eventFd = fds[3];
    objects.fileFd = fds[4];
    return true;
}

std::string CheckObjects(const Objects& objects)
{
    for (const Object& object : objects.noted) {
        const std::string broken = Broken(object);
        if (!broken.empty()) {
            return broken;
        }
    }
    if (::lseek(objects.fileFd, 0, SEEK_CUR) != kFileOffset) {
        return "file offset moved";
    }
    uint64_t count = 0;
    if (::read(objects.eventFd, &count, sizeof count) != sizeof count || count != kEventCount) {
        return "eventfd count changed";
    }
    return "";
}

// The descriptors a started program has that are not the host's.
int InheritedForeign(const std::set<int>& hosts)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    const std::string self = g_self;
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("list"), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        return -1;
    }
    std::string listed;
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) {
        listed.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    int foreign = 0;
    for (std::size_t at = 0; at < listed.size();) {
        const std::size_t end = listed.find(' ', at);
        const int number = std::atoi(listed.substr(at, end - at).c_str());
        foreign += number > 2 && hosts.count(number) == 0 ? 1 : 0;
        at = end == std::string::npos ? listed.size() : end + 1;
    }
    return foreign;
}

int Run(const std::string& addressA, const std::string& addressB)
{
    const std::set<int> atStart = OpenNumbers();
    Objects objects;
    if (!Make(objects, {})) {
        std::printf("own_broken=could not make the objects\n");
        return 1;
    }
    std::vector<int> numbers;
    for (const Object& object : objects.noted) {
        numbers.push_back(object.fd);
    }
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(addressA, ZLOG_LEVEL_DEBUG);
    log.AddHTTPServerAddress(addressB, ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "first");
    std::printf("flushed_first=%d\n", log.Flush(10000) ? 1 : 0);
    std::set<int> libraryHeld;
    for (const int fd : OpenNumbers()) {
        if (atStart.count(fd) == 0 &&
            std::find(numbers.begin(), numbers.end(), fd) == numbers.end()) {
            libraryHeld.insert(fd);
        }
    }
    std::printf("library_held=%zu\n", libraryHeld.size());
    log.RemoveHTTPServerAddress(addressA);

    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (!Make(objects, numbers)) {
        std::printf("own_broken=could not make the objects again\n");
        return 1;
    }
    std::vector<Object> decoys;
    for (const int number : libraryHeld) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0 ||
            ::write(ends[1], kDecoyBytes, sizeof kDecoyBytes) != sizeof kDecoyBytes) {
            std::printf("own_broken=could not make a decoy\n");
            return 1;
        }
        ::close(ends[1]);
        decoys.push_back(Note("object at a number the library held", At(ends[0], number), true));
    }
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "second");
    std::printf("flushed_second=%d\n", log.Flush(10000) ? 1 : 0);

    std::set<int> hosts(numbers.begin(), numbers.end());
    hosts.insert(libraryHeld.begin(), libraryHeld.end());
    std::printf("inherited_foreign=%d\n", InheritedForeign(hosts));

    const auto start = std::chrono::steady_clock::now();
    log.RemoveHTTPServerAddress(addressB);
    std::printf("removal_ms=%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    std::string broken = CheckObjects(objects);
    for (const Object& decoy : decoys) {
        broken = broken.empty() ? Broken(decoy) : broken;
    }
    if (broken.empty()) {
        std::printf("own_intact=1\n");
    } else {
        std::printf("own_broken=%s\n", broken.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    g_self = argv[0];
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) {
        for (const int fd : OpenNumbers()) {
            std::printf("%d ", fd);
        }
        return 0;
    }
    if (argc != 4) {
        return 2;
    }
    const std::string where = argv[1];
    if (where == "here") {
        return Run(argv[2], argv[3]);
    }
    if (where != "thread") {
        return 2;
    }
    int status = 1;
    std::thread own([&] {
        if (::unshare(CLONE_FILES) != 0) {
            std::printf("own_broken=unshare(CLONE_FILES) refused\n");
            return;
        }
        g_fdDirectory = "/proc/thread-self/fd";
        status = Run(argv[2], argv[3]);
    });
    own.join();
    return status;
}
