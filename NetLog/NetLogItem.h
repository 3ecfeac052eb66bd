// SPDX-License-Identifier: MIT
// tag_NetLogItem: one record for the servers as separate texts, the form a
// batch is built from where no registry made it (a body of given records).
// A new record has level 0 and empty texts. The registry's records are
// NetLogRecord (NetLogRecord.h), whose texts share one block.
#pragma once

#include <string>

typedef struct tag_NetLogItem {
    int loglevel = 0;
    std::string strBeginTime;   // the time stamp of TimeStampText.h
    std::string strModuleName;  // cut to kTextCut bytes
    std::string strFuncinfo;    // cut to kTextCut bytes
    std::string strLog;         // the formatted message, cut to kTextCut bytes
} ST_NETLOGITEM;
