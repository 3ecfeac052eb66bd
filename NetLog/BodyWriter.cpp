// SPDX-License-Identifier: MIT
#include "BodyWriter.h"

#include <json/json.h>

#include <ostream>
#include <streambuf>
#include <utility>

namespace {

// The compact writer with UTF-8 passed through: FastWriter would turn bytes
// of 0x80 and above into \u escapes, which servers of this format do not
// expect. Without indentation this writer puts no space or line break
// anywhere; the final line feed is ours.
std::unique_ptr<Json::StreamWriter> CompactRawUtf8Writer()
{
    Json::StreamWriterBuilder settings;
    settings["indentation"] = "";
    settings["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(settings.newStreamWriter());
}

// An output stream that appends to a string the caller keeps, so that its
// memory serves batch after batch.
class AppendToString : public std::streambuf {
public:
    explicit AppendToString(std::string& out) : m_out(out) {}

protected:
    int_type overflow(int_type c) override
    {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            m_out.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        m_out.append(text, static_cast<std::size_t>(count));
        return count;
    }

private:
    std::string& m_out;
};

}  // namespace

BodyWriter::BodyWriter() : m_writer(CompactRawUtf8Writer()) {}

BodyWriter::~BodyWriter() = default;

void BodyWriter::Write(const std::vector<tag_NetLogItem>& batch, std::string& body)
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
    body.clear();
    AppendToString buffer(body);
    std::ostream out(&buffer);
    m_writer->write(root, &out);
    body += '\n';
}

std::string UploadBody(const std::vector<tag_NetLogItem>& varlist)
{
    std::string body;
    BodyWriter().Write(varlist, body);
    return body;
}
