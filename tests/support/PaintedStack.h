// SPDX-License-Identifier: MIT
// How much stack a call takes: it runs on a thread whose small stack of its
// own was painted with a pattern just before, and the deepest word that no
// longer holds the pattern tells how far below the caller's frame it went.
#pragma once

#include <pthread.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <functional>

class PaintedStack {
public:
    static constexpr std::size_t kSize = 64 * 1024;
    static constexpr std::size_t kGuard = 4096;

    // Runs prepare, then measured, on a thread of its own; the depth that
    // measured reached below its caller's frame, in bytes, or 0 when no
    // thread could be had. An overflow hits a guard page and crashes.
    static std::size_t DepthOf(const std::function<void()>& prepare,
                               const std::function<void()>& measured)
    {
        void* const mapping = ::mmap(nullptr, kGuard + kSize, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) {
            return 0;
        }
        ::mprotect(mapping, kGuard, PROT_NONE);
        Job job{&prepare, &measured, static_cast<unsigned char*>(mapping) + kGuard, 0};
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstack(&attributes, job.stack, kSize);
        pthread_t thread;
        if (pthread_create(&thread, &attributes, &Run, &job) == 0) {
            pthread_join(thread, nullptr);
        }
        pthread_attr_destroy(&attributes);
        ::munmap(mapping, kGuard + kSize);
        return job.depth;
    }

private:
    static constexpr uint64_t kPaint = 0xA5C3A5C3A5C3A5C3u;
    // Left unpainted below the frame that paints: its own spills and the
    // red zone.
    static constexpr std::size_t kMargin = 512;

    struct Job {
        const std::function<void()>* prepare;
        const std::function<void()>* measured;
        unsigned char* stack;
        std::size_t depth;
    };

    static void* Run(void* argument)
    {
        Job& job = *static_cast<Job*>(argument);
        (*job.prepare)();
        volatile unsigned char frame = 0;
        const auto here = reinterpret_cast<uintptr_t>(&frame);
        auto* const bottom = reinterpret_cast<volatile uint64_t*>(job.stack);
        auto* const top = reinterpret_cast<volatile uint64_t*>(here - kMargin);
        for (volatile uint64_t* word = bottom; word < top; ++word) {
            *word = kPaint;
        }
        (*job.measured)();
        const volatile uint64_t* deepest = bottom;
        while (deepest < top && *deepest == kPaint) {
            ++deepest;
        }
        job.depth = here - reinterpret_cast<uintptr_t>(deepest);
        return nullptr;
    }
};
