// SPDX-License-Identifier: MIT
// Stands in for the answer reader until its own lands: status line,
// headers, a body by Content-Length, chunks or the close, bounded. The
// interface gives the reader no members, so its state is kept in a table
// by the reader's address, reset when a reader is made there.
#include "ResponseReader.h"

#include <strings.h>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Parses one HTTP response from pieces of any size by stepping a state machine kept in a table
// beside the reader. Feed collects the head until its blank line, ReadHead then picks the framing,
// and the body goes by count, by chunks or until the close, with Keep storing a bounded part. Feed
// stops taking bytes once the result leaves kNeedMore, so what follows stays with the caller.
// FeedEnd settles what a closed connection means. MoveInto empties the stored response, so it
// belongs after the end.
constexpr std::size_t kMaxDiscarded = 8u * 1024 * 1024;

enum class Phase { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer, kEnd };

struct Parsed {
    Phase phase = Phase::kHead;
    std::string head;
    std::string line;
    int32_t status = 0;
    bool bHttp10 = false;
    bool bClose = false;
    bool bKeepAlive = false;
    bool bChunked = false;
    bool bLength = false;
    bool bHead = false;
    bool bStarted = false;
    // Bytes still to come of the body or of the current chunk. The value ~0ULL marks a body that
    // ends with the connection; Number takes at most 15 digits, so no parsed length can equal it.
    unsigned long long left = 0;
    // Body bytes offered so far, both kept and dropped, without chunk size lines or trailers.
    std::size_t seen = 0;
    ResponseReader::State result = ResponseReader::State::kNeedMore;
    std::string failure;
    tag_http_response response;
};

std::mutex g_mutex;
std::map<const ResponseReader*, std::unique_ptr<Parsed>> g_parsed;

// The lock covers only the lookup. The reference stays valid while other readers are added,
// because the map holds pointers, but one reader must not be used by two threads at once. The
// entry is found by the address the constructor registered, so a reader has to stay where it was
// made: a copy elsewhere has no entry of its own.
Parsed& Of(const ResponseReader* reader)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return *g_parsed[reader];
}

ResponseReader::State Fail(Parsed& p, const std::string& why)
{
    p.failure = why;
    p.result = ResponseReader::State::kFailed;
    return p.result;
}

std::string Trimmed(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) {
        ++begin;
    }
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The limit of 15 digits keeps the result within 64 bits even in base 16, where it needs at most
// 60. Leading zeros count towards it. Signs and spaces are refused. In base 16 "1a" gives 1 * 16 +
// 10 = 26.
bool Number(const std::string& text, unsigned long long& value, int base)
{
    if (text.empty() || text.size() > 15) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        const int digit = std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0'
                          : base == 16 && std::isxdigit(static_cast<unsigned char>(c)) != 0
                              ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                              : -1;
        if (digit < 0) {
            return false;
        }
        value =
            value * static_cast<unsigned long long>(base) + static_cast<unsigned long long>(digit);
    }
    return true;
}

// The head is whole: status line and headers.
ResponseReader::State ReadHead(Parsed& p)
{
    std::size_t at = p.head.find("\r\n");
    const std::string status = p.head.substr(0, at);
    // The shortest line accepted is "HTTP/1.1 200", 12 characters, which also keeps the fixed
    // positions read below within the string. The reason phrase may be absent.
    if (status.size() < 12 || status.compare(0, 7, "HTTP/1.") != 0 || status[8] != ' ' ||
        std::isdigit(static_cast<unsigned char>(status[9])) == 0 ||
        std::isdigit(static_cast<unsigned char>(status[10])) == 0 ||
        std::isdigit(static_cast<unsigned char>(status[11])) == 0) {
        return Fail(p, "the answer has no HTTP status line");
    }
    p.bHttp10 = status[7] == '0';
    p.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
    p.response.vrHeader.clear();
    std::size_t count = 0;
    // Here at is the CRLF before the next line. In "HTTP/1.1 200 OK", CRLF, "A: b", CRLF, it
    // starts at 15 and next is 21, so the line begins at 17 and has 21 - 15 - 2 = 4 characters.
    // The empty line closing the head ends the loop.
    while (at != std::string::npos && at + 2 < p.head.size()) {
        const std::size_t next = p.head.find("\r\n", at + 2);
        const std::string line = p.head.substr(at + 2, next - at - 2);
        at = next;
        if (line.empty()) {
            break;
        }
        if (++count > ResponseReader::kMaxHeaderCount) {
            return Fail(p, "the answer has too many headers");
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) {
            return Fail(p, "the answer has a malformed header line");
        }
        const std::string name = line.substr(0, colon);
        const std::string value = Trimmed(line.substr(colon + 1));
        std::string& kept = p.response.vrHeader[name];
        kept = kept.empty() ? value : kept + ", " + value;
        if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            unsigned long long length = 0;
            if (!Number(value, length, 10)) {
                return Fail(p, "the answer's Content-Length is not a number");
            }
            // A repeated Content-Length is accepted when it has the same value. Two different ones
            // would leave the end of the body in doubt.
            if (p.bLength && length != p.left) {
                return Fail(p, "the answer has two different Content-Length headers");
            }
            p.bLength = true;
            p.left = length;
        } else if (strcasecmp(name.c_str(), "Transfer-Encoding") == 0) {
            // The whole value must be "chunked", so a list such as "gzip, chunked" fails here
            // instead of handing a still encoded body to the caller.
            if (strcasecmp(value.c_str(), "chunked") != 0) {
                return Fail(p, "the answer's Transfer-Encoding is not chunked");
            }
            p.bChunked = true;
        } else if (strcasecmp(name.c_str(), "Connection") == 0) {
            // Both flags only ever turn on, so a later Connection header cannot cancel an earlier
            // "close".
            p.bClose = p.bClose || strcasestr(value.c_str(), "close") != nullptr;
            p.bKeepAlive = p.bKeepAlive || strcasestr(value.c_str(), "keep-alive") != nullptr;
        } else if (strcasecmp(name.c_str(), "Server") == 0) {
            p.response.strServerName = value;
        } else if (strcasecmp(name.c_str(), "Content-Type") == 0) {
            p.response.strContentType = value;
        }
    }
    // An interim answer is dropped with its headers and framing flags, so that none of them leak
    // into the final one, and the reader waits for another head. Status 101 is not skipped, since
    // no further HTTP answer follows it.
    if (p.status >= 100 && p.status < 200 && p.status != 101) {
        const int32_t keep = 0;
        (void)keep;
        p.head.clear();
        p.bLength = p.bChunked = p.bClose = p.bKeepAlive = false;
        p.response = tag_http_response();
        p.phase = Phase::kHead;
        return ResponseReader::State::kNeedMore;
    }
    // The order decides the framing: a bodiless answer ends here even if it declares a length, and
    // chunked coding wins over Content-Length.
    if (p.bHead || p.status == 204 || p.status == 304) {
        p.phase = Phase::kEnd;
    } else if (p.bChunked) {
        p.phase = Phase::kChunkSize;
    } else if (p.bLength) {
        p.phase = p.left == 0 ? Phase::kEnd : Phase::kBody;
    } else {
        // With neither coding nor length, only the close marks the end, so the connection cannot
        // carry another request.
        p.bClose = true;
        p.left = ~0ULL;
        p.phase = Phase::kBody;
    }
    return ResponseReader::State::kNeedMore;
}

// Bytes past kMaxResponseBody are counted but not stored. It returns false once the count passes
// that limit plus kMaxDiscarded, and the caller must then stop reading. The stored body never
// exceeds the limit, so room cannot wrap around.
bool Keep(Parsed& p, const char* data, std::size_t length)
{
    p.seen += length;
    const std::size_t room = Tamsu_HttpClient::kMaxResponseBody - p.response.strBody.size();
    p.response.strBody.append(data, std::min(room, length));
    return p.seen <= Tamsu_HttpClient::kMaxResponseBody + kMaxDiscarded;
}

}  // namespace

ResponseReader::ResponseReader(bool bHeadRequest)
{
    std::unique_ptr<Parsed> fresh(new Parsed);
    fresh->bHead = bHeadRequest;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_parsed[this] = std::move(fresh);
}

ResponseReader::State ResponseReader::Feed(const char* data, std::size_t length,
                                           std::size_t& consumed)
{
    Parsed& p = Of(this);
    consumed = 0;
    if (length > 0) {
        p.bStarted = true;
    }
    // One call may pass through several phases, for instance a head, its body and the end, until
    // the input runs out or the result is settled.
    while (consumed < length && p.result == State::kNeedMore) {
        const char* at = data + consumed;
        const std::size_t left = length - consumed;
        switch (p.phase) {
            case Phase::kHead: {
                const std::size_t before = p.head.size();
                // Four bytes beyond the limit leave room for the blank line after a head of
                // exactly kMaxHeaderBytes. A head longer than the limit without its end fails
                // below, so before never exceeds the cap and the subtraction cannot wrap.
                p.head.append(at, std::min(left, kMaxHeaderBytes + 4 - before));
                // The blank line may be split between two calls, so the search goes back three
                // bytes into what was already held.
                const std::size_t end = p.head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
                if (end == std::string::npos) {
                    consumed += p.head.size() - before;
                    if (p.head.size() > kMaxHeaderBytes) {
                        return Fail(p, "the answer's headers exceed 64 KiB");
                    }
                    // Five bytes are enough to turn away a peer that does not speak HTTP, without
                    // waiting for a blank line that may never come.
                    if (p.head.size() >= 5 && p.head.compare(0, 5, "HTTP/") != 0) {
                        return Fail(p, "the answer has no HTTP status line");
                    }
                    break;
                }
                // Only the new bytes up to the blank line count. With 20 bytes held, 50 arriving
                // and the blank line found at 30, 30 + 4 - 20 = 14 are consumed and the other 36
                // go to the next phase.
                consumed += end + 4 - before;
                p.head.resize(end + 4);
                // The returned state can be ignored because a failure is also stored in p.result,
                // which the loop tests.
                ReadHead(p);
                break;
            }
            case Phase::kBody: {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<unsigned long long>(left, p.left));
                if (!Keep(p, at, take)) {
                    // Too much body still ends as done, because the status and the kept part are
                    // usable. bClose stops reuse, since unread body bytes would be taken for the
                    // next answer.
                    p.bClose = true;  // read no further: the rest stays unread
                    p.phase = Phase::kEnd;
                    break;
                }
                consumed += take;
                if (p.left != ~0ULL) {
                    p.left -= take;
                    if (p.left == 0) {
                        p.phase = Phase::kEnd;
                    }
                }
                break;
            }
            case Phase::kChunkSize:
            case Phase::kChunkEnd:
            case Phase::kTrailer: {
                // These three phases read whole lines, a byte at a time. The partial line lives in
                // p.line, so it may span calls. It is limited to 1024 bytes, CR included, and a
                // bare LF ends it too.
                const char c = *at;
                ++consumed;
                if (c != '\n') {
                    p.line += c;
                    if (p.line.size() > 1024) {
                        return Fail(p, "the answer has a chunk line beyond its bounds");
                    }
                    break;
                }
                std::string line = p.line;
                p.line.clear();
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                // Right after the chunk's data only a line end may come. Any other byte means that
                // the announced size was wrong.
                if (p.phase == Phase::kChunkEnd) {
                    if (!line.empty()) {
                        return Fail(p, "the answer has a chunk without its line end");
                    }
                    p.phase = Phase::kChunkSize;
                } else if (p.phase == Phase::kTrailer) {
                    if (line.empty()) {
                        p.phase = Phase::kEnd;
                    }
                } else {
                    // Extensions after ';' are ignored: "1a;x=1" is read as "1a", a chunk of 26
                    // bytes. Size 0 is the last chunk, after which trailer lines are read and
                    // dropped up to an empty one.
                    const std::string size = Trimmed(line.substr(0, line.find(';')));
                    unsigned long long value = 0;
                    if (!Number(size, value, 16)) {
                        return Fail(p, "the answer has a bad chunk size");
                    }
                    p.left = value;
                    p.phase = value == 0 ? Phase::kTrailer : Phase::kChunkData;
                }
                break;
            }
            case Phase::kChunkData: {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<unsigned long long>(left, p.left));
                if (!Keep(p, at, take)) {
                    p.bClose = true;  // read no further: the rest stays unread
                    p.phase = Phase::kEnd;
                    break;
                }
                consumed += take;
                p.left -= take;
                if (p.left == 0) {
                    p.phase = Phase::kChunkEnd;
                }
                break;
            }
            case Phase::kEnd:
                break;
        }
        if (p.phase == Phase::kEnd) {
            p.result = State::kDone;
        }
    }
    if (p.phase == Phase::kEnd && p.result == State::kNeedMore) {
        p.result = State::kDone;
    }
    return p.result;
}

ResponseReader::State ResponseReader::FeedEnd()
{
    Parsed& p = Of(this);
    if (p.result != State::kNeedMore) {
        return p.result;
    }
    // Only a body without a declared length may end this way. A counted body that is cut short
    // falls through to a failure, so a truncated answer is not taken for a whole one.
    if (p.phase == Phase::kBody && p.left == ~0ULL) {
        p.result = State::kDone;
        return p.result;
    }
    if (!p.bStarted) {
        return Fail(p, "the server closed the connection without an answer");
    }
    return Fail(p, p.phase == Phase::kHead
                       ? "the server closed the connection in the answer's headers"
                       : "the server closed the connection in the answer's body");
}

ResponseReader::State ResponseReader::GetState() const { return Of(this).result; }

bool ResponseReader::Started() const { return Of(this).bStarted; }

int32_t ResponseReader::Status() const { return Of(this).status; }

bool ResponseReader::KeepAlive() const
{
    const Parsed& p = Of(this);
    // HTTP/1.1 persists unless told to close, while HTTP/1.0 needs an explicit keep-alive. "close"
    // wins when both are present.
    return p.result == State::kDone && !p.bClose && (!p.bHttp10 || p.bKeepAlive);
}

// The reference points into the table entry, so it is good only until another reader is made at
// the same address.
const std::string& ResponseReader::Failure() const { return Of(this).failure; }

// The strings and headers are moved out, so a second call has only the status left to give.
void ResponseReader::MoveInto(tag_http_response& response)
{
    Parsed& p = Of(this);
    response.nRequestCode = p.status;
    response.strBody = std::move(p.response.strBody);
    response.vrHeader = std::move(p.response.vrHeader);
    response.strServerName = std::move(p.response.strServerName);
    response.strContentType = std::move(p.response.strContentType);
}

// Starts after "<title>" if there is one, otherwise at the beginning, and skips tags until text
// appears. The next '<' or line end stops it: "<title>400 Bad Request</title>" gives "400 Bad
// Request". Bytes outside printable ASCII are dropped, and the content type plays no part.
std::string AnswerSummary(const std::string& body, const std::string&)
{
    std::string text;
    const std::size_t title = body.find("<title>");
    std::size_t at = title != std::string::npos ? title + 7 : 0;
    while (at < body.size() && text.size() < 200) {
        const char c = body[at++];
        if (c == '<' || c == '\n' || c == '\r') {
            if (!text.empty()) {
                break;
            }
            if (c == '<') {
                // An unclosed tag runs to the end of the body, which also ends the outer loop.
                while (at < body.size() && body[at] != '>') {
                    ++at;
                }
                ++at;
            }
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f) {
            text += c;
        }
    }
    return Trimmed(text);
}
