// SPDX-License-Identifier: MIT
// The answer reader: good answers and every malformed or hostile form, each
// fed whole and byte by byte with the same outcome; what the reader leaves
// of the bytes after an answer; and the summary of an error page, from
// nginx's own pages (one of them read from a running nginx).
#include "ResponseReader.h"

#include "support/Nginx.h"
#include "support/RawPeer.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using State = ResponseReader::State;

// Everything the reader tells about one answer, copied out so that the reader itself can go. The
// defaults stand for a reader that has been given nothing yet.
struct Outcome {
    State state = State::kNeedMore;
    int32_t status = 0;
    bool keepAlive = false;
    std::string failure;
    // Summed over all the calls to Feed(), so it is also the offset of the first byte the reader
    // left alone.
    std::size_t consumed = 0;
    bool started = false;
    tag_http_response response;
};

// Feeds the answer in pieces of the given size (0: whole), then the end of
// the connection when asked and the reader still needs more.
Outcome Read(const std::string& bytes, std::size_t piece, bool end, bool head = false)
{
    // The reader has to be told of a HEAD request beforehand, as nothing in the answer shows it:
    // the HeadHasNoBody row announces 100 body bytes that never come and still has to end as done.
    ResponseReader reader(head);
    Outcome outcome;
    std::size_t at = 0;
    // The body runs at least once, so an empty answer is fed too: NothingAtAll makes one call with
    // length 0, has to get "needs more" with nothing consumed, and only then reaches the end of
    // the connection.
    do {
        // The last piece may be shorter: 2500 bytes in pieces of 1000 go in as 1000, 1000 and 500.
        const std::size_t length =
            piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
        std::size_t consumed = 0;
        outcome.state = reader.Feed(bytes.data() + at, length, consumed);
        EXPECT_LE(consumed, length);
        if (outcome.state == State::kNeedMore) {
            // Bytes may be left over only once the answer has ended. A reader that asked for more
            // while leaving some behind would be given the same bytes again by this loop, without
            // end if it took none of them.
            EXPECT_EQ(consumed, length);
        }
        // Advances by what was taken, not by what was offered. When an answer ends inside a piece,
        // the loop stops with the offset at the first byte of whatever follows it.
        at += consumed;
    } while (outcome.state == State::kNeedMore && at < bytes.size());
    // The close is reported only to a reader that still waits. It decides both ways: a body
    // without a length becomes done here, as in Http11UntilClose, while an answer cut short
    // becomes failed, as in EndInTheBody.
    if (end && outcome.state == State::kNeedMore) {
        outcome.state = reader.FeedEnd();
    }
    outcome.consumed = at;
    outcome.status = reader.Status();
    outcome.keepAlive = reader.KeepAlive();
    outcome.failure = reader.Failure();
    outcome.started = reader.Started();
    // Comes last, after the status, the failure and the rest were read, so that no getter is asked
    // once the response has been handed over.
    reader.MoveInto(outcome.response);
    return outcome;
}

// States are compared through these words, so a failed expectation prints "done" or "failed" and
// not the raw value of an enum class, which has no stream output of its own.
const char* Name(State state)
{
    return state == State::kDone ? "done" : state == State::kFailed ? "failed" : "needs more";
}

// One row of the table: the bytes of an answer and what must come of them. The rows are aggregates
// filled by position, so a field added or moved here has to be followed in each of them.
struct Case {
    const char* name;
    std::string bytes;
    // With false, the answer has to end through its own bytes alone: Read() does not report a
    // close, and a reader that still waits shows up as "needs more".
    bool end;  // the connection closes after the bytes
    State state;
    // Checked for failures as well, where it tells how far the reader came: 0 if it failed on or
    // before the final status line, 200 if that line was good and something after it was not.
    int32_t status;
    // Compared for done answers only. A failed one must never allow the connection to be used
    // again, whatever the row says, so the failing rows just hold false.
    bool keepAlive;
    std::string body;    // for kDone: what is kept; else the failure's reason
    // Compared for done answers only; the failing rows hold 0 as a filler, which says nothing
    // about where the reader stopped.
    std::size_t unread;  // bytes left for what follows the answer
    // Has a default, so that the rows may leave it out; HeadHasNoBody alone sets it.
    bool head = false;   // the answer to a HEAD request
};

// The status line only, without the blank line that ends the headers. Each row adds its own
// headers and the closing CRLF, or leaves that out on purpose, as EndInTheHeaders does.
const std::string kOk = "HTTP/1.1 200 OK\r\n";

// The names are numbered so that no two are alike: repeated names are joined into one entry, and
// these have to count one by one. 101 of them are one more than the limit of 100. As trailers,
// 10000 of them come to about 116 KiB, well past the 64 KiB allowed.
std::string ManyHeaders(std::size_t count)
{
    std::string headers;
    for (std::size_t i = 0; i < count; ++i) {
        headers += "X-H" + std::to_string(i) + ": v\r\n";
    }
    return headers;
}

// A chunked body without a last chunk, longer than what the reader is willing to read. Each round
// adds 6 bytes for one byte of data, the z at the fourth place. The row that uses it expects the
// bound divided by 6 and rounded up: a bound of 6k + 4 bytes, for example, takes k whole chunks
// and reaches the z of the next, k + 1 in all.
std::string OneByteChunks()
{
    std::string chunks;
    while (chunks.size() < ResponseReader::kMaxBodyBytesRead + 100) {
        chunks += "1\r\nz\r\n";
    }
    return chunks;
}

// Built once, at the first call, and handed out by reference, since some rows hold megabytes.
const std::vector<Case>& Cases()
{
    // Two bounds are at work in the large rows: how much of a body is kept and how much is read. A
    // body of twice kMaxResponseBody is kept by half but read to its end, so the connection stays
    // usable. A body announced as longer than kMaxBodyBytesRead is given up at that bound: of
    // kMaxBodyBytesRead + 10 bytes sent, 10 stay unread and the connection must not be kept, since
    // the rest of the body would pass for the next answer.
    static const std::vector<Case> cases = {
        // --- good answers ---
        {"ByLength", kOk + "Server: t\r\nContent-Length: 5\r\n\r\nhello", false, State::kDone, 200,
         true, "hello", 0},
        {"ByLengthThenTheNextAnswer", kOk + "Content-Length: 2\r\n\r\nokHTTP/1.1 200", false,
         State::kDone, 200, true, "ok", 12},
        {"LengthRepeatedAlike", kOk + "Content-Length: 2, 2\r\ncontent-length: 2\r\n\r\nok", false,
         State::kDone, 200, true, "ok", 0},
        {"Chunked",
         kOk + "Transfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n06 \r\n world\r\n0\r\n"
               "X-Trailer: 1\r\n\r\nrest",
         false, State::kDone, 200, true, "hello world", 4},
        {"ChunkedLastOfCodings",
         kOk + "Transfer-Encoding: gzip, CHUNKED\r\n\r\n1\r\nx\r\n0\r\n\r\n", false, State::kDone,
         200, true, "x", 0},
        {"ChunkedBeatsALengthAndEndsTheConnection",
         kOk + "Content-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         false, State::kDone, 200, false, "ok", 0},
        {"OtherCodingUntilClose", kOk + "Transfer-Encoding: gzip\r\n\r\nzipped", true, State::kDone,
         200, false, "zipped", 0},
        {"BareLineFeeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, State::kDone, 200,
         true, "ok", 0},
        {"NoReason", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", false, State::kDone, 404, true,
         "", 0},
        {"ConnectionClose", kOk + "Connection: keep-alive, Close\r\nContent-Length: 0\r\n\r\n",
         false, State::kDone, 200, false, "", 0},
        {"Http10ClosesByDefault", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false,
         State::kDone, 200, false, "x", 0},
        {"Http10KeepAlive",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", false,
         State::kDone, 200, true, "x", 0},
        {"Http10UntilClose", "HTTP/1.0 500 Oops\r\n\r\nsomething\r\nbroke", true, State::kDone, 500,
         false, "something\r\nbroke", 0},
        {"Http11UntilClose", kOk + "Content-Type: text/plain\r\n\r\nall of it", true, State::kDone,
         200, false, "all of it", 0},
        {"NoContentHasNoBody", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\nHTTP/1.1",
         false, State::kDone, 204, true, "", 8},
        {"NotModifiedHasNoBody", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
         false, State::kDone, 304, true, "", 0},
        {"HeadHasNoBody", kOk + "Content-Length: 100\r\n\r\n", false, State::kDone, 200, true, "",
         0, true},
        {"InterimAnswersSkipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
         "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nc",
         false, State::kDone, 201, true, "c", 0},
        {"SwitchingProtocolsEnds", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n\x01\x02",
         false, State::kDone, 101, false, "", 2},
        {"HugeLengthReadToTheBoundThenGivenUp",
         kOk + "Content-Length: 99999999999999999999999\r\n\r\n" +
             std::string(ResponseReader::kMaxBodyBytesRead + 10, 'b'),
         false, State::kDone, 200, false, std::string(Tamsu_HttpClient::kMaxResponseBody, 'b'), 10},
        {"LargerThanKeptReadWhole",
         kOk + "Content-Length: " + std::to_string(2 * Tamsu_HttpClient::kMaxResponseBody) +
             "\r\n\r\n" + std::string(2 * Tamsu_HttpClient::kMaxResponseBody, 'b'),
         false, State::kDone, 200, true, std::string(Tamsu_HttpClient::kMaxResponseBody, 'b'), 0},
        // Each chunk is 6 bytes, its framing counted: the reader stops at
        // the bound, within a chunk's size line or data.
        {"EndlessChunksGivenUpAtTheBound",
         kOk + "Transfer-Encoding: chunked\r\n\r\n" + OneByteChunks(), false, State::kDone, 200,
         false, std::string((ResponseReader::kMaxBodyBytesRead + 5) / 6, 'z'),
         OneByteChunks().size() - ResponseReader::kMaxBodyBytesRead},
        {"EndlessBodyUntilCloseGivenUp",
         kOk + "\r\n" + std::string(ResponseReader::kMaxBodyBytesRead + 1, 'e'), false,
         State::kDone, 200, false, std::string(Tamsu_HttpClient::kMaxResponseBody, 'e'), 1},
        // --- malformed and hostile ---
        {"NothingAtAll", "", true, State::kFailed, 0, false,
         "the server closed the connection without an answer", 0},
        {"Garbage", "SSH-2.0-OpenSSH_9.2\r\n", false, State::kFailed, 0, false,
         "the answer has no status line", 0},
        {"TlsAlert", std::string("\x15\x03\x01\x00\x02\x02\x46", 7), false, State::kFailed, 0,
         false, "the answer has no status line", 0},
        {"LowerCaseVersion", "http/1.1 200 OK\r\n\r\n", false, State::kFailed, 0, false,
         "the answer has no status line", 0},
        {"Http2", "HTTP/2 200\r\n\r\n", false, State::kFailed, 0, false,
         "the answer's status line is not HTTP/1.x", 0},
        {"ShortStatusCode", "HTTP/1.1 20 OK\r\n\r\n", false, State::kFailed, 0, false,
         "the answer's status line has no three-digit status code", 0},
        {"StatusOutOfRange", "HTTP/1.1 600 Odd\r\n\r\n", false, State::kFailed, 0, false,
         "the answer's status code 600 is not from 100 to 599", 0},
        {"TenMegabytesOfHeaders",
         kOk +
             [] {
                 // Lines of 1009 bytes, so that the size is what fails and not the count: 64 KiB
                 // are passed within the 65th line, before the limit of 100 headers comes into
                 // play.
                 std::string headers;
                 while (headers.size() < 10 * 1024 * 1024) {
                     headers += "X-Pad: " + std::string(1000, 'p') + "\r\n";
                 }
                 return headers;
             }(),
         false, State::kFailed, 200, false, "the answer's headers exceed 64 KiB", 0},
        {"OneEndlessHeaderLine", kOk + "X: " + std::string(200 * 1024, 'x'), false, State::kFailed,
         200, false, "the answer's headers exceed 64 KiB", 0},
        {"EndlessInterimAnswers",
         [] {
             // Each interim answer is complete and harmless in its 25 bytes, and 4096 of them are
             // sent. The failure expected shows that the 64 KiB are counted across all of them,
             // here up to the 2622nd; a count begun anew for each would let a server go on
             // forever. The status stays 0, as no final answer came.
             std::string answers;
             while (answers.size() < 100 * 1024) {
                 answers += "HTTP/1.1 100 Continue\r\n\r\n";
             }
             return answers;
         }(),
         false, State::kFailed, 0, false, "the answer's headers exceed 64 KiB", 0},
        {"TooManyHeaders", kOk + ManyHeaders(101) + "\r\n", false, State::kFailed, 200, false,
         "the answer has more than 100 headers", 0},
        {"FoldedHeader", kOk + "X-A: one\r\n two\r\n\r\n", false, State::kFailed, 200, false,
         "the answer continues a header on a folded line", 0},
        {"HeaderWithoutColon", kOk + "Bogus\r\n\r\n", false, State::kFailed, 200, false,
         "the answer has a header line without ':'", 0},
        {"SpaceBeforeColon", kOk + "Content-Length : 5\r\n\r\nhello", false, State::kFailed, 200,
         false, "the answer has a header name that is not a token", 0},
        {"ControlByteInValue", kOk + "X-A: a\x01z\r\n\r\n", false, State::kFailed, 200, false,
         "the answer's header X-A holds a control byte", 0},
        {"BareCarriageReturn", kOk + "X-A: a\rContent-Length: 0\r\n\r\n", false, State::kFailed,
         200, false, "the answer holds a CR that does not end a line", 0},
        {"NegativeLength", kOk + "Content-Length: -5\r\n\r\n", false, State::kFailed, 200, false,
         "the answer's Content-Length is negative", 0},
        {"LengthNotANumber", kOk + "Content-Length: 5x\r\n\r\n", false, State::kFailed, 200, false,
         "the answer's Content-Length is not a number", 0},
        {"LengthWithSign", kOk + "Content-Length: +5\r\n\r\n", false, State::kFailed, 200, false,
         "the answer's Content-Length is not a number", 0},
        {"LengthEmpty", kOk + "Content-Length:\r\n\r\n", false, State::kFailed, 200, false,
         "the answer's Content-Length is not a number", 0},
        {"ConflictingLengths", kOk + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false,
         State::kFailed, 200, false, "the answer has conflicting Content-Length values", 0},
        {"ConflictingLengthList", kOk + "Content-Length: 5, 6\r\n\r\nhello!", false, State::kFailed,
         200, false, "the answer has conflicting Content-Length values", 0},
        {"ChunkedTwice", kOk + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         false, State::kFailed, 200, false, "the answer applies the chunked coding more than once",
         0},
        {"ChunkSizeNotHex", kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, State::kFailed,
         200, false, "the answer's chunk size is not a number", 0},
        {"ChunkSizeEmpty", kOk + "Transfer-Encoding: chunked\r\n\r\n\r\n", false, State::kFailed,
         200, false, "the answer's chunk size is not a number", 0},
        {"ChunkSizeNegative", kOk + "Transfer-Encoding: chunked\r\n\r\n-1\r\n", false,
         State::kFailed, 200, false, "the answer's chunk size is not a number", 0},
        {"ChunkSizeThenJunk", kOk + "Transfer-Encoding: chunked\r\n\r\n5 x\r\nhello\r\n", false,
         State::kFailed, 200, false, "the answer's chunk size is not a number", 0},
        {"ChunkSizeTooLarge", kOk + "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
         false, State::kFailed, 200, false, "the answer's chunk size is too large", 0},
        {"ChunkWithoutCrlf", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n",
         false, State::kFailed, 200, false, "the answer's chunk does not end with CRLF", 0},
        {"OversizedChunkLine",
         kOk + "Transfer-Encoding: chunked\r\n\r\n5;" + std::string(5000, 'e') + "\r\nhello\r\n",
         false, State::kFailed, 200, false, "the answer's chunk size line exceeds 4 KiB", 0},
        {"EndlessTrailers", kOk + "Transfer-Encoding: chunked\r\n\r\n0\r\n" + ManyHeaders(10000),
         false, State::kFailed, 200, false, "the answer's trailers exceed 64 KiB", 0},
        {"FoldedTrailer", kOk + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: a\r\n b\r\n\r\n", false,
         State::kFailed, 200, false, "the answer continues a trailer on a folded line", 0},
        {"EndInTheStatusLine", "HTTP/1.", true, State::kFailed, 0, false,
         "the server closed the connection before the end of the answer's headers", 0},
        {"EndInTheHeaders", kOk + "Content-Le", true, State::kFailed, 200, false,
         "the server closed the connection before the end of the answer's headers", 0},
        {"EndInTheBody", kOk + "Content-Length: 10\r\n\r\nhello", true, State::kFailed, 200, false,
         "the server closed the connection after 5 of the answer's 10 body bytes", 0},
        {"EndInAChunk", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhel", true, State::kFailed,
         200, false, "the server closed the connection before the end of the answer's chunked body",
         0},
        {"EndBeforeTheLastChunk", kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true,
         State::kFailed, 200, false,
         "the server closed the connection before the end of the answer's chunked body", 0},
    };
    return cases;
}

// GoogleTest finds this by the namespace of Case, so it has to stay beside it. Without it a
// failing row would be printed as a dump of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ResponseReaderCase : public ::testing::TestWithParam<Case> {};

// Feeding single bytes puts a cut at each possible place: between CR and LF, within a chunk size,
// within a header's name. A reader that relied on seeing a whole line in one call would pass the
// first round and fail the second.
TEST_P(ResponseReaderCase, FedWholeOrByteByByteEndsTheSame)
{
    const Case& c = GetParam();
    // Byte by byte for what is small; the long ones in pieces of 1000.
    const std::size_t piece = c.bytes.size() < 300 * 1024 ? 1 : 1000;
    for (const std::size_t size : {std::size_t{0}, piece}) {
        // Names the round in the message of a failure, as both rounds run the same expectations.
        SCOPED_TRACE(size == 0 ? "whole" : "in pieces of " + std::to_string(size));
        const Outcome got = Read(c.bytes, size, c.end, c.head);
        EXPECT_EQ(Name(got.state), Name(c.state)) << got.failure;
        EXPECT_EQ(got.status, c.status);
        // The response carries the same code as the reader, also after a failure, and 0 if no
        // final status line was accepted.
        EXPECT_EQ(got.response.nRequestCode, c.status);
        // One byte of any kind counts as a started answer, garbage too. Only NothingAtAll, with no
        // bytes, expects false.
        EXPECT_EQ(got.started, !c.bytes.empty());
        if (c.state == State::kDone) {
            EXPECT_EQ(got.keepAlive, c.keepAlive);
            EXPECT_EQ(got.response.strBody.size(), c.body.size());
            // Compared as a truth value so that a mismatch does not print two huge bodies; the
            // sizes, compared just before, give the first hint.
            EXPECT_TRUE(got.response.strBody == c.body);
            // Exact in both rounds: in ByLengthThenTheNextAnswer the 12 bytes of "HTTP/1.1 200"
            // have to be left whether they came along with the body or not. A reader that noticed
            // the end one byte late would show 11.
            EXPECT_EQ(c.bytes.size() - got.consumed, c.unread);
            EXPECT_EQ(got.failure, "");
        } else {
            // The place in the stream where a next answer would begin is not known after a
            // failure, so even a reader that had seen nothing but good headers until then has to
            // say no.
            EXPECT_FALSE(got.keepAlive);
            EXPECT_EQ(got.failure, c.body);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, ResponseReaderCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& c) {
                             // GoogleTest takes this as the last part of the test's name: it has
                             // to be unique among the rows and made of letters, digits and
                             // underscores, so a row's name can hold no spaces or dashes.
                             return std::string(c.param.name);
                         });

// Names are matched without regard to case, but kept as first sent: the two cookie headers become
// one entry under "Set-Cookie" with ", " between the values, and "server" stays in lower case
// while still filling strServerName. A header without a value is kept as an empty one.
TEST(ResponseReader, GivesTheHeadersJoinedAndTheirNamesAsSent)
{
    const Outcome got = Read(kOk +
                                 "server: edge/1\r\nContent-Type: text/plain\r\nSet-Cookie: a=1\r\n"
                                 "set-cookie: b=2\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n",
                             0, false);
    ASSERT_EQ(Name(got.state), Name(State::kDone));
    EXPECT_EQ(got.response.strServerName, "edge/1");
    EXPECT_EQ(got.response.strContentType, "text/plain");
    const std::map<std::string, std::string> expected{{"server", "edge/1"},
                                                      {"Content-Type", "text/plain"},
                                                      {"Set-Cookie", "a=1, b=2"},
                                                      {"X-Empty", ""},
                                                      {"Content-Length", "0"}};
    EXPECT_EQ(got.response.vrHeader, expected);
}

// Once done or failed, the reader takes no more bytes and the end changes
// nothing.
TEST(ResponseReader, AnEndedAnswerTakesNothingMore)
{
    // One answer that ends as done and one that ends as failed, as both ends have to be final.
    for (const std::string& bytes :
         {kOk + "Content-Length: 0\r\n\r\n", std::string("garbage\r\n")}) {
        ResponseReader reader;
        std::size_t consumed = 0;
        const State state = reader.Feed(bytes.data(), bytes.size(), consumed);
        ASSERT_NE(Name(state), Name(State::kNeedMore));
        const std::string failure = reader.Failure();
        // These 18 bytes are a good start of another answer, so a reader that began anew would
        // give itself away by another state.
        EXPECT_EQ(Name(reader.Feed("HTTP/1.1 500 X\r\n\r\n", 18, consumed)), Name(state));
        // The variable still holds the count of the first call, so the reader has to set it to 0
        // and not merely leave it alone.
        EXPECT_EQ(consumed, 0u);
        EXPECT_EQ(Name(reader.FeedEnd()), Name(state));
        // The first reason stays: neither more bytes nor the close may replace it with a later
        // one.
        EXPECT_EQ(reader.Failure(), failure);
    }
}

// --- the summary of an error page --------------------------------------------

// The pages as nginx 1.22 serves them: its 400 for a missing client
// certificate and its 502, bytes as received.
const std::string kNginx400 =
    "<html>\r\n<head><title>400 No required SSL certificate was sent</title></head>\r\n<body>\r\n"
    "<center><h1>400 Bad Request</h1></center>\r\n<center>No required SSL certificate was "
    "sent</center>\r\n<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n";
// The title begins with the status code, which the summary leaves out when text follows it: "502
// Bad Gateway" gives "Bad Gateway". A title of "404" alone is kept, as there is nothing else to
// show.
const std::string kNginx502 =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
    "Gateway</h1></center>\r\n<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n";

// The rows fix how a body becomes one short line: the first text found in a page, with tags,
// styles, scripts and comments skipped, entities decoded and runs of blanks made one; for plain
// text, the first line that is not blank. A body that is not text gives an empty summary, even if
// it is declared as text/plain.
TEST(AnswerSummary, TheFirstTextOfAPagePrintableAndShort)
{
    struct Summary {
        std::string body;
        std::string contentType;
        std::string summary;
    };
    // The length is given because the bytes include zeros: made from the literal alone, the string
    // would end before the first of them, after 3 bytes.
    const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9", 15);
    // Some literals below are split after a hex escape because the escape would otherwise swallow
    // the letter behind it: \x9f followed by e reads as one longer number. A character outside
    // ASCII gives one '?' however many bytes it has, while control bytes vanish. A cut summary has
    // 197 characters and three dots, 200 in all.
    const std::vector<Summary> cases = {
        {kNginx400, "text/html", "No required SSL certificate was sent"},
        {kNginx502, "text/html", "Bad Gateway"},
        {kNginx502, "", "Bad Gateway"},
        {"<!DOCTYPE html><html><head><style>p{}</style><script>x()</script></head><body>"
         "<!-- note --><h1>Batch <b>refused</b> &amp; logged</h1><p>later</p></body></html>",
         "text/html; charset=utf-8", "Batch refused & logged"},
        {"<html><head><title>Error &lt;42&gt; &#x41;&#66; &unknown;</title></head></html>",
         "TEXT/HTML", "Error <42> AB &unknown;"},
        {"<html><head><title>404</title></head></html>", "text/html", "404"},
        {"<html><head><title> </title></head><body>\n  Nothing   here\n</body></html>", "text/html",
         "Nothing here"},
        {"\n\n  batch refused:\tbad JSON  \nsecond line\n", "text/plain",
         "batch refused: bad JSON"},
        {"{\"error\": \"too large\"}", "application/json", "{\"error\": \"too large\"}"},
        {"400 bad batch", "", "400 bad batch"},
        {"Gr\xc3\xb6\xc3\x9f"
         "e \xc3\xbc"
         "berschritten \xff!",
         "text/plain; charset=utf-8", "Gr??e ?berschritten ?!"},
        {"a\x01"
         "b\x7f"
         "c",
         "text/plain", "abc"},
        {std::string(500, 'w'), "text/plain", std::string(197, 'w') + "..."},
        {gzip, "application/octet-stream", ""},
        {gzip, "", ""},
        {gzip, "text/plain", ""},
        {"\x89PNG\r\n\x1a\n", "image/png", ""},
        {"", "text/html", ""},
        {"   \r\n\t", "text/plain", ""},
    };
    for (const Summary& c : cases) {
        const std::string summary = AnswerSummary(c.body, c.contentType);
        EXPECT_EQ(summary, c.summary) << c.body.substr(0, 80);
        EXPECT_LE(summary.size(), 200u);
        for (const char byte : summary) {
            // Holds whether char is signed or not: a byte from 0x80 up is either negative and
            // fails the first comparison, or too large and fails the second.
            EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << c.body.substr(0, 80);
        }
    }
}

// A 502 page read from a running nginx, through the reader, whose proxy
// target takes no connections.
TEST(AnswerSummary, OfARunningNginxsBadGateway)
{
    if (Nginx::Program().empty()) {
        GTEST_SKIP() << "nginx is not installed (Debian: apt-get install nginx)";
    }
    const TestCertificates& certificates = TestCertificates::Made();
    ASSERT_TRUE(certificates.Ok()) << "openssl: " << certificates.Why();
    // The proxy target is a loopback port on which nothing listens, so nginx has to answer with
    // its own 502 page.
    const NginxSite site = ExampleSiteOnLoopback(ClosedLoopbackPort(), certificates.good);
    Nginx nginx(site);
    std::string why;
    ASSERT_TRUE(nginx.Start(why)) << why;

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Ten seconds for each receive. Should the answer not end by its own bytes, the call returns
    // with an error and the test fails, where it would otherwise wait on a connection that nginx
    // keeps open.
    const timeval patience{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.sin_port = htons(static_cast<uint16_t>(site.httpPort));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    // Content-Length matches the two bytes of "[]". The request does not ask for the connection to
    // be closed, which the expectation on KeepAlive() below depends on.
    const std::string request =
        "POST /api/unloadlog HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: 2\r\n\r\n[]";
    // MSG_NOSIGNAL turns a connection already closed by the peer into a failed expectation;
    // without it SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    ResponseReader reader;
    State state = State::kNeedMore;
    // At one byte a round this also caps the answer at 10000 bytes, far more than the small error
    // page needs, so that the loop ends in any case.
    for (int reads = 0; state == State::kNeedMore && reads < 10000; ++reads) {
        char byte = 0;  // one at a time, as a trickling server would give them
        const ssize_t got = ::recv(fd, &byte, 1, 0);
        // A close (0) and an error or timeout (-1) are treated alike: the reader is told that
        // nothing more comes, and its reason then appears in the assertion after the loop.
        if (got <= 0) {
            state = reader.FeedEnd();
            break;
        }
        std::size_t consumed = 0;
        state = reader.Feed(&byte, 1, consumed);
    }
    ::close(fd);
    ASSERT_EQ(Name(state), Name(State::kDone)) << reader.Failure();
    tag_http_response response;
    reader.MoveInto(response);
    EXPECT_EQ(response.nRequestCode, 502);
    // The answer ended by its own framing and not by a close, so the connection could take another
    // request.
    EXPECT_TRUE(reader.KeepAlive());
    EXPECT_EQ(AnswerSummary(response.strBody, response.strContentType), "Bad Gateway")
        << response.strBody;
}

}  // namespace
