// SPDX-License-Identifier: MIT
// A body builder written by hand that gives the same bytes as the reporter's
// jsoncpp writer: compact, members in key order, bytes below 0x20 escaped
// (short forms where JSON has them, else \u00xx in lower case), every other
// byte raw, and a line feed at the end.
#pragma once

#include "NetLogItem.h"

#include <charconv>
#include <string>
#include <vector>

namespace handwritten {

inline void AppendQuoted(std::string& out, const std::string& text)
{
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    const char* run = text.data();
    const char* const end = run + text.size();
    for (const char* at = run; at != end; ++at) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.append(run, at);
        run = at + 1;
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
        }
    }
    out.append(run, end);
    out += '"';
}

inline std::string Body(const std::vector<tag_NetLogItem>& batch)
{
    if (batch.empty()) {
        return "null\n";
    }
    std::string body;
    std::size_t estimate = 2;
    for (const tag_NetLogItem& item : batch) {
        estimate += 80 + item.strLog.size() + item.strFuncinfo.size() + item.strBeginTime.size() +
                    item.strModuleName.size();
    }
    body.reserve(estimate);
    body += '[';
    for (const tag_NetLogItem& item : batch) {
        body += body.size() == 1 ? "{\"content\":" : ",{\"content\":";
        AppendQuoted(body, item.strLog);
        body += ",\"func\":";
        AppendQuoted(body, item.strFuncinfo);
        body += ",\"happentime\":";
        AppendQuoted(body, item.strBeginTime);
        body += ",\"level\":";
        char level[16];
        body.append(level, std::to_chars(level, level + sizeof level, item.loglevel).ptr);
        body += ",\"module\":";
        AppendQuoted(body, item.strModuleName);
        body += '}';
    }
    body += "]\n";
    return body;
}

}  // namespace handwritten
