// SPDX-License-Identifier: MIT
#include "ProbeBatch.h"

#include <climits>

namespace {

// What the reporter and the registry allow: a queue holds up to 301
// records, and every text reaches the servers cut after 4094 bytes.
constexpr std::size_t kRecordsPerBatch = 301;
constexpr std::size_t kTextCut = 4094;

std::string StampNow()
{
    SYSTEMTIME stNow{};
    GetLocalTime(stNow);
    char chBuff[kTimeStampBufSize] = {};
    FormatTimeStamp(stNow, chBuff);
    return chBuff;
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
