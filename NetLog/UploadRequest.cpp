// SPDX-License-Identifier: MIT
#include "UploadRequest.h"

#include "NetLogLimits.h"

#include <json/json.h>

#include <utility>

namespace {

const char* const kUploadPath = "/api/unloadlog";

// The compact writer with UTF-8 passed through: FastWriter would turn bytes
// of 0x80 and above into \u escapes, which servers of this format do not
// expect. Without indentation this writer puts no space or line break
// anywhere; the final line feed is ours. Built per batch, not kept in a
// static, so a writer thread still running at exit never touches a
// destroyed object.
Json::StreamWriterBuilder CompactRawUtf8Writer()
{
    Json::StreamWriterBuilder settings;
    settings["indentation"] = "";
    settings["emitUTF8"] = true;
    return settings;
}

}  // namespace

std::string UploadUrl(const std::string& strAddress) { return strAddress + kUploadPath; }

std::string UploadBody(const std::vector<tag_NetLogItem>& varlist)
{
    Json::Value root;
    for (const tag_NetLogItem& item : varlist) {
        Json::Value subItem;
        subItem["level"] = item.loglevel;
        subItem["happentime"] = item.strBeginTime;
        subItem["module"] = item.strModuleName;
        subItem["func"] = item.strFuncinfo;
        subItem["content"] = item.strLog;
        root.append(std::move(subItem));
    }
    std::string body = Json::writeString(CompactRawUtf8Writer(), root);
    body += '\n';
    return body;
}

tag_http_Request UploadRequest(const std::string& strAddress, std::string strBody)
{
    tag_http_Request request;
    request.isOutUTF = true;
    request.strUrl = UploadUrl(strAddress);
    request.strMothod = "post";
    request.strBody = std::move(strBody);
    request.nTimeOut = kPostTimeOutSeconds;  // the record's default too
    return request;
}
