// SPDX-License-Identifier: MIT
// A host program that installs system-call filters of its own for all its
// threads at once (SECCOMP_FILTER_FLAG_TSYNC), as sandboxing services do,
// while threads of its make HTTP clients and post. The kernel refuses such
// a filter whenever one thread's filters differ from the caller's: a client
// that gave any thread a filter of its own, however briefly, would make it
// fail.
//
//   tsync_filter_host URL
//
// Prints "posts=<posts that got an answer or a transfer error>",
// "installed=<filters installed>" and "refused=<filters the kernel
// refused>". Exit status: 0 done, 1 the process cannot filter, 2 bad
// arguments.
#include "Tamsu_Http.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 4;
// Enough that filters go in while they run: a refused post takes microseconds.
constexpr int kPostsEach = 250;
constexpr int kMostFilters = 400;  // each allows everything; they stack

// Allows every call; installed for every thread of the process, or for none.
long InstallForAllThreads()
{
    sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    // What an unprivileged process needs before it may filter: the host's
    // own choice, before its threads start.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0 || InstallForAllThreads() != 0) {
        std::printf("skip=no system-call filter here\n");
        return 1;
    }
    const std::string url = argv[1];
    std::atomic<int> running{kThreads};
    std::atomic<int> posts{0};
    std::vector<std::thread> posting;
    for (int t = 0; t < kThreads; ++t) {
        posting.emplace_back([&] {
            for (int i = 0; i < kPostsEach; ++i) {
                tag_http_Request request;
                request.strUrl = url;
                request.strMothod = "post";
                request.strBody = "{}";
                tag_http_response response;
                Tamsu_HttpClient::sDoHttp(request, response);
                posts += response.strError.rfind("refused by the client", 0) == 0 ? 0 : 1;
            }
            --running;
        });
    }
    int installed = 1;
    int refused = 0;
    while (running > 0 && installed + refused < kMostFilters) {
        if (InstallForAllThreads() == 0) {
            ++installed;
        } else {
            ++refused;
        }
    }
    for (auto& thread : posting) {
        thread.join();
    }
    std::printf("posts=%d\ninstalled=%d\nrefused=%d\n", posts.load(), installed, refused);
    return 0;
}
