// SPDX-License-Identifier: MIT
// The record's time stamp as printf writes it: the reference the stamp
// writer is compared with.
#pragma once

#include "TimeStampText.h"

#include <cstdio>
#include <string>

inline std::string ReferenceStamp(const SYSTEMTIME& stNow)
{
    char chBuff[kTimeStampBufSize] = {};
    // The '0' flag beside '-' is meaningless, but it is the form servers know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    std::snprintf(chBuff, sizeof chBuff, "[%04d%-02d%-02d %02d:%02d:%02d:%03d]", stNow.wYear,
                  stNow.wMonth, stNow.wDay, stNow.wHour, stNow.wMinute, stNow.wSecond,
                  stNow.wMilliseconds);
#pragma GCC diagnostic pop
    return chBuff;
}
