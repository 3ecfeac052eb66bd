// SPDX-License-Identifier: MIT
// The shipped library, with its real HTTP client, against real loopback
// servers: what arrives on the wire.
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/LoopbackServer.h"
#include "support/RawPeer.h"
#include "support/ServerStatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Accepts a space in place of a digit in the four characters after the year: both "[20241126
// 10:15:30:250]" and "[2024 1 6 10:15:30:250]" have the form. The last group is three digits after
// a colon, not a point.
const std::regex kStamp(R"(\[\d{4}[ \d]{4} \d\d:\d\d:\d\d:\d{3}\])");

// Replaces each time stamp with the next of the given ones, after checking
// it has the stamp's form.
std::string WithStamps(const std::string& body, const std::vector<std::string>& stamps)
{
    std::string result;
    // Counts the stamps handed out, which is also the number of matches until the list runs out.
    std::size_t next = 0;
    auto begin = std::sregex_iterator(body.begin(), body.end(), kStamp);
    std::size_t copied = 0;
    for (auto match = begin; match != std::sregex_iterator(); ++match) {
        // Copies the text between the previous stamp and this one unchanged, so the caller still
        // compares every byte outside the stamps.
        result += body.substr(copied, static_cast<std::size_t>(match->position()) - copied);
        // A body with more stamps than expected gets "?" instead of a read past the end. The check
        // below can't see that surplus, as next stops at the size; the caller's comparison with
        // the whole body does.
        result += next < stamps.size() ? stamps[next++] : "?";
        copied = static_cast<std::size_t>(match->position() + match->length());
    }
    result += body.substr(copied);
    // Catches the opposite case, fewer stamps in the body than the caller listed, and prints the
    // body as it came.
    EXPECT_EQ(next, stamps.size()) << body;
    return result;
}

// Compares a two-record batch whole: the keys of each record in alphabetical order, the level as a
// number (100 for error, 120 for fatal), the tab and quotes of the formatted text escaped, and one
// newline after the array.
TEST(EndToEnd, WireCarriesTheExactRequest)
{
    LoopbackServer server;
    // The first post stays unanswered until Release, so the two records written meanwhile wait
    // together and travel in one body.
    server.Hold();
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_ERROR);
    log.WriteLog(ZLOG_LEVEL_ERROR, "warm", "up", "first batch");
    // Without this wait the warm-up record could still be queued when the next two are written and
    // would share their batch.
    ASSERT_TRUE(server.WaitForRequests(1));
    log.WriteLog(ZLOG_LEVEL_ERROR, "net", "Connect", "connect failed: %s", "timeout");
    log.WriteLog(ZLOG_LEVEL_FATAL, "db", "Open", "open \"%s\" failed\tcode %d", "main", 5);
    server.Release();
    ASSERT_TRUE(server.WaitForRequests(2));
    // Index 0 is the warm-up post; index 1 carries the two records under test.
    const ReceivedRequest request = server.Requests()[1];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/unloadlog");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(WithStamps(request.body, {"[20241126 10:15:30:250]", "[20241126 10:15:30:251]"}),
              "[{\"content\":\"connect failed: timeout\",\"func\":\"Connect\",\"happentime\":"
              "\"[20241126 10:15:30:250]\",\"level\":100,\"module\":\"net\"},{\"content\":"
              "\"open \\\"main\\\" failed\\tcode 5\",\"func\":\"Open\",\"happentime\":"
              "\"[20241126 10:15:30:251]\",\"level\":120,\"module\":\"db\"}]\n");
}

TEST(EndToEnd, RawBytesAndEscapesSurviveTheWire)
{
    LoopbackServer server;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    // A hex escape in a C++ literal takes every hex digit that follows, so the space or bracket
    // after each one here matters: a letter from a to f in its place would become part of the
    // byte.
    log.WriteLog(ZLOG_LEVEL_INFO, "m\xC3\xA9", "f/\x7F", "%s", "caf\xC3\xA9 \xFF \x1B[1m\\ \r\n");
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ(WithStamps(server.Requests()[0].body, {"T"}),
              "[{\"content\":\"caf\xC3\xA9 \xFF \\u001b[1m\\\\ \\r\\n\",\"func\":\"f/\x7F\","
              "\"happentime\":\"T\",\"level\":40,\"module\":\"m\xC3\xA9\"}]\n");
}

TEST(EndToEnd, EachServerGetsWhatItsLevelLetsThrough)
{
    LoopbackServer warnings;
    LoopbackServer errors;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(warnings.BaseUrl(), ZLOG_LEVEL_WARN);
    log.AddHTTPServerAddress(errors.BaseUrl(), ZLOG_LEVEL_ERROR);
    // Each record's content is its own level number, so the lists below show which levels passed.
    // The levels rise, so one wrongly let through would be written ahead of the expected ones and
    // spoil the comparison.
    for (const log_level level : {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO, ZLOG_LEVEL_NOTICE,
                                  ZLOG_LEVEL_WARN, ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL}) {
        log.WriteLog(level, "m", "f", "%d", static_cast<int>(level));
    }
    ASSERT_TRUE(WaitForContents(warnings, 3));
    ASSERT_TRUE(WaitForContents(errors, 2));
    // A server's level is included in what it gets: the one set to warn receives 80 itself, and
    // the one set to error starts at 100.
    EXPECT_EQ(Contents(warnings), (std::vector<std::string>{"80", "100", "120"}));
    EXPECT_EQ(Contents(errors), (std::vector<std::string>{"100", "120"}));
}

// One server registered under two addresses counts as two registrations, so the single record is
// posted twice. A trailing slash is kept, which gives the double slash in the first path.
TEST(EndToEnd, AddressesAreConcatenatedWithThePath)
{
    LoopbackServer server;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl() + "/", ZLOG_LEVEL_ERROR);
    log.AddHTTPServerAddress(server.BaseUrl() + "/tenant/a", ZLOG_LEVEL_ERROR);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "x");
    ASSERT_TRUE(server.WaitForRequests(2));
    std::vector<std::string> paths;
    for (const auto& request : server.Requests()) {
        paths.push_back(request.path);
    }
    // The two posts may arrive in either order. Sorted, "//api" comes first because '/' is below
    // 't'.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"//api/unloadlog", "/tenant/a/api/unloadlog"}));
}

// What each form of address puts on the wire, read from the raw request:
// the address's path followed by the upload path, byte for byte, or no
// request at all.
TEST(EndToEnd, EveryAddressIsPostedToItsPathAndTheUploadPathOrNotAtAll)
{
    // The raw peer keeps the request head as received, so the test can compare the target before
    // any server library has decoded or normalised it.
    RawPeer peer(RawPeer::Answer());
    const std::string host = "127.0.0.1:" + std::to_string(peer.Port());
    const std::string base = "http://" + host;
    struct AddressCase {
        std::string address;
        std::string target;  // empty: no request
    };
    // Dot segments and percent escapes stay as written, and the scheme may be in capitals or
    // absent. User information leaves the target and turns into a header. A '#' or '?' anywhere,
    // even inside the password, means no post at all.
    const std::vector<AddressCase> cases{
        {base, "/api/unloadlog"},
        {base + "/", "//api/unloadlog"},
        {base + "/tenant-a", "/tenant-a/api/unloadlog"},
        {base + "/x/..", "/x/../api/unloadlog"},
        {base + "/./b", "/./b/api/unloadlog"},
        {base + "/a/%2e%2e/%2F", "/a/%2e%2e/%2F/api/unloadlog"},
        {base + "/a%20b", "/a%20b/api/unloadlog"},
        // A request target holds no raw bytes from 0x80 up: they go
        // percent-encoded, which servers decode to the same bytes.
        {base + "/caf\xC3\xA9", "/caf%c3%a9/api/unloadlog"},
        {base + "/api/unloadlog", "/api/unloadlog/api/unloadlog"},
        {"HTTP://" + host + "/Upper", "/Upper/api/unloadlog"},
        {host + "/no-scheme", "/no-scheme/api/unloadlog"},
        {"http://user:secret@" + host + "/auth", "/auth/api/unloadlog"},
        {base + "/a#fragment", ""},
        {base + "#", ""},
        {base + "/a?query=1", ""},
        {base + "?", ""},
        {"http://user:p#ss@" + host + "/b", ""},
    };
    Tamsu_NetLog log;
    // A multiset ignores the order of arrival but still counts duplicates, so an address posted
    // twice would not pass unnoticed.
    std::multiset<std::string> expected;
    for (const auto& address : cases) {
        log.AddHTTPServerAddress(address.address, ZLOG_LEVEL_DEBUG);
        if (!address.target.empty()) {
            expected.insert("POST " + address.target + " HTTP/1.1");
        }
    }
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "r");
    // Waits only for the requests that should come, 12 of the 17 cases. One that should not come
    // might be later, which is why the addresses are removed before the requests are read.
    ASSERT_TRUE(peer.WaitForRequests(expected.size()));
    for (const auto& address : cases) {
        log.RemoveHTTPServerAddress(address.address);  // joins: every attempt has ended
    }
    std::multiset<std::string> lines;
    for (const auto& request : peer.Requests()) {
        lines.insert(request.head.substr(0, request.head.find("\r\n")));
        // The leading line break ties the match to the start of a header line, so the same text
        // inside another header's value would not count.
        EXPECT_NE(request.head.find("\r\nUser-Agent: TamsuNetLog/" TAMSU_NETLOG_VERSION "\r\n"),
                  std::string::npos)
            << request.head;
        const bool authenticated = request.head.find("POST /auth/") == 0;
        // Comparing two booleans checks both directions: the post to /auth must carry the
        // credentials, and no other post may.
        EXPECT_EQ(
            request.head.find("\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n") != std::string::npos,
            authenticated)
            << request.head;
    }
    EXPECT_EQ(lines, expected);
}

// While the first post is held, 1000 records go into a queue that keeps 301. Records 1 to 699 are
// dropped as the oldest, leaving 700 to 1000, which is 1000 - 700 + 1 = 301.
TEST(EndToEnd, ASlowServerGetsTheNewest301InTheNextBatch)
{
    LoopbackServer server;
    server.Hold();
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "held");
    // Record "held" must have left the queue before the burst starts, or it would be one of the
    // records competing for the 301 places.
    ASSERT_TRUE(server.WaitForRequests(1));
    for (int i = 1; i <= 1000; ++i) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%d", i);
    }
    server.Release();
    ASSERT_TRUE(server.WaitForRequests(2));
    const auto second = ContentsOf(RecordsOf(server.Requests()[1].body));
    ASSERT_EQ(second.size(), 301u);
    EXPECT_EQ(second.front(), "700");
    EXPECT_EQ(second.back(), "1000");
}

TEST(EndToEnd, BatchesKeepPushOrderAndOneConnection)
{
    LoopbackServer server;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    std::vector<std::string> written;
    for (int i = 0; i < 40; ++i) {
        written.push_back(std::to_string(i));
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%d", i);
        std::this_thread::sleep_for(10ms);  // spreads the records over several batches
    }
    ASSERT_TRUE(WaitForContents(server, written.size()));
    const auto requests = server.Requests();
    // With a single request the loop below would check nothing, so several batches are required
    // first.
    EXPECT_GT(requests.size(), 1u);
    EXPECT_EQ(Contents(server), written);
    for (std::size_t i = 1; i < requests.size(); ++i) {
        // Successive posts arrive at least 100 ms apart, though the records are written about 10
        // ms apart; the records in between share a batch.
        EXPECT_GE(requests[i].at - requests[i - 1].at, 100ms);
        // An unchanged client port means the connection was reused; a new one would normally come
        // from another port.
        EXPECT_EQ(requests[i].remotePort, requests[0].remotePort);
    }
}

TEST(EndToEnd, RemovedServerGetsNothingMore)
{
    LoopbackServer kept;
    LoopbackServer removed;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(kept.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.AddHTTPServerAddress(removed.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "both");
    // The record has to arrive before the removal, so that the result doesn't depend on what a
    // removal does with records still queued.
    ASSERT_TRUE(WaitForContents(removed, 1));
    log.RemoveHTTPServerAddress(removed.BaseUrl());
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "kept only");
    // Once the other server has the second record, that record has been through the logger, and
    // the removal had already ended before it was written.
    ASSERT_TRUE(WaitForContents(kept, 2));
    EXPECT_EQ(Contents(removed), std::vector<std::string>{"both"});
    EXPECT_EQ(Contents(kept), (std::vector<std::string>{"both", "kept only"}));
}

TEST(EndToEnd, TheProcessWideInstanceDelivers)
{
    LoopbackServer server;
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_NOTICE, "m", "f", "through %s", "Instance");
    ASSERT_TRUE(WaitForContents(server, 1));
    EXPECT_EQ(Contents(server), std::vector<std::string>{"through Instance"});
    // The instance outlives this test while the server does not, so the address must be taken out
    // here or later records would still be posted to it.
    log.RemoveHTTPServerAddress(server.BaseUrl());
}

// --- the host's own headers ---------------------------------------------------

using HeaderSet = std::vector<std::pair<std::string, std::string>>;

// The head of the one request whose body carries the record content.
std::string HeadCarrying(RawPeer& peer, const std::string& content)
{
    std::vector<std::string> heads;
    for (const auto& request : peer.Requests()) {
        for (const auto& record : RecordsOf(request.body)) {
            if (record.content == content) {
                heads.push_back(request.head);
            }
        }
    }
    // This check matters to callers that look for absent headers: an empty head would pass all of
    // those, so a missing record has to fail here.
    EXPECT_EQ(heads.size(), 1u) << content;
    return heads.empty() ? std::string() : heads[0];
}

std::string Lower(std::string text)
{
    // Going through unsigned char is required: heads here can hold bytes from 0x80 up, and tolower
    // is undefined for the negative values they become where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Written, then flushed: the record's post is over when it returns.
void Deliver(Tamsu_NetLog& log, const std::string& content)
{
    // Passing the content through "%s" keeps a percent sign in it from being read as a format.
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%s", content.c_str());
    EXPECT_TRUE(log.Flush(10000)) << content;
}

// The headers go with every post from the call on, byte for byte as given
// (any token as a name, bytes from 0x80 up in a value), stay when the level
// changes, are replaced whole by a later call and removed by an empty one;
// a registration after a removal starts without them.
TEST(EndToEnd, HostHeadersGoWithEveryPostUntilReplacedOrRemoved)
{
    RawPeer peer(RawPeer::Answer());
    const std::string address = peer.BaseUrl();
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    // The address must match the registered one exactly; with a slash added it names no
    // registration, so the call returns false and "k0" must not show up in the next post.
    EXPECT_FALSE(log.SetHTTPServerHeaders(address + "/", {{"X-Api-Key", "k0"}}));
    Deliver(log, "before");
    ASSERT_TRUE(log.SetHTTPServerHeaders(address, {{"Authorization", "Bearer t0ken"},
                                                   {"X-Api-Key", "k1"},
                                                   {"X-Odd!#$%&'*+.^_`|~", "caf\xc3\xa9 \tx"}}));
    Deliver(log, "set");
    // Adding a registered address again only changes its level. Deliver writes at error level,
    // which still passes warn.
    log.AddHTTPServerAddress(address, ZLOG_LEVEL_WARN);
    Deliver(log, "new level");
    // The new set replaces the old one rather than merging with it: Authorization and the odd name
    // go too, although this set doesn't mention them.
    ASSERT_TRUE(log.SetHTTPServerHeaders(address, {{"x-api-key", "k2"}}));
    Deliver(log, "replaced");
    ASSERT_TRUE(log.SetHTTPServerHeaders(address, {}));
    Deliver(log, "removed");
    // No post is made with "k3" before the removal, so if it appears in "registered again", the
    // headers outlived their registration.
    ASSERT_TRUE(log.SetHTTPServerHeaders(address, {{"X-Api-Key", "k3"}}));
    log.RemoveHTTPServerAddress(address);
    log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    Deliver(log, "registered again");

    // Both lines in one search string also pin their order and that nothing stands between them.
    const std::string set = "\r\nAuthorization: Bearer t0ken\r\nX-Api-Key: k1\r\n";
    const std::string odd = "\r\nX-Odd!#$%&'*+.^_`|~: caf\xc3\xa9 \tx\r\n";
    for (const char* content : {"set", "new level"}) {
        const std::string head = HeadCarrying(peer, content);
        EXPECT_NE(head.find(set), std::string::npos) << head;
        EXPECT_NE(head.find(odd), std::string::npos) << head;
    }
    const std::string replaced = HeadCarrying(peer, "replaced");
    EXPECT_NE(replaced.find("\r\nx-api-key: k2\r\n"), std::string::npos) << replaced;
    EXPECT_EQ(Lower(replaced).find("authorization"), std::string::npos) << replaced;
    EXPECT_EQ(replaced.find("X-Odd"), std::string::npos) << replaced;
    // Header names are case-insensitive, so the head is lowered first; a leftover would be found
    // in whatever case it was written.
    for (const char* content : {"before", "removed", "registered again"}) {
        const std::string head = Lower(HeadCarrying(peer, content));
        EXPECT_EQ(head.find("x-api-key"), std::string::npos) << head;
        EXPECT_EQ(head.find("authorization"), std::string::npos) << head;
        EXPECT_EQ(head.find("x-odd"), std::string::npos) << head;
    }
}

// A set that would add a header line of its own, or replace one the
// library writes, is refused whole with the reason in the status (which
// shows no value), and the posts go on with the headers they had: nothing
// of it reaches the wire.
TEST(EndToEnd, AHeaderSetThatWouldInjectOrReplaceALineSendsNothingOfIt)
{
    RawPeer peer(RawPeer::Answer());
    const std::string address = peer.BaseUrl();
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    // This accepted set is the baseline: it must still be in force after every refused attempt.
    ASSERT_TRUE(log.SetHTTPServerHeaders(address, {{"X-Keep", "1"}}));
    struct Attempt {
        HeaderSet headers;
        std::string why;
    };
    // Every value holds the secret, which no reason may show.
    const std::string secret = "s3cr3t";
    // Headers are numbered from 1 and offsets from 0: the secret has six characters, so the
    // carriage return after it is at offset 6. A bad name is not repeated in its reason. A valid
    // first header in several sets shows that one bad entry refuses them all.
    const std::vector<Attempt> attempts{
        {{{"X-A", secret + "\r\nX-B: c"}},
         "header 1 (X-A): its value holds a control byte 0x0d at offset 6"},
        {{{"X-Good", secret}, {"X-A: b\r\nX-B", secret}},
         "header 2: its name holds a ':' at offset 3, which no header name may hold"},
        {{{"X-Good", secret}, {"X A", secret}}, "header 2: its name holds a space at offset 1"},
        {{{"X-Good", secret}, {"X-A", secret + "\nX-B: c"}},
         "header 2 (X-A): its value holds a control byte 0x0a"},
        {{{"X-NetLog-Sequence", "1-999" + secret}},
         "header 1 (X-NetLog-Sequence): the X-NetLog- headers"},
        {{{"content-length", "0" + secret}}, "header 1 (content-length): the library sets it"},
        {{{"Transfer-Encoding", "chunked" + secret}},
         "header 1 (Transfer-Encoding): it governs how"},
        {{{"X-Good", secret}, {"x-good", secret}}, "header 2 (x-good): the name of header 1 again"},
    };
    for (const auto& attempt : attempts) {
        EXPECT_FALSE(log.SetHTTPServerHeaders(address, attempt.headers)) << attempt.why;
        // Read after each attempt, and every expected reason is different, so a reason left over
        // from the previous attempt would not match.
        const std::string said = StatusOf(log, address).strLastError;
        // rfind with position 0 tests for a prefix, so the reasons listed above may stop before
        // the end of the real message.
        EXPECT_EQ(said.rfind("headers not set: " + attempt.why, 0), 0u) << said;
        EXPECT_EQ(said.find(secret), std::string::npos) << said;
    }
    Deliver(log, "after the attempts");
    const std::string head = HeadCarrying(peer, "after the attempts");
    EXPECT_NE(head.find("\r\nX-Keep: 1\r\n"), std::string::npos) << head;
    // The sequence is the library's own and starts at 1: the refused "1-999" had no effect, and
    // the attempts used up no record numbers.
    EXPECT_NE(head.find("\r\nX-NetLog-Sequence: 1-1\r\n"), std::string::npos) << head;
    for (const char* never : {"x-a", "x-b", "x-good", "s3cr3t"}) {
        EXPECT_EQ(Lower(head).find(never), std::string::npos) << never << " in\n" << head;
    }
    // One post in total, the one delivered last: setting or refusing headers sends nothing by
    // itself.
    EXPECT_EQ(peer.Requests().size(), 1u);
}

}  // namespace
