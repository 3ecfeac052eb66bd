// SPDX-License-Identifier: MIT
// Concurrency through the shipped library against real loopback servers:
// threads write while other threads add and remove addresses (some of them
// the writers' own servers) and change levels. Every record that arrives is
// intact and, per writing thread, in push order; a level that is never
// changed still filters; and the test ends by itself (no deadlock).
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/LoopbackServer.h"
#include "support/RawPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kWriters = 4;
constexpr int kMaxRecordsPerWriter = 40000;  // bounds the run should churning be slow
constexpr int kChurnRounds = 8;
const log_level kLevels[] = {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO,  ZLOG_LEVEL_NOTICE,
                             ZLOG_LEVEL_WARN,  ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL};

// Bytes that a torn or mixed-up record would show: escapes, raw high bytes.
std::string Payload(int writer, int seq)
{
    static const char* const kPieces[] = {"\"quoted\"", "back\\slash", "tab\there",
                                          "nl\nx",      "caf\xC3\xA9", "\x01\x1F",
                                          "\xFF\xFE",   "/slash/",     "\x7F"};
    std::string payload;
    for (int i = 0; i <= seq % 5; ++i) {
        payload += kPieces[(writer + seq + i) % 9];
    }
    payload += std::string(static_cast<std::size_t>(seq % 97), static_cast<char>('a' + writer));
    return payload;
}

DecodedRecord Expected(int writer, int seq)
{
    char head[32];
    std::snprintf(head, sizeof head, "t%d|%06d|", writer, seq);
    DecodedRecord record;
    record.level = kLevels[seq % 6];
    record.module = "w" + std::to_string(writer);
    record.func = "f" + std::to_string(writer);
    record.content = head + Payload(writer, seq) + "|z%";
    return record;
}

void Write(Tamsu_NetLog& log, int writer, int seq)
{
    const std::string module = "w" + std::to_string(writer);
    const std::string func = "f" + std::to_string(writer);
    // The local log of tens of thousands of records goes nowhere.
    log.WriteLogWithFileName("/dev/null", kLevels[seq % 6], module.c_str(), func.c_str(),
                             "t%d|%06d|%s|%c%%", writer, seq, Payload(writer, seq).c_str(), 'z');
}

// Checks every record of one stream (one address) and returns how many
// records of the writers it held.
std::size_t CheckStream(const std::string& name,
                        const std::vector<std::vector<DecodedRecord>>& batches,
                        long long minimumLevel)
{
    static const std::regex kStamp(R"(\[\d{4}[ \d]{4} \d\d:\d\d:\d\d:\d{3}\])");
    std::map<int, int> lastSeq;
    std::size_t count = 0;
    for (const auto& batch : batches) {
        for (const auto& record : batch) {
            if (record.content == "end") {
                continue;
            }
            int writer = -1;
            int seq = -1;
            if (std::sscanf(record.content.c_str(), "t%d|%d|", &writer, &seq) != 2 || writer < 0 ||
                writer >= kWriters || seq < 0) {
                ADD_FAILURE() << name << ": not a record of the writers: "
                              << BodyDecoder::Escape(record.content);
                continue;
            }
            DecodedRecord expected = Expected(writer, seq);
            expected.happentime = record.happentime;
            EXPECT_EQ(record, expected)
                << name << ": record t" << writer << " #" << seq
                << " arrived changed: " << BodyDecoder::Escape(record.content);
            EXPECT_TRUE(std::regex_match(record.happentime, kStamp)) << record.happentime;
            EXPECT_GE(record.level, minimumLevel) << name;
            const auto last = lastSeq.find(writer);
            if (last != lastSeq.end()) {
                EXPECT_GT(seq, last->second) << name << ": t" << writer << " out of push order";
            }
            lastSeq[writer] = seq;
            ++count;
        }
    }
    return count;
}

// Splits what one server received by request path: one stream per address.
std::map<std::string, std::vector<std::vector<DecodedRecord>>> StreamsByPath(LoopbackServer& server)
{
    std::map<std::string, std::vector<std::vector<DecodedRecord>>> streams;
    for (const auto& request : server.Requests()) {
        streams[request.path].push_back(RecordsOf(request.body));
    }
    return streams;
}

bool Received(LoopbackServer& server, const std::string& path, const std::string& content)
{
    const auto streams = StreamsByPath(server);
    const auto stream = streams.find(path);
    if (stream == streams.end()) {
        return false;
    }
    for (const auto& batch : stream->second) {
        for (const auto& record : batch) {
            if (record.content == content) {
                return true;
            }
        }
    }
    return false;
}

TEST(Stress, WritersChurnAndLevelChangesKeepEveryRecordIntactAndInOrder)
{
    LoopbackServer stable;   // the writers'; its level keeps changing
    LoopbackServer errors;   // the writers'; ERROR and above, never changed
    LoopbackServer shared;   // the writers'; removed and added again and again
    LoopbackServer churned;  // only ever added and removed
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    const std::string sharedAlt = shared.BaseUrl() + "/alt";

    Tamsu_NetLog log;
    log.AddHTTPServerAddress(stable.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.AddHTTPServerAddress(errors.BaseUrl(), ZLOG_LEVEL_ERROR);
    log.AddHTTPServerAddress(shared.BaseUrl(), ZLOG_LEVEL_DEBUG);

    std::atomic<bool> churnDone{false};
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int writer = 0; writer < kWriters; ++writer) {
        threads.emplace_back([&, writer] {
            for (int seq = 0; seq < kMaxRecordsPerWriter && !churnDone; ++seq) {
                Write(log, writer, seq);
                ++written;
                if (seq % 4 == 0) {
                    std::this_thread::sleep_for(200us);  // lets the churn in now and then
                }
            }
        });
    }
    threads.emplace_back([&] {
        for (int round = 0; round < kChurnRounds; ++round) {
            log.RemoveHTTPServerAddress(shared.BaseUrl());
            log.AddHTTPServerAddress(shared.BaseUrl(), ZLOG_LEVEL_DEBUG);
            for (const auto& address : {sharedAlt, std::string(), refused, churned.BaseUrl()}) {
                log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
            }
            std::this_thread::sleep_for(20ms);
            for (const auto& address : {sharedAlt, std::string(), refused, churned.BaseUrl()}) {
                log.RemoveHTTPServerAddress(address);
            }
            log.RemoveHTTPServerAddress("never registered");
        }
        churnDone = true;
    });
    threads.emplace_back([&] {
        const log_level levels[] = {ZLOG_LEVEL_WARN, ZLOG_LEVEL_FATAL, static_cast<log_level>(-5),
                                    static_cast<log_level>(1000), ZLOG_LEVEL_DEBUG};
        for (int i = 0; i < 100000 && !churnDone; ++i) {
            log.AddHTTPServerAddress(stable.BaseUrl(), levels[i % 5]);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }

    // A last record everywhere marks the end: what came before it is out.
    log.AddHTTPServerAddress(stable.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_FATAL, "main", "end", "end");
    for (LoopbackServer* server : {&stable, &errors, &shared}) {
        ASSERT_TRUE(WaitUntil([&] { return Received(*server, "/api/unloadlog", "end"); }, 30s));
    }

    EXPECT_GT(written.load(), 0);
    const struct {
        const char* name;
        LoopbackServer& server;
        long long minimumLevel;
        bool mustReceive;
    } servers[] = {{"stable", stable, -5, true},
                   {"errors", errors, ZLOG_LEVEL_ERROR, true},
                   {"shared", shared, ZLOG_LEVEL_DEBUG, true},
                   {"churned", churned, ZLOG_LEVEL_DEBUG, false}};
    for (const auto& entry : servers) {
        const auto streams = StreamsByPath(entry.server);
        std::size_t records = 0;
        for (const auto& stream : streams) {
            records += CheckStream(std::string(entry.name) + stream.first, stream.second,
                                   entry.minimumLevel);
        }
        if (entry.mustReceive) {
            EXPECT_GT(records, 0u) << entry.name;
        }
    }
}

}  // namespace
