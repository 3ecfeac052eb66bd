// SPDX-License-Identifier: MIT
// A host program that gives stderr a buffer of its own, or none, as its
// first operation on the stream, puts bytes on it that stay pending, then
// writes a line through the local log and more bytes of its own:
//     buffered_stderr_host none|full|line
// none leaves stderr unbuffered, full gives it an 8 KiB buffer (setvbuf),
// line makes it line-buffered (setlinebuf). Its standard error then reads
// "host before " LINE "host after\n" in every mode. Exit status 0, or 2 on
// bad arguments.
#include "Tamsu_Util.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

void Log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Static_WriteLog_witharg(ZLOG_LEVEL_INFO, "host", "main", format, args);
    va_end(args);
}

char g_buffer[8192];

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        return 2;
    }
    if (std::strcmp(argv[1], "full") == 0) {
        std::setvbuf(stderr, g_buffer, _IOFBF, sizeof g_buffer);
    } else if (std::strcmp(argv[1], "line") == 0) {
        setlinebuf(stderr);
    } else if (std::strcmp(argv[1], "none") != 0) {
        return 2;
    }
    std::fputs("host before ", stderr);  // no newline: pending where there is a buffer
    Log("%s", "the line");
    std::fputs("host after\n", stderr);
    return 0;
}
