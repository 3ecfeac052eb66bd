// SPDX-License-Identifier: MIT
// Knowing what was lost, through the shipped library and real loopback
// servers: a server's status against what the server received, the gaps a
// server counts from the headers, and a flush before exit.
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/HostProgram.h"
#include "support/LoopbackServer.h"
#include "support/RawPeer.h"
#include "support/Sanitizers.h"
#include "support/ServerStatus.h"
#include "support/StreamLedger.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

void ExpectEveryRecordAccountedFor(const tag_NetLogServerStatus& status)
{
    EXPECT_TRUE(AddsUp(status));
    EXPECT_EQ(status.dwRecordsInFlight, 0u);  // the writer is idle
    EXPECT_EQ(status.dwBatchesPosted,
              status.dwBatchesDelivered + status.dwBatchesFailed + status.dwBatchesUnknown);
}

// What the server holds against what the host was told: the records it
// received, and the ones it misses by the headers, one stream from this
// host.
void ExpectTheServerSeesWhatTheStatusSays(const std::vector<ReceivedRequest>& accepted,
                                          const tag_NetLogServerStatus& status)
{
    StreamLedger ledger;
    for (const ReceivedRequest& request : accepted) {
        ledger.Accept(request, RecordsOf(request.body).size());
    }
    ASSERT_EQ(ledger.Streams().size(), 1u);
    const StreamLedger::Stream& stream = ledger.Streams().begin()->second;
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(stream.host, host);
    EXPECT_TRUE(stream.wellFormed);
    EXPECT_EQ(stream.received, status.dwRecordsDelivered);
    EXPECT_EQ(stream.missing, status.dwDroppedFull + status.dwRecordsFailed);
    EXPECT_EQ(stream.last, status.dwAccepted);  // the last record of all arrived
}

TEST(DeliveryStatus, AnUnknownAddressHasNoStatus)
{
    Tamsu_NetLog log;
    log.AddHTTPServerAddress("http://127.0.0.1:9", ZLOG_LEVEL_DEBUG);
    tag_NetLogServerStatus status;
    status.dwQueued = 77;
    EXPECT_FALSE(log.GetHTTPServerStatus("http://127.0.0.1:9/", status));
    EXPECT_EQ(status.dwQueued, 77u);  // left alone
    log.RemoveHTTPServerAddress("http://127.0.0.1:9");
    EXPECT_FALSE(log.GetHTTPServerStatus("http://127.0.0.1:9", status));
}

// The server is down for a while, then back on its port: the posts made
// meanwhile fail with the reason, and the server counts the very records
// the status says were lost.
TEST(DeliveryStatus, AnOutageIsCountedAndTheServerFindsTheSameGap)
{
    Tamsu_NetLog log;
    std::vector<ReceivedRequest> accepted;
    std::string address;
    int port = 0;
    {
        LoopbackServer server;
        port = server.Port();
        address = server.BaseUrl();
        log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
        for (int i = 0; i < 3; ++i) {
            log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "before %d", i);
        }
        EXPECT_TRUE(log.Flush(10000));
        accepted = server.Requests();
    }
    for (int i = 0; i < 4; ++i) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "while down %d", i);
        EXPECT_FALSE(log.Flush(10000));
    }
    const auto down = StatusOf(log, address);
    EXPECT_EQ(down.dwRecordsFailed, 4u);
    EXPECT_EQ(down.nLastStatus, 0);
    EXPECT_NE(down.strLastError.find("could not connect"), std::string::npos) << down.strLastError;
    EXPECT_GT(down.tmLastFailed, 0);
    {
        LoopbackServer again(LoopbackServer::Ok(), port);
        ASSERT_EQ(again.Port(), port);
        for (int i = 0; i < 3; ++i) {
            log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "after %d", i);
        }
        EXPECT_TRUE(log.Flush(10000));
        const auto later = again.Requests();
        accepted.insert(accepted.end(), later.begin(), later.end());
    }
    const auto status = StatusOf(log, address);
    ExpectEveryRecordAccountedFor(status);
    EXPECT_EQ(status.dwAccepted, 10u);
    EXPECT_EQ(status.dwRecordsDelivered, 6u);
    EXPECT_EQ(status.dwRecordsFailed, 4u);
    EXPECT_EQ(status.nLastStatus, 200);
    EXPECT_GE(status.tmLastDelivered, down.tmLastFailed);
    ExpectTheServerSeesWhatTheStatusSays(accepted, status);
}

// A burst far beyond the bound while the server holds a post: the oldest
// records are dropped, counted, and missing at the server in one gap.
TEST(DeliveryStatus, ABurstOverTheBoundIsCountedAndTheServerFindsTheSameGap)
{
    LoopbackServer server;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    server.Hold();
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "held");
    ASSERT_TRUE(server.WaitForRequests(1));
    for (int i = 0; i < 2000; ++i) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "burst %d", i);
    }
    const auto during = StatusOf(log, server.BaseUrl());
    EXPECT_EQ(during.dwQueued, 301u);
    EXPECT_EQ(during.dwDroppedFull, 1699u);
    server.Release();
    EXPECT_FALSE(log.Flush(10000));  // records were dropped; the batches have ended
    const auto status = StatusOf(log, server.BaseUrl());
    ExpectEveryRecordAccountedFor(status);
    EXPECT_EQ(status.dwAccepted, 2001u);
    EXPECT_EQ(status.dwRecordsDelivered, 302u);
    EXPECT_EQ(status.dwBatchesDelivered, 2u);
    ExpectTheServerSeesWhatTheStatusSays(server.Requests(), status);
}

// A server that answers 500 to some posts received them but took none of
// their records: they count as failed, with the status, and the server
// misses them among the batches it accepted.
TEST(DeliveryStatus, PostsAnswered500CountAsFailedAndTheServerFindsTheSameGaps)
{
    std::atomic<int> answered{0};
    LoopbackServer server([&answered](const httplib::Request&, httplib::Response& response) {
        const int number = ++answered;
        response.status = number == 2 || number == 3 ? 500 : 200;
        response.set_content("x", "text/plain");
    });
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    std::vector<bool> flushed;
    for (int batch = 0; batch < 5; ++batch) {
        for (int i = 0; i <= batch; ++i) {
            log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "batch %d record %d", batch, i);
        }
        flushed.push_back(log.Flush(10000));
    }
    EXPECT_EQ(flushed, (std::vector<bool>{true, false, false, true, true}));
    const auto status = StatusOf(log, server.BaseUrl());
    ExpectEveryRecordAccountedFor(status);
    EXPECT_EQ(status.dwBatchesFailed, 2u);
    EXPECT_EQ(status.dwRecordsFailed, 2u + 3u);
    EXPECT_EQ(status.strLastError, "HTTP 500");
    EXPECT_EQ(status.nLastStatus, 200);
    std::vector<ReceivedRequest> accepted;
    const auto requests = server.Requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        if (i != 1 && i != 2) {
            accepted.push_back(requests[i]);
        }
    }
    ExpectTheServerSeesWhatTheStatusSays(accepted, status);
}

// The level is changed in place; a removal and a new registration start
// over, on a new stream.
TEST(DeliveryStatus, ALevelChangeKeepsTheCountsAReRegistrationStartsOver)
{
    LoopbackServer server;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "one");
    ASSERT_TRUE(log.Flush(10000));
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_WARN);
    log.WriteLog(ZLOG_LEVEL_INFO, "m", "f", "below the new level");
    const auto changed = StatusOf(log, server.BaseUrl());
    EXPECT_EQ(changed.nReportLevel, ZLOG_LEVEL_WARN);
    EXPECT_EQ(changed.dwAccepted, 1u);
    EXPECT_EQ(changed.dwRecordsDelivered, 1u);
    log.RemoveHTTPServerAddress(server.BaseUrl());
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    EXPECT_EQ(StatusOf(log, server.BaseUrl()).dwAccepted, 0u);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "two");
    ASSERT_TRUE(log.Flush(10000));
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].Header("X-NetLog-Stream"), requests[1].Header("X-NetLog-Stream"));
    EXPECT_EQ(requests[1].Header("X-NetLog-Sequence"), "1-1");
}

// Why posts failed, in the status's words: no answer within the time-out,
// and no descriptor left for the connection (a host at its ulimit -n).
TEST(DeliveryStatus, AfterTheTimeOutTheLastErrorSaysSo)
{
    RawPeer hung(RawPeer::NeverAnswer());
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(hung.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "held");
    EXPECT_FALSE(log.Flush(10000));
    const auto timedOut = StatusOf(log, hung.BaseUrl());
    EXPECT_EQ(timedOut.nLastStatus, 0);
    EXPECT_EQ(timedOut.strLastError.rfind("timed out", 0), 0u) << timedOut.strLastError;
    hung.Release();
    log.RemoveHTTPServerAddress(hung.BaseUrl());
}

// A post sent whole that got no answer, or whose connection closed first,
// may have arrived: it is counted of unknown outcome, not failed, and the
// server does hold its records. One refused before it was sent is failed.
TEST(DeliveryStatus, APostSentWholeWithoutAnAnswerIsOfUnknownOutcomeAndTheServerHasIt)
{
    RawPeer silent(RawPeer::NeverAnswer());
    RawPeer closing(RawPeer::CloseWithoutAnswer());
    const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    Tamsu_NetLog log;
    for (const auto& address : {silent.BaseUrl(), closing.BaseUrl(), refused}) {
        log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    }
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "one");
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "two");
    EXPECT_FALSE(log.Flush(10000));
    for (RawPeer* peer : {&silent, &closing}) {
        const tag_NetLogServerStatus status = StatusOf(log, peer->BaseUrl());
        EXPECT_TRUE(AddsUp(status));
        EXPECT_EQ(status.dwRecordsUnknown, ::Contents(*peer).size()) << peer->BaseUrl();
        EXPECT_EQ(status.dwBatchesUnknown, peer->Requests().size()) << peer->BaseUrl();
        EXPECT_EQ(status.dwRecordsFailed, 0u) << peer->BaseUrl();
        EXPECT_EQ(status.nLastStatus, 0);
        EXPECT_NE(status.tmLastFailed, 0);
    }
    EXPECT_EQ(::Contents(silent), (std::vector<std::string>{"one", "two"}));
    const tag_NetLogServerStatus never = StatusOf(log, refused);
    EXPECT_EQ(never.dwRecordsFailed, 2u);
    EXPECT_EQ(never.dwRecordsUnknown, 0u);
    EXPECT_EQ(never.strLastError.rfind("could not connect", 0), 0u) << never.strLastError;
    silent.Release();
}

TEST(DeliveryStatus, AtTheDescriptorLimitTheLastErrorSaysSo)
{
    if (kAddressSanitizer) {
        GTEST_SKIP() << "UndefinedBehaviorSanitizer's type checks need a descriptor of their own "
                        "(a pipe), which a host at its limit does not have";
    }
    LoopbackServer first;
    LoopbackServer second;
    HostProgram host(TAMSU_DESCRIPTOR_LIMIT_HOST, {first.BaseUrl(), second.BaseUrl()});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForExit()) << host.Output();
    ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << host.Output();
    const std::string output = host.Output();
    for (const char* n : {"0", "1"}) {
        EXPECT_EQ(ValueOf(output, std::string("failed") + n), "1") << output;
        EXPECT_EQ(ValueOf(output, std::string("status") + n), "0") << output;
        EXPECT_NE(ValueOf(output, std::string("lastError") + n).find("Too many open files"),
                  std::string::npos)
            << output;
    }
    EXPECT_TRUE(first.Requests().empty());
    EXPECT_TRUE(second.Requests().empty());
}

// Threads write while another reads the status over and over: every reading
// is one moment's, so both sums hold in each, also while a batch is taken.
TEST(DeliveryStatus, EveryReadingAddsUpWhileThreadsWrite)
{
    LoopbackServer server;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    constexpr int kThreads = 8;
    constexpr int kRecords = 5000;
    std::atomic<bool> writing{true};
    std::atomic<uint64_t> readings{0};
    std::atomic<uint64_t> wrong{0};
    std::thread reader([&] {
        while (writing.load()) {
            if (!AddsUp(StatusOf(log, server.BaseUrl()))) {
                ++wrong;
            }
            ++readings;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < kRecords; ++i) {
                log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%d-%d", t, i);
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    log.Flush(20000);
    writing = false;
    reader.join();
    EXPECT_GT(readings.load(), 0u);
    EXPECT_EQ(wrong.load(), 0u) << "of " << readings.load() << " readings";
    const tag_NetLogServerStatus status = StatusOf(log, server.BaseUrl());
    ExpectEveryRecordAccountedFor(status);
    EXPECT_EQ(status.dwAccepted, static_cast<uint64_t>(kThreads * kRecords));
}

// The status names the stream its server receives and the number the next
// record gets in it, so that the host's counts and the server's can be put
// side by side.
TEST(DeliveryStatus, ItNamesTheStreamTheServerReceivesAndItsNextNumber)
{
    LoopbackServer server;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    const tag_NetLogServerStatus fresh = StatusOf(log, server.BaseUrl());
    EXPECT_EQ(fresh.dwNextSequence, 1u);
    EXPECT_EQ(fresh.strStream.size(), 32u);
    for (int i = 0; i < 7; ++i) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%d", i);
    }
    ASSERT_TRUE(log.Flush(10000));
    const tag_NetLogServerStatus status = StatusOf(log, server.BaseUrl());
    EXPECT_EQ(status.strStream, fresh.strStream);
    EXPECT_EQ(status.dwNextSequence, 8u);
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        EXPECT_EQ(request.Header("X-NetLog-Stream"), status.strStream);
    }
    const std::string last = requests.back().Header("X-NetLog-Sequence");
    EXPECT_EQ(last.substr(last.find('-') + 1), std::to_string(status.dwNextSequence - 1));
}

// The status never waits for the registry: while the removal of a server
// that never answers waits for its post, a healthy server's status answers
// at once, and the leaving one has none from the start of its removal.
TEST(DeliveryStatus, AHealthyServersStatusAnswersDuringAnotherServersRemoval)
{
    RawPeer hung(RawPeer::NeverAnswer());
    LoopbackServer good;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(hung.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.AddHTTPServerAddress(good.BaseUrl(), ZLOG_LEVEL_INFO);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "held");
    ASSERT_TRUE(WaitUntil([&] { return hung.Held() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return Contents(good).size() == 1; }));
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        log.RemoveHTTPServerAddress(hung.BaseUrl());  // until the post's time-out
        removed = true;
    });
    tag_NetLogServerStatus leaving;
    ASSERT_TRUE(WaitUntil([&] { return !log.GetHTTPServerStatus(hung.BaseUrl(), leaving); }));
    for (int call = 0; call < 20; ++call) {
        tag_NetLogServerStatus status;
        ASSERT_TRUE(log.GetHTTPServerStatus(good.BaseUrl(), status));
        EXPECT_FALSE(removed.load()) << "call " << call << " returned after the removal ended";
        EXPECT_EQ(status.nReportLevel, ZLOG_LEVEL_INFO);
        EXPECT_EQ(status.dwRecordsDelivered, 1u);
    }
    remover.join();
    tag_NetLogServerStatus gone;
    EXPECT_FALSE(log.GetHTTPServerStatus(hung.BaseUrl(), gone));
}

// Records written just before main returns arrive when the host flushes.
TEST(Flush, AHostThatFlushesBeforeExitDeliversEveryRecord)
{
    LoopbackServer server;
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns; ++run) {
        HostProgram host(TAMSU_FLUSH_BEFORE_EXIT_HOST, {server.BaseUrl(), "5", "2000"});
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(host.WaitForExit()) << host.Output();
        EXPECT_TRUE(host.ExitedWith(0)) << host.HowItEnded();
        EXPECT_EQ(ValueOf(host.Output(), "flushed"), "1") << "run " << run;
    }
    std::map<std::string, int> streams;
    for (const auto& request : server.Requests()) {
        streams[request.Header("X-NetLog-Stream")] +=
            static_cast<int>(RecordsOf(request.body).size());
    }
    EXPECT_EQ(streams.size(), static_cast<std::size_t>(kRuns));
    for (const auto& stream : streams) {
        EXPECT_EQ(stream.second, 5) << stream.first;
    }
}

// A server that never answers: the flush gives up at its time-out, false,
// while the post is still held.
TEST(Flush, AServerThatNeverAnswersMakesItFalseAtTheTimeOut)
{
    RawPeer hung(RawPeer::NeverAnswer());
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(hung.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "held");
    EXPECT_FALSE(log.Flush(500));
    EXPECT_EQ(hung.Held(), 1);
    hung.Release();
    log.RemoveHTTPServerAddress(hung.BaseUrl());
}

}  // namespace
