// SPDX-License-Identifier: MIT
// A record's message, formatted once on the caller's thread, outside every
// lock: the whole text for the local log, its first bytes for the servers.
#pragma once

#include "NetLogLimits.h"

#include <cstdarg>
#include <cstddef>
#include <memory>

class FormattedMessage {
public:
    // Room on the stack for the text and its terminator: twice what the
    // servers get, so that a message somewhat beyond their cut is still
    // formatted once.
    static constexpr std::size_t kStackBytes = 2 * kMessageBufSize;

    // Formats format with args (consumed) into a stack buffer, or into a
    // heap buffer of the size the first attempt reports when the text does
    // not fit: two passes over the arguments then, which write a %n twice
    // with the same value.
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
    char m_stack[kStackBytes];
    std::unique_ptr<char[]> m_heap;
    const char* m_text = m_stack;
    std::size_t m_serverLength = 0;
    bool m_failed = false;
};
