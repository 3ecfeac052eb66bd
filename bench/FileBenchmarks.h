// SPDX-License-Identifier: MIT
// Shared by the benchmarks of lines written to a named file: a fresh
// directory per run, removed with its files afterwards, so that no run
// appends to another's file and nothing is left behind; and the shipped
// local log's file call with the bench record's module and function.
#pragma once

#include "BenchRecord.h"
#include "LocalLogChoice.h"

#include <cstdarg>
#include <stdexcept>
#include <string>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

class BenchDirectory {
public:
    BenchDirectory()
    {
        char path[] = "/tmp/tamsu_bench_XXXXXX";
        if (::mkdtemp(path) == nullptr) {
            throw std::runtime_error("no directory for the file benchmarks");
        }
        m_path = path;
    }
    ~BenchDirectory()
    {
        DIR* dir = ::opendir(m_path.c_str());
        while (const dirent* entry = dir != nullptr ? ::readdir(dir) : nullptr) {
            ::unlink((m_path + "/" + entry->d_name).c_str());
        }
        if (dir != nullptr) {
            ::closedir(dir);
        }
        ::rmdir(m_path.c_str());
    }
    BenchDirectory(const BenchDirectory&) = delete;
    BenchDirectory& operator=(const BenchDirectory&) = delete;

    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

__attribute__((format(printf, 2, 3))) inline void LocalLogToFile(const char* file,
                                                                 const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ShippedLocalLog::WriteLogWithFileName(file, ZLOG_LEVEL_ERROR, kBenchModule, kBenchFunction,
                                          format, args);
    va_end(args);
}
