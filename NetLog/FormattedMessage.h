// SPDX-License-Identifier: MIT
// A record's message, formatted once on the caller's thread, outside every
// lock: the whole text for the local log, its first bytes for the servers.
// The text goes into the calling thread's own buffer (ThreadStorage), which
// grows to the thread's longest message, so that after a thread's first
// long message every message is formatted once into a buffer that fits, and
// the caller's stack holds none of it. Only the logger's calls use it, and a
// nested call on the same thread (a signal handler that logs) ends before it
// gets here.
#pragma once

#include "NetLogLimits.h"
#include "ThreadStorage.h"

#include <cstdarg>
#include <cstddef>

class FormattedMessage {
public:
    // What a thread's buffer starts with; it keeps up to
    // ThreadStorage::kKeptMax bytes between calls, and a longer message gets
    // a buffer of its own for the call.
    static constexpr std::size_t kFirstBytes = 1024;

    // Formats format with args (consumed). A message that does not fit the
    // thread's buffer is formatted again into one of its size, which writes
    // a %n twice with the same value. Throws std::bad_alloc.
    FormattedMessage(const char* format, va_list args);

    FormattedMessage(const FormattedMessage&) = delete;
    FormattedMessage& operator=(const FormattedMessage&) = delete;

    // The whole text; empty when the formatting failed.
    const char* Whole() const { return m_failed ? "" : m_text; }

    // What the servers get: the text cut by CutForServers, or after a
    // failed formatting whatever the buffer holds.
    const char* ForServers() const { return m_text; }
    std::size_t ServerLength() const { return m_serverLength; }

private:
    tamsu_process::ThreadStorage m_storage;
    const char* m_text = "";
    std::size_t m_serverLength = 0;
    bool m_failed = false;
};
