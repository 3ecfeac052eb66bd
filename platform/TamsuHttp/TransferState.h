// SPDX-License-Identifier: MIT
// What the transfer library keeps for one client between its requests: a
// multi handle of its own (its connection cache), the easy handle that
// performs the requests, and every descriptor that these hold, recorded by
// identity.
//
// A state ends one of three ways, and is never freed any other way:
// - proven its own (every recorded descriptor still what it was, and a
//   wake-up that could be proven): cleaned up;
// - with a wake-up that cannot be proven (an eventfd, or one in doubt):
//   to the process's pool, for a later client; its transfers keep no
//   connection, so nothing lingers in it;
// - with a descriptor that is no longer its own (the host closed it), or
//   inherited across a fork: abandoned to a never-freed keeper, never
//   cleaned up (libcurl would close by number what may be the host's); only
//   the sockets still proven its own are closed.
#pragma once

#include "OwnedDescriptors.h"
#include "WakeUp.h"

#include <curl/curl.h>

#include <string>
#include <vector>

// The sockets a state's transfers open, and why the last one could not be.
struct SocketBook {
    OwnedDescriptors sockets;
    int openErrno = 0;
};

class TransferState {
public:
    // A state for a client: one from the pool where there is one, else a
    // new one; null when the transfer library cannot make one. Throws
    // std::bad_alloc.
    static TransferState* Acquire();

    // The client is done with it: cleaned up, pooled or abandoned as above.
    // Does not throw.
    static void Release(TransferState* state) noexcept;

    // Gives it up for good: the sockets still proven its own are closed
    // (and, after a fork, the proven wake-up's copies too), the rest stays
    // allocated in the keeper. Allocates nothing, so it may run in a fork
    // handler.
    static void Abandon(TransferState* state, bool closeWakeUp) noexcept;

    CURLM* Multi() const { return m_multi; }
    CURL* Easy() const { return m_easy; }
    SocketBook& Book() { return m_book; }

    // Whether its transfers may keep their connection for the next one.
    bool KeepsConnections() const { return IsProven(m_shape); }
    WakeUpShape Shape() const { return m_shape; }

    // Whether every recorded descriptor is still the one recorded.
    bool OwnsItsDescriptors() const;

    // The numbers of every descriptor recorded now.
    void AppendKnown(std::vector<int>& numbers) const;

    // The TLS files the kept connection was made with, so that a request
    // with others does not go over it.
    std::string& TlsFiles() { return m_tlsFiles; }

    TransferState(const TransferState&) = delete;
    TransferState& operator=(const TransferState&) = delete;

private:
    TransferState() = default;
    ~TransferState() = default;

    static TransferState* Make();
    void CleanUp() noexcept;

    CURLM* m_multi = nullptr;
    CURL* m_easy = nullptr;
    SocketBook m_book;
    OwnedDescriptors m_wakeUp;
    WakeUpShape m_shape = WakeUpShape::kInDoubt;
    std::string m_tlsFiles;
    TransferState* m_nextKept = nullptr;  // the keeper's list
};
