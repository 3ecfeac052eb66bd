// SPDX-License-Identifier: MIT
#include "HandlePreparation.h"

#include "ForkRegistry.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Architectures whose C library calls socketpair() as a system call of its
// own (not through socketcall), so that one number names it.
#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned kAuditArch = AUDIT_ARCH_RISCV64;
#else
constexpr unsigned kAuditArch = 0;
#endif

// From now on socketpair() fails with EPERM on this thread, and on this
// thread only: the no-new-privileges flag, which an unprivileged filter
// needs, and the filter both belong to the calling thread and end with it.
// prctl rather than seccomp(2): service managers' usual allow-lists admit
// prctl.
bool RefuseSocketPairsOnThisThread()
{
    if (kAuditArch == 0) {
        return false;
    }
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socketpair, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0L, 0L) == 0;
}

// The numbers of the open descriptors, in order; empty without /proc.
std::vector<int> OpenDescriptors()
{
    std::vector<int> numbers;
    const int directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        return numbers;
    }
    alignas(dirent64) char buffer[4096];
    for (;;) {
        const ssize_t got = ::getdents64(directory, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            char* end = nullptr;
            const long number = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && number != directory) {
                numbers.push_back(static_cast<int>(number));
            }
        }
    }
    ::close(directory);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

bool IsUnixStreamSocket(int fd)
{
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0) {
        return false;
    }
    length = sizeof type;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && domain == AF_UNIX &&
           type == SOCK_STREAM;
}

// The pair libcurl made, among what appeared since before: exactly two
// AF_UNIX stream sockets, or nothing is sure enough to be recorded, since
// other threads may open descriptors meanwhile.
void RecordThePair(const std::vector<int>& before, OwnedDescriptors& aside)
{
    const std::vector<int> after = OpenDescriptors();
    std::vector<int> appeared;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(appeared));
    appeared.erase(std::remove_if(appeared.begin(), appeared.end(),
                                  [](int fd) { return !IsUnixStreamSocket(fd); }),
                   appeared.end());
    if (appeared.size() != 2) {
        return;
    }
    for (const int fd : appeared) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        aside.Add(fd);
    }
}

// The transfer without a URL: libcurl makes its state, then fails at once.
void MakeState(CURL* handle, OwnedDescriptors& aside, bool onThreadOfItsOwn) noexcept
{
    const bool filtered = onThreadOfItsOwn && RefuseSocketPairsOnThisThread();
    try {
        const std::vector<int> before = filtered ? std::vector<int>() : OpenDescriptors();
        (void)curl_easy_perform(handle);
        if (!filtered) {
            RecordThePair(before, aside);
        }
    } catch (...) {
        // No memory for the lists: the pair, if any, is not recorded.
    }
}

// Starts a thread with every signal blocked, so that none of the host's
// lands on it; the caller's mask is back before the thread runs long.
class SignalsBlockedWhileStarting {
public:
    SignalsBlockedWhileStarting()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &m_previous);
    }
    ~SignalsBlockedWhileStarting() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
    SignalsBlockedWhileStarting(const SignalsBlockedWhileStarting&) = delete;
    SignalsBlockedWhileStarting& operator=(const SignalsBlockedWhileStarting&) = delete;

private:
    sigset_t m_previous{};
};

// One preparation at a time in the process: where pairs are made, two
// clients preparing at once would each see the other's pair appear too.
// Taken across fork(), so that a child never starts with it held by a thread
// it does not have.
std::mutex s_oneAtATime;

void LockBeforeFork() { s_oneAtATime.lock(); }

void UnlockAfterFork() { s_oneAtATime.unlock(); }

const tamsu_process::ForkParticipant s_forkStage(tamsu_process::ForkStage::kHttpClients,
                                                 tamsu_process::ForkSteps{LockBeforeFork,
                                                                          UnlockAfterFork,
                                                                          UnlockAfterFork});

}  // namespace

void PrepareHandle(CURL* handle, OwnedDescriptors& aside)
{
    const std::lock_guard<std::mutex> lock(s_oneAtATime);
    curl_easy_reset(handle);
    // Else libcurl would change the process's SIGPIPE handling around it.
    (void)curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    std::thread helper;
    try {
        const SignalsBlockedWhileStarting quiet;
        helper = std::thread([handle, &aside] { MakeState(handle, aside, true); });
    } catch (...) {
        // No thread to be had: made here, where no filter may be set.
        MakeState(handle, aside, false);
        return;
    }
    helper.join();
}
