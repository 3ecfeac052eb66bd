// SPDX-License-Identifier: MIT
#include "Merge.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

namespace {

// The lines of one batch as one file holds them.
struct Batch {
    std::string received;  // empty for lines that do not say
    std::uint64_t number = 0;
    std::string path;
    std::string host;
    std::string stream;              // empty: no stream headers
    std::vector<std::uint64_t> seq;  // of its lines, when it has a stream
    std::uint64_t records = 0;
};

bool SameBatch(const Batch& batch, const Json::Value& line)
{
    if (batch.number != 0 || line.isMember("batch")) {
        return line["batch"].isUInt64() && line["batch"].asUInt64() == batch.number &&
               line["received"].asString() == batch.received;
    }
    // A line without the members: its batch goes on while its stream's
    // numbers do.
    return line["path"].asString() == batch.path && line["stream"].asString() == batch.stream &&
           (batch.stream.empty() || line["seq"].asUInt64() == batch.seq.back() + 1);
}

bool IsRecord(const Json::Value& line)
{
    if (!line.isObject() || !line["level"].isInt64() || !line["content"].isString()) {
        return false;
    }
    // Read as texts below, which an array or an object cannot give.
    for (const char* name : {"path", "host", "received"}) {
        if (line.isMember(name) && !line[name].isString()) {
            return false;
        }
    }
    if (line.isMember("stream") &&
        (!line["stream"].isString() || !line["seq"].isUInt64() || line["seq"].asUInt64() == 0)) {
        return false;
    }
    return !line.isMember("batch") || (line["batch"].isUInt64() && line["received"].isString());
}

// Adds the batch to merged, a run of consecutive numbers at a time.
void Count(const Batch& batch, MergedCounts& merged)
{
    merged.records += batch.records;
    if (batch.stream.empty()) {
        merged.batches += 1;
        merged.counts.TakeWithoutHeaders(batch.records, Intake::kTaken);
        return;
    }
    std::size_t begin = 0;
    while (begin < batch.seq.size()) {
        std::size_t end = begin + 1;
        while (end < batch.seq.size() && batch.seq[end] == batch.seq[end - 1] + 1) {
            ++end;
        }
        BatchSequence run{batch.stream, batch.host, batch.seq[begin], batch.seq[end - 1]};
        merged.batches += 1;
        merged.counts.Take(run, batch.path, Intake::kTaken);
        begin = end;
    }
}

}  // namespace

bool MergeJsonLines(const std::vector<std::string>& files, MergedCounts& merged, std::string& why)
{
    std::vector<Batch> batches;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const auto& name : files) {
        errno = 0;
        std::ifstream file(name, std::ios::binary);
        if (!file) {
            const int error = errno;
            char buffer[256] = {};
            why = "cannot read " + name + ": " +
                  (error != 0 ? ::strerror_r(error, buffer, sizeof buffer) : "unknown reason");
            return false;
        }
        std::size_t skipped = 0;
        bool open = false;  // the last batch of batches is this file's, and may go on
        for (std::string text; std::getline(file, text);) {
            Json::Value line;
            std::string errors;
            if (!reader->parse(text.data(), text.data() + text.size(), &line, &errors) ||
                !IsRecord(line)) {
                skipped += 1;
                open = false;
                continue;
            }
            if (!open || !SameBatch(batches.back(), line)) {
                Batch fresh;
                fresh.number = line.isMember("batch") ? line["batch"].asUInt64() : 0;
                fresh.received = line["received"].asString();
                fresh.path = line["path"].asString();
                fresh.host = line["host"].asString();
                fresh.stream = line["stream"].asString();
                batches.push_back(std::move(fresh));
                open = true;
            }
            Batch& batch = batches.back();
            batch.records += 1;
            if (!batch.stream.empty()) {
                batch.seq.push_back(line["seq"].asUInt64());
            }
        }
        if (file.bad()) {
            why = "cannot read " + name + " to its end";
            return false;
        }
        if (skipped != 0) {
            merged.skipped.emplace_back(name, skipped);
        }
    }
    // The times are of one format, in UTC, so that their text sorts as
    // they do; lines without one come first, in the files' order.
    std::stable_sort(batches.begin(), batches.end(),
                     [](const Batch& a, const Batch& b) { return a.received < b.received; });
    for (const auto& batch : batches) {
        Count(batch, merged);
    }
    return true;
}
