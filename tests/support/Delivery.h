// SPDX-License-Identifier: MIT
// What reached a test server, decoded with the strict body reader, and a
// bounded wait for it. Works with every peer that records request bodies
// (LoopbackServer, RawPeer).
#pragma once

#include "support/BodyDecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
