// SPDX-License-Identifier: MIT
// A T that is constructed in place and never destroyed: for what a host may
// still reach while the process exits or the library is unloaded (the
// process-wide logger, called from a destructor of the host's that runs
// after the library's statics), and for what a forked child must keep
// without ever running its destructor (state that belongs to the parent's
// threads).
#pragma once

#include <new>
#include <utility>

namespace tamsu_process {

// For a T whose constructor is private: make(void* storage) constructs it
// in place, from a member of T (or a friend) where the constructor is in
// reach, so that T need not name NoDestructor as a friend:
//     static NoDestructor<T> s_t(ConstructWith(), [](void* at) { new (at) T(); });
struct ConstructWith {};

template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args)
    {
        new (static_cast<void*>(m_storage)) T(std::forward<Args>(args)...);
    }
    template <typename Make>
    NoDestructor(ConstructWith, Make make)
    {
        make(static_cast<void*>(m_storage));
    }

    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T* get() noexcept { return std::launder(reinterpret_cast<T*>(m_storage)); }
    T& operator*() noexcept { return *get(); }
    T* operator->() noexcept { return get(); }

private:
    alignas(T) unsigned char m_storage[sizeof(T)];
};

}  // namespace tamsu_process
