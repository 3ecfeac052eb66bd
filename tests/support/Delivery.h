// SPDX-License-Identifier: MIT
// What reached a test server, decoded with the strict body reader, and a
// bounded wait for it. Works with every peer that records request bodies
// (LoopbackServer, RawPeer).
#pragma once

#include "support/BodyDecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Polls condition until it holds or the deadline passes; says which.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every record of one body; a body that is not of the exact shape fails the
// test that reads it.
inline std::vector<DecodedRecord> RecordsOf(const std::string& body)
{
    std::vector<DecodedRecord> records;
    std::string why;
    EXPECT_TRUE(BodyDecoder::Decode(body, records, why))
        << why << "\nbody: " << BodyDecoder::Escape(body.substr(0, 500));
    return records;
}

template <typename Server>
std::vector<std::vector<DecodedRecord>> Batches(Server& server)
{
    std::vector<std::vector<DecodedRecord>> batches;
    for (const auto& request : server.Requests()) {
        batches.push_back(RecordsOf(request.body));
    }
    return batches;
}

inline std::vector<std::string> ContentsOf(const std::vector<DecodedRecord>& records)
{
    std::vector<std::string> contents;
    for (const auto& record : records) {
        contents.push_back(record.content);
    }
    return contents;
}

// Every record content the server received, in the order received.
template <typename Server>
std::vector<std::string> Contents(Server& server)
{
    std::vector<std::string> contents;
    for (const auto& batch : Batches(server)) {
        for (const auto& record : batch) {
            contents.push_back(record.content);
        }
    }
    return contents;
}

template <typename Server>
bool WaitForContents(Server& server, std::size_t n,
                     std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    return WaitUntil([&] { return Contents(server).size() >= n; }, deadline);
}

// How many times each content arrived.
template <typename Server>
std::map<std::string, int> Counts(Server& server)
{
    std::map<std::string, int> counts;
    for (const auto& content : Contents(server)) {
        ++counts[content];
    }
    return counts;
}

// What of wanted has not arrived (yet).
template <typename Server>
std::vector<std::string> Missing(Server& server, const std::vector<std::string>& wanted)
{
    const auto counts = Counts(server);
    std::vector<std::string> missing;
    for (const auto& content : wanted) {
        if (counts.count(content) == 0) {
            missing.push_back(content);
        }
    }
    return missing;
}

template <typename Server>
bool ReceivedAll(Server& server, const std::vector<std::string>& wanted)
{
    return Missing(server, wanted).empty();
}

inline std::string Joined(const std::vector<std::string>& texts)
{
    std::string joined;
    for (const auto& text : texts) {
        joined += (joined.empty() ? "" : " ") + text;
    }
    return joined;
}

// prefix + from, ..., prefix + to: the contents a test writes, in order.
inline std::vector<std::string> Numbered(const std::string& prefix, int from, int to)
{
    std::vector<std::string> texts;
    for (int i = from; i <= to; ++i) {
        texts.push_back(prefix + std::to_string(i));
    }
    return texts;
}

// The first count of them, from 0.
inline std::vector<std::string> Numbered(const std::string& prefix, int count)
{
    return Numbered(prefix, 0, count - 1);
}
