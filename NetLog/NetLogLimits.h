// SPDX-License-Identifier: MIT
// The fixed limits of delivery to a server, each written here once and
// included by everything that depends on one of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// A server's queue bound. A push onto a queue holding more than the bound
// drops the oldest record first, so a queue, and with it a batch, holds up
// to kQueueBound + 1 records.
constexpr int32_t kQueueBound = 300;
constexpr std::size_t kRecordsPerBatch = static_cast<std::size_t>(kQueueBound) + 1;

// Each text of a record (message, module, function) reaches the servers cut
// to at most this many bytes; the local log gets them whole.
constexpr std::size_t kTextCut = 4094;

// The message buffer of one record: the servers' cut, one more byte of text
// and the terminator.
constexpr std::size_t kMessageBufSize = kTextCut + 2;

// The time-out of every post, in the HTTP client's unit: seconds for the
// whole request, name resolution included.
constexpr int32_t kPostTimeOutSeconds = 3;

// The headers a host may add to a server's posts: at most this many, each
// name and value together at most this many bytes, so that "Name: value"
// and its line end fit the 8 KiB per header line that common servers and
// proxies take.
constexpr std::size_t kExtraHeadersMax = 32;
constexpr std::size_t kExtraHeaderBytesMax = 8192 - 4;

// After each post a writer pauses this long before it takes the next batch,
// so a server gets at most one request per pause.
constexpr std::chrono::milliseconds kPauseAfterPost{100};

// The stack of a server's writer thread: the deepest post (a TLS handshake,
// the name look-up, the body's formatting) with a wide margin, instead of
// the process's default of megabytes per server. A sanitizer's frames carry
// red zones and shadow of their own, so its builds get four times as much.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kWriterStackBytes = 4 * 256 * 1024;
#else
constexpr std::size_t kWriterStackBytes = 256 * 1024;
#endif

// The largest body a batch can have, which a proxy in front of a server must
// admit. Every record at its worst: each text kTextCut bytes that all take
// the longest escape, "\u0001" (NUL cannot occur in a C string), the level
// the longest integer, "-2147483648", and the stamp its 23 characters (the
// years 1000 to 9999). The names, quotes and separators of one record take
// 61 bytes; the array adds its brackets, the commas and the line feed.
constexpr std::size_t kLongestEscape = 6;
constexpr std::size_t kLongestLevelText = 11;
constexpr std::size_t kStampLength = 23;
constexpr std::size_t kRecordFrame = 61;
constexpr std::size_t kLargestRecordBytes =
    kRecordFrame + 3 * kLongestEscape * kTextCut + kStampLength + kLongestLevelText;
constexpr std::size_t kLargestBodyBytes =
    kRecordsPerBatch * kLargestRecordBytes + 2 + (kRecordsPerBatch - 1) + 1;
