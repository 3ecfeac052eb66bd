// SPDX-License-Identifier: MIT
// The host's utility library, as far as the logger needs it: the level
// enumeration and the two entry points that write the local log.
//
// Both entry points are thread-safe: each writes one whole line per call, so
// lines of different threads never interleave (where stderr is a pipe or a
// socket, lines of up to PIPE_BUF bytes). They format from the va_list
// they are given and consume nothing else. A null text is written as empty.
// A format of exactly "%s", the way to pass a text formatted already, costs
// one strlen and one copy of the text, and gives the same line as printf
// would ("(null)" for a null text).
// A record below the local log's minimum level (Static_SetLocalLogLevel) is
// dropped by both before anything else happens.
#pragma once

#include <cstdarg>

#define TAMSU_UTIL_API __attribute__((visibility("default")))

// A larger value is more severe. The fixed underlying type makes every int a
// valid level, also one that is not an enumerator.
enum log_level : int {
    ZLOG_LEVEL_DEBUG = 20,
    ZLOG_LEVEL_INFO = 40,
    ZLOG_LEVEL_NOTICE = 60,
    ZLOG_LEVEL_WARN = 80,
    ZLOG_LEVEL_ERROR = 100,
    ZLOG_LEVEL_FATAL = 120,
};

// Sets the local log's minimum level: from then on a record whose level is
// below minimum, compared as signed integers as the servers' levels are, is
// dropped. By default every record is written, as after
// Static_SetLocalLogLevel(static_cast<log_level>(INT_MIN)). It concerns the
// local log alone: the servers' levels are those given to
// Tamsu_NetLog::AddHTTPServerAddress, and they get their records whatever
// this level is. Thread-safe: a call made after this one returns, on this
// thread or ordered after it by the host's own synchronisation, sees the new
// level; calls under way on other threads may see either.
TAMSU_UTIL_API void Static_SetLocalLogLevel(log_level minimum);

// Turns the local log off: every record is dropped, whatever its level,
// until the next Static_SetLocalLogLevel. Thread-safe, as that is.
TAMSU_UTIL_API void Static_SetLocalLogOff();

// Whether the local log writes a record of level slevel now: false when the
// record is below the minimum level or the local log is off. Thread-safe;
// it costs one relaxed atomic load, as the same test inside each entry point.
TAMSU_UTIL_API bool Static_LocalLogWritesLevel(log_level slevel);

// A dropped record costs the caller one such test: nothing of it is
// formatted (its arguments are not read, so a %n is not written), no clock is
// read, nothing is written and no file is opened or created. The entry
// points return 0 for it.

// A line is built in a buffer of the calling thread's, not on its stack: a
// call with the format "%s" takes under 2 KB of the caller's stack; another
// format adds what the C library's vsnprintf takes. A thread keeps its
// buffer between calls, grown to its longest line up to 128 KiB; a longer
// line, and a call from a signal handler amid another call on the same
// thread, get a buffer of their own for the call. When no memory can be had
// for a line, nothing is written and the call returns -1.

// Writes one line to standard error: local time, level, module, function
// text and the formatted message, as one write(2) (one system call a line)
// without the stream's lock. Where the host gave stderr a buffer (setvbuf,
// setlinebuf), the line takes the stream's lock and flushes the host's
// pending bytes first. A signal does not cut a line short: an interrupted or
// short write is resumed until the line is whole; on a pipe or a socket only
// a line of at most PIPE_BUF (4096) bytes is sure to go in one piece, apart
// from other threads' lines. Returns 0, or -1 on a write error.
TAMSU_UTIL_API int Static_WriteLog_witharg(log_level slevel, const char* modulename,
                                           const char* funinfo, const char* format, va_list args);

// As Static_WriteLog_witharg, but appends the line to the file pFileName
// (created with mode 0644 when missing). When the file cannot be opened, the
// line goes to standard error instead, so that no record is lost. Files are
// kept open between calls, at most 16 at a time, each close-on-exec, and no
// other descriptor. A line to a kept file costs two system calls: a check
// that the kept descriptor still leads to its file (statx, or fstat where
// a system-call filter refuses statx), and the write.
// A descriptor that the host closed and reused, as daemons close every
// descriptor from 3 up, fails that check: it is forgotten, neither read,
// written nor closed, and the name is opened again. The name is looked up
// at most once per 100 ms per file: after a log rotator renamed, removed or
// replaced a file, or a directory or link on its path, the lines of up to
// 100 ms still go to the file rotated, and later ones to the file now at
// that name (created if there is none); a file truncated in place gets them
// at its new end. Open files are closed when the library is unloaded or the
// process exits; a forked child starts with none of them. Not guarded: a
// host thread that closes a kept descriptor and reuses its number while a
// line is being written, between the check and the write. So a host should
// not close descriptors it does not own, except in a forked child before
// the child's first line.
TAMSU_UTIL_API int Static_WriteLogWithFileName_witharg(const char* pFileName, log_level slevel,
                                                       const char* modulename, const char* funinfo,
                                                       const char* format, va_list args);
