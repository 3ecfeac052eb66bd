// SPDX-License-Identifier: MIT
// Which sanitizer this test program is built with, for the few tests that a
// sanitizer cannot follow and that say so when they skip.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Why a fork of a process whose other threads allocate cannot be followed
// under AddressSanitizer.
constexpr const char* kAsanForkReason =
    "AddressSanitizer's allocator is not fork-safe: a child of threads that allocate can find "
    "its lock held by one of them, and wait forever";

// Why a child of a process whose other threads allocate cannot be followed
// to its exit under ThreadSanitizer.
constexpr const char* kTsanForkReason =
    "ThreadSanitizer's allocator is not fork-safe: a child of threads that allocate can find "
    "one of its internal locks held, and its exit handlers' frees (the TLS library's clean-up "
    "among them) wait forever";

// Skips a test whose children start threads where a sanitizer cannot
// follow that.
#define TAMSU_SKIP_WHERE_CHILDREN_CANNOT_START_THREADS()                                        \
    do {                                                                                        \
        if (kThreadSanitizer) {                                                                 \
            GTEST_SKIP() << "ThreadSanitizer cannot follow a fork of a threaded process whose " \
                            "child starts threads (its die_after_fork)";                        \
        }                                                                                       \
    } while (false)
