// SPDX-License-Identifier: MIT
#include "TransferState.h"

#include "NoDestructor.h"
#include "ProcessWideLocks.h"

#include <atomic>
#include <vector>

namespace {

// Multi handles whose wake-up cannot be proven, each with its easy handle:
// reused rather than made anew, so that their unprovable descriptors grow
// with the clients that live at once, not with every client ever made.
// Never destroyed: a client may end after this library's statics.
struct Pool {
    std::vector<TransferState*> states TAMSU_GUARDED_BY(PoolLock());
};
tamsu_process::NoDestructor<Pool> g_pool;

// States given up for good, kept reachable (for leak checkers, and so that
// nothing of them is ever freed under a resolver thread or a parent's
// transfer). A list through the states themselves: pushing allocates
// nothing, so that a fork handler may do it; nothing is ever taken off.
std::atomic<TransferState*> g_kept{nullptr};

}  // namespace

TransferState* TransferState::Acquire()
{
    {
        MutexLock lock(PoolLock());
        std::vector<TransferState*>& states = g_pool->states;
        if (!states.empty()) {
            TransferState* pooled = states.back();
            states.pop_back();
            return pooled;
        }
    }
    return Make();
}

TransferState* TransferState::Make()
{
    auto* state = new TransferState;
    state->m_easy = curl_easy_init();
    if (state->m_easy != nullptr) {
        state->m_multi = MakeMultiHandle(state->m_wakeUp, state->m_shape);
    }
    if (state->m_multi == nullptr) {
        if (state->m_easy != nullptr) {
            curl_easy_cleanup(state->m_easy);
        }
        delete state;
        return nullptr;
    }
    // One server per client: one kept connection is all it needs, and a
    // new one (other TLS files) pushes the old one out.
    (void)curl_multi_setopt(state->m_multi, CURLMOPT_MAXCONNECTS, 1L);
    return state;
}

void TransferState::Release(TransferState* state) noexcept
{
    if (state == nullptr) {
        return;
    }
    if (!state->OwnsItsDescriptors()) {
        Abandon(state, false);
        return;
    }
    if (state->KeepsConnections()) {
        state->CleanUp();
        return;
    }
    try {
        MutexLock lock(PoolLock());
        g_pool->states.push_back(state);
    } catch (...) {
        Abandon(state, false);  // no room in the pool: kept, never freed
    }
}

void TransferState::Abandon(TransferState* state, bool closeWakeUp) noexcept
{
    if (state == nullptr) {
        return;
    }
    state->m_book.sockets.CloseOursForgetOthers();
    if (closeWakeUp) {
        state->m_wakeUp.CloseOursForgetOthers();
    } else {
        state->m_wakeUp.ForgetAll();
    }
    TransferState* head = g_kept.load(std::memory_order_relaxed);
    do {
        state->m_nextKept = head;
    } while (!g_kept.compare_exchange_weak(head, state, std::memory_order_release,
                                           std::memory_order_relaxed));
}

bool TransferState::OwnsItsDescriptors() const
{
    return m_book.sockets.AllStillOurs() && m_wakeUp.AllStillOurs();
}

void TransferState::AppendKnown(std::vector<int>& numbers) const
{
    m_book.sockets.AppendNumbers(numbers);
    m_wakeUp.AppendNumbers(numbers);
}

// Checked just before by the caller: libcurl closes the sockets through the
// close callback, which checks each again, and the wake-up by number.
void TransferState::CleanUp() noexcept
{
    curl_easy_cleanup(m_easy);
    curl_multi_cleanup(m_multi);
    delete this;
}
