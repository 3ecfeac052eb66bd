// SPDX-License-Identifier: MIT
#include "ProbeBatch.h"

#include "Tamsu_Util.h"
#include "TimeStampText.h"

#include <chrono>
#include <climits>

namespace {

// The reporter's own stamp of this moment.
std::string StampNow()
{
    TimeStampCache stamps;
    char text[kTimeStampTextMax];
    return std::string(text, stamps.Write(std::chrono::system_clock::now(), text));
}

}  // namespace

std::vector<tag_NetLogItem> OneRecordBatch(const std::string& strContent)
{
    tag_NetLogItem item;
    item.loglevel = ZLOG_LEVEL_INFO;
    item.strBeginTime = StampNow();
    item.strModuleName = "netlog-probe";
    item.strFuncinfo = "probe";
    item.strLog = strContent;
    return {item};
}

std::vector<tag_NetLogItem> LargestBatch()
{
    tag_NetLogItem item;
    item.loglevel = INT_MIN;
    item.strBeginTime = StampNow();
    item.strModuleName.assign(kTextCut, '\x01');
    item.strFuncinfo = item.strModuleName;
    item.strLog = item.strModuleName;
    return std::vector<tag_NetLogItem>(kRecordsPerBatch, item);
}
