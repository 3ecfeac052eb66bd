// SPDX-License-Identifier: MIT
#include "BodyWriter.h"

#include <json/json.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <ostream>
#include <streambuf>
#include <string_view>

namespace {

// The compact writer with UTF-8 passed through: FastWriter would turn bytes
// of 0x80 and above into \u escapes, which servers of this format do not
// expect. Without indentation this writer puts no space or line break
// anywhere; the final line feed is ours. The tree holds no comments, so the
// writer need not look for any.
std::unique_ptr<Json::StreamWriter> CompactRawUtf8Writer()
{
    Json::StreamWriterBuilder settings;
    settings["indentation"] = "";
    settings["emitUTF8"] = true;
    settings["commentStyle"] = "None";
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

// The member names, which the tree refers to instead of copying; the writer
// puts them in byte order whatever this order is.
enum Member : std::size_t { kLevel, kHappentime, kModule, kFunc, kContent };
const Json::StaticString kMembers[] = {
    Json::StaticString("level"), Json::StaticString("happentime"), Json::StaticString("module"),
    Json::StaticString("func"),  Json::StaticString("content"),
};
constexpr std::size_t kMemberCount = std::size(kMembers);

// A text the tree refers to while the batch lives, without a copy. jsoncpp
// measures such a text up to its first NUL, so a text holding one is copied
// whole instead.
// The text must be followed by a NUL outside its length.
void SetText(Json::Value& member, std::string_view text)
{
    if (std::memchr(text.data(), '\0', text.size()) == nullptr) {
        member = Json::StaticString(text.data());
    } else {
        member = Json::Value(text.data(), text.data() + text.size());
    }
}

// The value and the final line feed. The stream takes a failure to make
// room for a piece as the end of its output, and a body cut short must not
// be posted.
void WriteWhole(Json::StreamWriter& writer, const Json::Value& value, std::ostream& out,
                std::string& body)
{
    writer.write(value, &out);
    if (!out) {
        throw std::bad_alloc();
    }
    body += '\n';
}

// A batch's record as its five values, whether the batch holds records of
// separate texts or the servers' references to the registry's records.
struct ItemValues {
    int level;
    std::string_view texts[4];  // happentime, module, func, content; each terminated
};
ItemValues ValuesOf(const tag_NetLogItem& item)
{
    return {item.loglevel, {item.strBeginTime, item.strModuleName, item.strFuncinfo, item.strLog}};
}
ItemValues ValuesOf(const SharedNetLogItem& item)
{
    return {item->Level(), {item->BeginTime(), item->ModuleName(), item->Funcinfo(), item->Log()}};
}

}  // namespace

BodyWriter::BodyWriter()
    : m_writer(CompactRawUtf8Writer()), m_root(std::make_unique<Json::Value>(Json::arrayValue))
{
}

BodyWriter::~BodyWriter() = default;

void BodyWriter::Write(const std::vector<tag_NetLogItem>& batch, std::string& body)
{
    WriteBatch(batch, body);
}

void BodyWriter::Write(const std::vector<SharedNetLogItem>& batch, std::string& body)
{
    WriteBatch(batch, body);
}

template <typename Batch>
void BodyWriter::WriteBatch(const Batch& batch, std::string& body)
{
    body.clear();
    AppendToString buffer(body);
    std::ostream out(&buffer);
    if (batch.empty()) {
        WriteWhole(*m_writer, Json::Value(), out, body);  // null, as an empty tree writes
        return;
    }
    Json::Value& root = *m_root;
    const auto records = static_cast<Json::ArrayIndex>(batch.size());
    const std::size_t members = batch.size() * kMemberCount;
    if (root.size() > records) {
        root.resize(records);
    }
    if (m_members.size() > members) {
        m_members.resize(members);
    }
    // The objects this batch adds. jsoncpp keeps an object's members, and
    // an array's elements, in a std::map, whose elements stay where they
    // are while others are added or erased. The room is made first, so that
    // a failure leaves no object half listed (the members a failure left in
    // the tree unlisted are found again here).
    m_members.reserve(members);
    while (m_members.size() < members) {
        Json::Value& object = root[static_cast<Json::ArrayIndex>(m_members.size() / kMemberCount)];
        Json::Value* added[kMemberCount];
        for (std::size_t i = 0; i < kMemberCount; ++i) {
            added[i] = &object[kMembers[i]];
        }
        m_members.insert(m_members.end(), std::begin(added), std::end(added));
    }
    Json::Value* const* member = m_members.data();
    for (const auto& element : batch) {
        const ItemValues item = ValuesOf(element);
        *member[kLevel] = item.level;
        SetText(*member[kHappentime], item.texts[0]);
        SetText(*member[kModule], item.texts[1]);
        SetText(*member[kFunc], item.texts[2]);
        SetText(*member[kContent], item.texts[3]);
        member += kMemberCount;
    }
    WriteWhole(*m_writer, root, out, body);
}

std::string UploadBody(const std::vector<tag_NetLogItem>& varlist)
{
    std::string body;
    BodyWriter().Write(varlist, body);
    return body;
}
