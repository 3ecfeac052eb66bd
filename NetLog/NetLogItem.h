// SPDX-License-Identifier: MIT
// tag_NetLogItem: one record queued for one server, copied by value into and
// out of its queue. A new record has level 0 and empty texts.
#pragma once

#include <string>

typedef struct tag_NetLogItem {
    int loglevel = 0;
    std::string strBeginTime;   // the time stamp of TimeStampText.h
    std::string strModuleName;  // cut to kTextCut bytes
    std::string strFuncinfo;    // cut to kTextCut bytes
    std::string strLog;         // the formatted message, cut to kTextCut bytes
} ST_NETLOGITEM;
