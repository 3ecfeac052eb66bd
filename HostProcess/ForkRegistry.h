// SPDX-License-Identifier: MIT
// The one fork handler of this library's process: every part that holds a
// lock a forked child could inherit held, or state that belongs to threads
// the child does not have, takes part here, and nowhere else.
//
// Before fork() the forking thread runs each stage's prepare step in the
// order below, each of which takes that stage's locks; after it, the parent
// and the child run their steps in the reverse order, each of which lets go
// of them (the child's first resets what its threads left behind). The order
// is the order in which the locks nest while the library runs: a registry's
// lock is held while a server's HTTP client is made, a client's while it
// makes an OpenSSL call, and nothing is held while the local log writes, so
// registries come first.
#pragma once

#include "HostProcessApi.h"

namespace tamsu_process {

enum class ForkStage : unsigned {
    kRegistries,     // the logger's registries and their servers
    kHttpClients,    // the HTTP clients' process-wide state
    kOpenSsl,        // no OpenSSL call of ours in progress (OpenSslLife.h)
    kLocalLogFiles,  // the local log's open files
    kLocalTime,      // the local time conversion
    kCount,
};

// What one stage does around a fork. Each step runs on the forking thread,
// in a fork handler: the child's must not allocate or wait.
struct ForkSteps {
    void (*prepare)() = nullptr;
    void (*parent)() = nullptr;
    void (*child)() = nullptr;
};

// A stage's part in the process's fork handler, from construction to
// destruction: a static object of the library that owns the stage, so that
// it joins when that library is loaded and leaves when it is unloaded.
class TAMSU_HOST_PROCESS_API ForkParticipant {
public:
    ForkParticipant(ForkStage stage, const ForkSteps& steps) noexcept;
    ~ForkParticipant();

    ForkParticipant(const ForkParticipant&) = delete;
    ForkParticipant& operator=(const ForkParticipant&) = delete;

    // False when the process's fork handler could not be registered (no
    // memory when the library was loaded): a fork then runs none of the
    // steps, so the owner must not create what a child would inherit broken.
    bool Joined() const noexcept { return m_bJoined; }

private:
    ForkStage m_stage;
    bool m_bJoined;
};

}  // namespace tamsu_process
