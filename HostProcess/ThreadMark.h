// SPDX-License-Identifier: MIT
// What the calling thread is doing in the logger, so that a call from
// inside the logger ends at once instead of recursing or deadlocking: a
// host's wrapper around write() that logs runs inside the local log's
// write, one around connect() that logs runs on a server's writer thread,
// and a signal handler that logs runs on whatever thread it interrupted.
// One byte per thread, constant-initialised: nothing to construct or
// destroy. The logger's own: the local log and the HTTP client never
// read it.
#pragma once

namespace tamsu_process {

class ThreadMark {
public:
    // Marks the calling thread as inside the logger while the mark lives.
    ThreadMark() noexcept : m_bOutermost((t_mark & kInsideLogger) == 0)
    {
        t_mark = static_cast<unsigned char>(t_mark | kInsideLogger);
    }
    ~ThreadMark()
    {
        if (m_bOutermost) {
            t_mark = static_cast<unsigned char>(t_mark & ~kInsideLogger);
        }
    }
    ThreadMark(const ThreadMark&) = delete;
    ThreadMark& operator=(const ThreadMark&) = delete;

    // The thread was inside the logger already: the call must end at once.
    bool Reentered() const noexcept { return !m_bOutermost; }

    // The calling thread is a server's writer thread, for the rest of its
    // life. A writer must never wait for a registry's lock, which a removal
    // may hold while it joins that very writer.
    static void MarkWriterThread() noexcept
    {
        t_mark = static_cast<unsigned char>(t_mark | kWriterThread);
    }
    static bool OnWriterThread() noexcept { return (t_mark & kWriterThread) != 0; }

private:
    enum : unsigned char {
        kInsideLogger = 1,
        kWriterThread = 2,
    };

    static inline thread_local unsigned char t_mark = 0;

    bool m_bOutermost;
};

}  // namespace tamsu_process
