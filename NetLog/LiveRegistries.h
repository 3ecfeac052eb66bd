// SPDX-License-Identifier: MIT
// The registries alive in this process, and the fork handlers over them.
//
// Before fork() the forking thread takes the list's lock, then every live
// registry's lock, so that in the child no registry lock is held by a
// thread that does not exist there. A removal in progress therefore delays
// a fork until it ends. After the fork the parent releases them and goes on
// as before; the child forgets every reporter it inherited (see
// zkNetLog::ForgetReportersInForkChild). The handlers are registered when
// the library is loaded and stay for its life; glibc drops them when the
// library is unloaded.
#pragma once

#include <cstddef>
#include <memory>

class zkNetLog;
class zkSubNet;

// Throws std::bad_alloc.
void AddLiveRegistry(zkNetLog* registry);
void RemoveLiveRegistry(zkNetLog* registry);

// A reporter that a forked child inherited must never be destroyed: its
// writer thread, whose join its destructor would wait for, exists only in
// the parent. It is kept here, reachable, for the rest of the process.
// Reserve room first (throws std::bad_alloc); keeping then cannot fail.
void ReserveInheritedReporters(std::size_t count);
void KeepInheritedReporter(std::shared_ptr<zkSubNet>&& reporter) noexcept;
