// SPDX-License-Identifier: MIT
// The body of a batch: one compact JSON array, one object per record in
// batch order, members in byte order of their names ("content", "func",
// "happentime", "level", "module"), only '"', '\' and bytes below 0x20
// escaped, bytes of 0x80 and above raw, and a line feed at the end. An
// empty batch gives "null\n".
#pragma once

#include "NetLogItem.h"
#include "NetLogRecord.h"

#include <memory>
#include <string>
#include <vector>

namespace Json {
class StreamWriter;
class Value;
}  // namespace Json

// Writes the bodies of one writer thread's batches, keeping what it built
// for the next: the JSON writer, the value tree with its objects and member
// names, and the output's memory. Not synchronised.
class BodyWriter {
public:
    BodyWriter();
    ~BodyWriter();
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;

    // The body of batch, into body (whose memory serves again). Throws
    // std::bad_alloc when there is no memory for it; body is then no body.
    void Write(const std::vector<tag_NetLogItem>& batch, std::string& body);
    // The same for a batch as a server's queue holds it.
    void Write(const std::vector<SharedNetLogItem>& batch, std::string& body);

private:
    template <typename Batch>
    void WriteBatch(const Batch& batch, std::string& body);

    std::unique_ptr<Json::StreamWriter> m_writer;
    // An array of one object per record of the last batch. Between two calls
    // its texts still point into that batch, which is gone by then: nothing
    // reads them before the next Write replaces them.
    std::unique_ptr<Json::Value> m_root;
    // The five member values of each object, in the order of kMembers, so
    // that a batch sets them without looking a name up.
    std::vector<Json::Value*> m_members;
};

// The body of varlist, from a writer of its own.
std::string UploadBody(const std::vector<tag_NetLogItem>& varlist);
