// SPDX-License-Identifier: MIT
// tag_NetLogItem: one record for the servers. A new record has level 0 and
// empty texts. A record is made once, before the registry's lock, and the
// servers whose level it reaches each queue a reference to the same one:
// nothing of it changes after it is made.
#pragma once

#include <memory>
#include <string>

typedef struct tag_NetLogItem {
    int loglevel = 0;
    std::string strBeginTime;   // the time stamp of TimeStampText.h
    std::string strModuleName;  // cut to kTextCut bytes
    std::string strFuncinfo;    // cut to kTextCut bytes
    std::string strLog;         // the formatted message, cut to kTextCut bytes
} ST_NETLOGITEM;

// What a server's queue holds: the record shared by every server that takes it.
using SharedNetLogItem = std::shared_ptr<const tag_NetLogItem>;
