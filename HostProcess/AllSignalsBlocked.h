// SPDX-License-Identifier: MIT
// Blocks every blockable signal on the calling thread while it lives, then
// restores the thread's mask. A thread started meanwhile inherits the full
// mask, so that it never takes a signal that the host directs at the
// process: those go to the host's own threads (a sigwait thread, or one
// whose handler it expects to run). Every thread of the library's own is
// started under it.
#pragma once

#include <csignal>

#include <pthread.h>

namespace tamsu_process {

class AllSignalsBlocked {
public:
    AllSignalsBlocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &m_previous);
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }

    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

private:
    sigset_t m_previous;
};

}  // namespace tamsu_process
