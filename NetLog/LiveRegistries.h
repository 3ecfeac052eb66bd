// SPDX-License-Identifier: MIT
// The registries alive in this process: the first stage of the process's
// fork handler (see ForkRegistry.h).
//
// Before fork() the forking thread takes the list's lock, then every live
// registry's lock, so that in the child no registry lock is held by a
// thread that does not exist there. A removal in progress therefore delays
// a fork until it ends. After the fork the parent releases them and goes on
// as before; the child moves every registry's inherited servers to a list
// that is never freed (see zkNetLog::HandOverInForkChild).
#pragma once

class zkNetLog;

// A registry's place in the list, a member of the registry: the list links
// its registries through them, so that it allocates nothing, has nothing to
// free and is never destroyed. Another thread may fork while the process
// exits or the library is unloaded; the list stays whole until this
// library's stage has left the fork handler.
struct LiveRegistryLink {
    zkNetLog* registry = nullptr;
    LiveRegistryLink* next = nullptr;
};

// Puts registry in the list through link. Throws std::bad_alloc when the
// process's fork handler could not be registered: a registry must not exist
// that a fork would leave locked.
void AddLiveRegistry(LiveRegistryLink& link, zkNetLog* registry);
void RemoveLiveRegistry(LiveRegistryLink& link);
