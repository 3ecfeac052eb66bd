// SPDX-License-Identifier: MIT
// Fuzz target for the answer reader: one answer fed whole and fed in pieces
// must end alike (state, status, keep-alive, reason, the body and headers
// it kept, and the bytes it took when done); it takes no more than it is given, keeps no more than
// the client's bound, fails only with a reason, and the end of the
// connection always ends it. The summary of its body, and of the input
// itself, is short printable ASCII.
//
// Input layout: a flag byte (bit 0: the input is built from fragments of
// answers, one per byte, so that most inputs get past the status line; bit
// 1: the answer to a HEAD request; bits 2-7: the piece size less one), then
// the answer or its fragments.
#include "ResponseReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char* const kFragments[] = {
    "HTTP/1.1 200 OK\r\n",
    "HTTP/1.0 404 Not Found\r\n",
    "HTTP/1.1 100 Continue\r\n",
    "HTTP/1.1 204 No Content\r\n",
    "HTTP/1.1 101 Switching Protocols\r\n",
    "HTTP/1.1 304 Not Modified\r\n",
    "HTTP/2 200\r\n",
    "Content-Length: 5\r\n",
    "Content-Length: 0\r\n",
    "Content-Length: -1\r\n",
    "Content-Length: 5, 6\r\n",
    "Content-Length: 99999999999999999999999\r\n",
    "Transfer-Encoding: chunked\r\n",
    "Transfer-Encoding: gzip\r\n",
    "Connection: close\r\n",
    "Connection: keep-alive\r\n",
    "Content-Type: text/html\r\n",
    "X-A: b\r\n",
    " folded\r\n",
    "\r\n",
    "\n",
    "\r",
    "5\r\n",
    "0\r\n",
    "1;ext=v\r\n",
    "ffffffffffffffffff\r\n",
    "hello",
    "<html><head><title>502 Bad Gateway</title></head>",
    "<body><h1>x</h1></body></html>",
    ":",
    " ",
};
constexpr std::size_t kFragmentCount = sizeof kFragments / sizeof kFragments[0];

std::string Built(const uint8_t* data, std::size_t size)
{
    std::string answer;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] < kFragmentCount) {
            answer += kFragments[data[i]];
        } else if (data[i] < kFragmentCount + 8) {
            answer.append(std::size_t{1} << (data[i] - kFragmentCount + 4), 'b');
        } else {
            answer += static_cast<char>(data[i]);
        }
    }
    return answer;
}

struct Read {
    ResponseReader::State state;
    int32_t status;
    bool keepAlive;
    std::string failure;
    std::size_t consumed;
    tag_http_response response;
};

[[noreturn]] void Fault(const std::string& what)
{
    std::fprintf(stderr, "answer reader fault: %s\n", what.c_str());
    std::abort();
}

Read ReadAll(const std::string& answer, std::size_t piece, bool head)
{
    ResponseReader reader(head);
    Read read{};
    std::size_t at = 0;
    read.state = ResponseReader::State::kNeedMore;
    while (read.state == ResponseReader::State::kNeedMore && at < answer.size()) {
        const std::size_t length = std::min(piece, answer.size() - at);
        std::size_t consumed = length + 1;
        read.state = reader.Feed(answer.data() + at, length, consumed);
        if (consumed > length ||
            (read.state == ResponseReader::State::kNeedMore && consumed != length)) {
            Fault("took " + std::to_string(consumed) + " of " + std::to_string(length) + " bytes");
        }
        at += consumed;
    }
    if (read.state == ResponseReader::State::kNeedMore) {
        read.state = reader.FeedEnd();
        if (read.state == ResponseReader::State::kNeedMore) {
            Fault("the end of the connection did not end the answer");
        }
    }
    if ((read.state == ResponseReader::State::kFailed) == reader.Failure().empty()) {
        Fault("a failure without a reason, or a reason without a failure: " + reader.Failure());
    }
    if (reader.KeepAlive() && read.state != ResponseReader::State::kDone) {
        Fault("a failed answer keeps the connection");
    }
    read.status = reader.Status();
    read.keepAlive = reader.KeepAlive();
    read.failure = reader.Failure();
    read.consumed = at;
    reader.MoveInto(read.response);
    if (read.response.strBody.size() > Tamsu_HttpClient::kMaxResponseBody) {
        Fault("kept " + std::to_string(read.response.strBody.size()) + " bytes of body");
    }
    if (read.response.nRequestCode != read.status) {
        Fault("the response's status is not the reader's");
    }
    return read;
}

void CheckSummary(const std::string& body, const std::string& type)
{
    const std::string summary = AnswerSummary(body, type);
    if (summary.size() > 200) {
        Fault("a summary of " + std::to_string(summary.size()) + " bytes");
    }
    for (const char c : summary) {
        if (c < 0x20 || c > 0x7E) {
            Fault("a summary with an unprintable byte: " + summary);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t flags = data[0];
    const std::string answer = (flags & 1) != 0
                                   ? Built(data + 1, size - 1)
                                   : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool head = (flags & 2) != 0;
    const std::size_t piece = (flags >> 2) + 1u;
    const Read whole = ReadAll(answer, answer.size() + 1, head);
    const Read pieces = ReadAll(answer, piece, head);
    if (whole.state != pieces.state || whole.status != pieces.status ||
        whole.keepAlive != pieces.keepAlive || whole.failure != pieces.failure ||
        (whole.state == ResponseReader::State::kDone && whole.consumed != pieces.consumed) ||
        whole.response.strBody != pieces.response.strBody ||
        whole.response.vrHeader != pieces.response.vrHeader) {
        Fault("fed in pieces of " + std::to_string(piece) + " it ends otherwise: \"" +
              pieces.failure + "\" against \"" + whole.failure + "\"");
    }
    CheckSummary(whole.response.strBody, whole.response.strContentType);
    CheckSummary(answer, std::string());
    CheckSummary(answer, "text/html");
    return 0;
}
