// SPDX-License-Identifier: MIT
// The body writer as it was before it kept its tree from batch to batch: a
// fresh jsoncpp value tree per batch, every member name and text copied into
// it, written with the writer's default settings but for the two below. Kept
// here, unchanged, as the reference that the writer in use must match byte
// for byte, and that the benchmarks measure it against.
#pragma once

#include "NetLogItem.h"

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace previous {

class BodyWriter {
public:
    BodyWriter()
    {
        Json::StreamWriterBuilder settings;
        settings["indentation"] = "";
        settings["emitUTF8"] = true;
        m_writer.reset(settings.newStreamWriter());
    }

    std::string Write(const std::vector<tag_NetLogItem>& batch)
    {
        Json::Value root;
        for (const tag_NetLogItem& item : batch) {
            Json::Value subItem;
            subItem["level"] = item.loglevel;
            subItem["happentime"] = item.strBeginTime;
            subItem["module"] = item.strModuleName;
            subItem["func"] = item.strFuncinfo;
            subItem["content"] = item.strLog;
            root.append(std::move(subItem));
        }
        std::ostringstream out;
        m_writer->write(root, &out);
        out << '\n';
        return out.str();
    }

private:
    std::unique_ptr<Json::StreamWriter> m_writer;
};

}  // namespace previous
