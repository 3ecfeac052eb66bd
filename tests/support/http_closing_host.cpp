// SPDX-License-Identifier: MIT
// A host program that closes every descriptor from 3 up, as daemons do,
// while its HTTP client holds a kept-alive connection, then opens files,
// eventfds, epolls and socket pairs of
// its own until they hold every number the client had, posts again,
// destroys the client and checks its own objects.
//
//   http_closing_host ADDRESS
//
// Prints "first=<result>", "known=<the client's numbers before the close>",
// "taken=<how many of them the host's objects hold>", "after=<result of the
// post after the close>" and then "own_intact=1" or "own_broken=<what>".
//
// Exit status: 0 done (whatever was found), 1 a step failed, 2 bad arguments.
#include "HttpTransfer.h"

using tamsu_http::HttpTransfer;

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kMostObjects = 64;

// Set once the descriptors are closed: the client then gives up its
// transfer state and keeps it allocated by design, which LeakSanitizer
// would report.
bool g_closedDescriptors = false;

struct OwnObject {
    std::string kind;
    std::string path;  // a file's
    int fd = -1;
    int peer = -1;  // a pair's writing end
    ino_t inode = 0;
    std::string content;  // a file's line, a pair's pending bytes
    std::string state;    // an eventfd's or epoll's fdinfo, less its position
};

// What the kernel says of fd, less the lines that change by themselves.
std::string StateOf(int fd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    std::string state;
    while (std::getline(info, line)) {
        if (line.rfind("pos:", 0) != 0) {
            state += line + "\n";
        }
    }
    return state;
}

ino_t InodeOf(int fd)
{
    struct stat found {};
    return ::fstat(fd, &found) == 0 ? found.st_ino : 0;
}

bool MakeObject(int index, const std::string& directory, std::vector<OwnObject>& own)
{
    OwnObject object;
    switch (index % 4) {
        case 0: {
            object.kind = "file";
            object.content = "host file " + std::to_string(index) + "\n";
            object.path = directory + "/own" + std::to_string(index);
            object.fd = ::open(object.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (::write(object.fd, object.content.data(), object.content.size()) !=
                static_cast<ssize_t>(object.content.size())) {
                return false;
            }
            break;
        }
        case 1:
            object.kind = "eventfd";
            object.fd = ::eventfd(static_cast<unsigned>(index + 7), EFD_CLOEXEC | EFD_NONBLOCK);
            break;
        case 2: {
            object.kind = "epoll";
            object.fd = ::epoll_create1(EPOLL_CLOEXEC);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = static_cast<uint64_t>(index);
            // Watches the eventfd made just before, which is readable.
            if (::epoll_ctl(object.fd, EPOLL_CTL_ADD, own.back().fd, &event) != 0) {
                return false;
            }
            break;
        }
        default: {
            object.kind = "pair";
            int ends[2] = {-1, -1};
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
                return false;
            }
            object.fd = ends[0];
            object.peer = ends[1];
            object.content = "host bytes " + std::to_string(index);
            if (::send(object.peer, object.content.data(), object.content.size(), 0) !=
                static_cast<ssize_t>(object.content.size())) {
                return false;
            }
        }
    }
    if (object.fd < 0) {
        return false;
    }
    object.inode = InodeOf(object.fd);
    object.state = object.kind == "eventfd" || object.kind == "epoll" ? StateOf(object.fd) : "";
    own.push_back(object);
    return true;
}

bool Holds(const std::vector<OwnObject>& own, int fd)
{
    return std::any_of(own.begin(), own.end(), [fd](const OwnObject& object) {
        return object.fd == fd || object.peer == fd;
    });
}

// What is wrong with the host's own objects, or "".
std::string Check(const std::vector<OwnObject>& own)
{
    std::string broken;
    for (const OwnObject& object : own) {
        const std::string name = " " + std::to_string(object.fd) + ":" + object.kind;
        if (InodeOf(object.fd) != object.inode) {
            broken += name + "-replaced";
            continue;
        }
        char buffer[8192];
        if (object.kind == "file") {
            const ssize_t got = ::pread(object.fd, buffer, sizeof buffer, 0);
            if (got < 0 || std::string(buffer, static_cast<std::size_t>(got)) != object.content) {
                broken += name + "-changed";
            }
        } else if (object.kind == "pair") {
            const ssize_t got = ::recv(object.fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_PEEK);
            if (got < 0 || std::string(buffer, static_cast<std::size_t>(got)) != object.content) {
                broken += name + "-read";
            }
            if (::recv(object.peer, buffer, 1, MSG_DONTWAIT) >= 0) {
                broken += name + "-written-to";
            }
        } else if (StateOf(object.fd) != object.state) {
            broken += name + "-changed";
        }
    }
    return broken;
}

int32_t PostOnce(HttpTransfer& transfer, const std::string& address)
{
    tag_http_Request request;
    request.strUrl = address + "/x";
    request.strMothod = "post";
    request.strBody = "{}";
    tag_http_response response;
    return transfer.Perform(request, response);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    const std::string address = argv[1];
    char directory[] = "/tmp/tamsu_closing_http_XXXXXX";
    if (::mkdtemp(directory) == nullptr) {
        return 1;
    }
    auto transfer = std::make_unique<HttpTransfer>();
    const int32_t first = PostOnce(*transfer, address);
    const std::vector<int> known = transfer->KnownDescriptors();
    g_closedDescriptors = true;
    ::syscall(__NR_close_range, 3U, ~0U, 0U);

    std::vector<OwnObject> own;
    for (int i = 0; i < kMostObjects && !std::all_of(known.begin(), known.end(),
                                                     [&](int fd) { return Holds(own, fd); });
         ++i) {
        if (!MakeObject(i, directory, own)) {
            std::printf("own_broken=cannot make them\n");
            return 1;
        }
    }
    const auto taken =
        std::count_if(known.begin(), known.end(), [&](int fd) { return Holds(own, fd); });
    const int32_t after = PostOnce(*transfer, address);
    transfer.reset();
    const std::string broken = Check(own);
    for (const OwnObject& object : own) {
        if (!object.path.empty()) {
            ::unlink(object.path.c_str());
        }
    }
    ::rmdir(directory);
    std::ostringstream numbers;
    for (const int fd : known) {
        numbers << (numbers.tellp() > 0 ? "," : "") << fd;
    }
    std::printf("first=%d\nknown=%s\ntaken=%ld\nafter=%d\n", first, numbers.str().c_str(),
                static_cast<long>(taken), after);
    if (broken.empty()) {
        std::printf("own_intact=1\n");
    } else {
        std::printf("own_broken=%s\n", broken.c_str());
    }
    return 0;
}

extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off()
{
    return g_closedDescriptors ? 1 : 0;
}
