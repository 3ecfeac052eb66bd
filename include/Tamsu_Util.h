// SPDX-License-Identifier: MIT
// The host's utility library, as far as the logger needs it: the level
// enumeration and the two entry points that write the local log.
//
// Both entry points are thread-safe and write one whole line per call, so
// that lines of different threads never interleave. They format from the
// va_list they are given and read nothing else; a null text is written as
// empty, and a format of exactly "%s" (a text formatted already) gives the
// same line as printf would, without a formatter run. A line is built in a
// buffer of the calling thread's, not on its stack; when no memory can be
// had for it, nothing is written and the call returns -1. What the local
// log does inside the host's process (its files, log rotation, fork, stack):
// docs/host-process.md.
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

// A record that Static_LocalLogWritesLevel would refuse costs the entry
// points that one test: it is not formatted (its arguments are not read, so
// a %n is not written), no clock is read and no file is opened; they return
// 0 for it.

// Writes one line to standard error: local time, level, module, function
// text and the formatted message, in one write(2), resumed after a signal or
// a short write until the line is whole. Where the host gave stderr a buffer
// (setvbuf, setlinebuf), the host's pending bytes go out first. Returns 0,
// or -1 on a write error.
TAMSU_UTIL_API int Static_WriteLog_witharg(log_level slevel, const char* modulename,
                                           const char* funinfo, const char* format, va_list args);

// As Static_WriteLog_witharg, but appends the line to the file pFileName
// (created with mode 0644 when missing); when the file cannot be opened, the
// line goes to standard error instead. Up to 16 files are kept open between
// calls, close-on-exec. A kept descriptor that no longer leads to its file
// (the host closed it and reused the number) is forgotten, neither written
// nor closed, and the name is opened again. After a log rotator renamed or
// replaced a file, its lines go to the file now at that name within 100 ms.
// Open files are closed when the library is unloaded or the process exits; a
// forked child starts with none. Not guarded: a host thread that closes a
// kept descriptor and reuses its number while a line is being written.
TAMSU_UTIL_API int Static_WriteLogWithFileName_witharg(const char* pFileName, log_level slevel,
                                                       const char* modulename, const char* funinfo,
                                                       const char* format, va_list args);
