// SPDX-License-Identifier: MIT
// The registries alive in this process, and the fork handlers over them.
//
// Before fork() the forking thread takes the list's lock, then every live
// registry's lock and, through it, every queue's lock (registry, then
// queue, as everywhere), so that in the child no lock is held by a thread
// that does not exist there. A removal in progress therefore delays a fork
// until it ends. After the fork the parent releases them and goes on as
// before; the child resets every server (see zkNetLog::ResetInForkChild).
// The handlers are registered with the first registry and stay for the
// life of the library; glibc drops them when the library is unloaded.
#pragma once

class zkNetLog;

// Throws std::bad_alloc.
void AddLiveRegistry(zkNetLog* registry);
void RemoveLiveRegistry(zkNetLog* registry);
