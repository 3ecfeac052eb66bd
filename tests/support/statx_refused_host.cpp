// SPDX-License-Identifier: MIT
// A host whose own system-call filter refuses statx, as some container
// profiles do, and that writes lines to a named file through the local log:
//     statx_refused_host FILE EPERM|ENOSYS before|after
// Installs the filter (statx fails with the errno named, everything else
// is allowed) before its first line or after it, writes 40 lines in all,
// then prints "opens=N" (the opens of FILE the process made) and
// "statx_refused=1" when its own statx system call is refused as well. It prints
// "skip=..." and returns 1 where no filter can be installed. Exports its
// open() and openat(), which the library's calls then reach.
#include "Tamsu_Util.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

const char* g_file = nullptr;
std::atomic<int> g_opens{0};

int Opened(int dirfd, const char* path, int flags, mode_t mode)
{
    if (g_file != nullptr && path != nullptr && std::strcmp(path, g_file) == 0) {
        ++g_opens;
    }
    return static_cast<int>(::syscall(SYS_openat, dirfd, path, flags, mode));
}

mode_t ModeOf(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif

// statx fails with refusal; any other call, and any call of another
// architecture, is allowed.
bool RefuseStatx(int refusal)
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & 0xffff)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    // What an unprivileged process needs before it may filter: the host's
    // own choice.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) == 0 &&
           ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

void Line(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Static_WriteLogWithFileName_witharg(g_file, ZLOG_LEVEL_INFO, "m", "f", format, args);
    va_end(args);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return Opened(AT_FDCWD, path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return Opened(AT_FDCWD, path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int openat(int dirfd, const char* path, int flags,
                                                             ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return Opened(dirfd, path, flags, mode);
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        return 2;
    }
    g_file = argv[1];
    const int refusal = std::strcmp(argv[2], "ENOSYS") == 0 ? ENOSYS : EPERM;
    const bool before = std::strcmp(argv[3], "before") == 0;
    constexpr int kLines = 40;
    for (int number = 1; number <= kLines; ++number) {
        if ((before && number == 1) || (!before && number == 2)) {
            if (!RefuseStatx(refusal)) {
                std::printf("skip=no system-call filter here\n");
                return 1;
            }
        }
        Line("line %d", number);
    }
    struct statx found;
    // The system call itself: the C library answers an ENOSYS with an
    // emulation of its own.
    const bool refused =
        ::syscall(__NR_statx, AT_FDCWD, g_file, 0, STATX_INO, &found) != 0 && errno == refusal;
    std::printf("opens=%d\nstatx_refused=%d\n", g_opens.load(), refused ? 1 : 0);
    return 0;
}
