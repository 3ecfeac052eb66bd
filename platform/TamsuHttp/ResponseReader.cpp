// SPDX-License-Identifier: MIT
#include "ResponseReader.h"

#include "HexDigit.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr std::uint64_t kNoLength = std::numeric_limits<std::uint64_t>::max();

std::string KiB(std::size_t bytes) { return std::to_string(bytes / 1024) + " KiB"; }

bool EqualNoCase(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// The bytes a header name may hold (a token).
bool IsTokenByte(unsigned char byte)
{
    return (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
           (byte >= 'A' && byte <= 'Z') ||
           std::strchr("!#$%&'*+-.^_`|~", static_cast<char>(byte)) != nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trimmed(const std::string& text, std::size_t begin, std::size_t end)
{
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// The comma-separated elements of a field value, trimmed, empty ones left
// out.
std::vector<std::string> Elements(const std::string& value)
{
    std::vector<std::string> elements;
    std::size_t begin = 0;
    while (begin <= value.size()) {
        const std::size_t comma = std::min(value.find(',', begin), value.size());
        std::string element = Trimmed(value, begin, comma);
        if (!element.empty()) {
            elements.push_back(std::move(element));
        }
        begin = comma + 1;
    }
    return elements;
}

}  // namespace

ResponseReader::ResponseReader(bool bHeadRequest) : m_bHead(bHeadRequest) {}

ResponseReader::State ResponseReader::GetState() const { return m_state; }

bool ResponseReader::Started() const { return m_bStarted; }

int32_t ResponseReader::Status() const
{
    // An interim answer's code is not the answer's.
    return m_status >= 200 || m_status == 101 ? m_status : 0;
}

bool ResponseReader::KeepAlive() const { return m_state == State::kDone && m_bKeepAlive; }

const std::string& ResponseReader::Failure() const { return m_failure; }

void ResponseReader::Fail(std::string why)
{
    m_state = State::kFailed;
    m_phase = Phase::kEnded;
    m_failure = std::move(why);
}

void ResponseReader::Finish(bool keepAlive)
{
    m_state = State::kDone;
    m_phase = Phase::kEnded;
    m_bKeepAlive = keepAlive;
}

void ResponseReader::StartAnswer()
{
    m_phase = Phase::kStatusLine;
    m_status = 0;
    m_headerCount = 0;
    m_headers.clear();
    m_bHaveLength = false;
    m_length = 0;
    m_bTransferCoding = false;
    m_chunkedCount = 0;
    m_bChunkedLast = false;
    m_bConnectionClose = false;
    m_bConnectionKeepAlive = false;
}

ResponseReader::State ResponseReader::Feed(const char* data, std::size_t length,
                                           std::size_t& consumed)
{
    consumed = 0;
    if (m_state != State::kNeedMore) {
        return m_state;
    }
    if (length != 0) {
        m_bStarted = true;
    }
    std::size_t at = 0;
    while (at < length && m_state == State::kNeedMore) {
        switch (m_phase) {
            case Phase::kLengthBody:
            case Phase::kChunkData:
            case Phase::kUntilClose:
                TakeBody(data, length, at);
                break;
            case Phase::kChunkEnd: {
                const char byte = data[at++];
                ++m_bodyBytesRead;
                if (byte == '\r' && !m_bSawCr) {
                    m_bSawCr = true;
                } else if (byte == '\n') {
                    m_bSawCr = false;
                    m_phase = Phase::kChunkSize;
                } else {
                    Fail("the answer's chunk does not end with CRLF");
                }
                break;
            }
            case Phase::kEnded:
                at = length;
                break;
            default:
                TakeLine(data, length, at);
                break;
        }
        if (m_state == State::kNeedMore && m_bodyBytesRead >= kMaxBodyBytesRead &&
            m_phase != Phase::kStatusLine && m_phase != Phase::kHeaders) {
            Finish(false);
        }
    }
    consumed = at;
    return m_state;
}

// Reads up to the next LF into m_line, within the bound of the line's part.
void ResponseReader::TakeLine(const char* data, std::size_t length, std::size_t& at)
{
    const void* found = std::memchr(data + at, '\n', length - at);
    const std::size_t end = found == nullptr
                                ? length
                                : static_cast<std::size_t>(static_cast<const char*>(found) - data);
    m_line.append(data + at, end - at);
    const std::size_t taken = end - at + (found == nullptr ? 0 : 1);
    at += taken;
    switch (m_phase) {
        case Phase::kStatusLine:
        case Phase::kHeaders:
            // Whether it is an answer at all is known from its first bytes,
            // however they come.
            if (m_phase == Phase::kStatusLine &&
                m_line.compare(0, std::min<std::size_t>(m_line.size(), 5), "HTTP/", 0,
                               std::min<std::size_t>(m_line.size(), 5)) != 0) {
                Fail("the answer has no status line");
                return;
            }
            m_headerBytes += taken;
            if (m_headerBytes > kMaxHeaderBytes) {
                Fail("the answer's headers exceed " + KiB(kMaxHeaderBytes));
                return;
            }
            break;
        case Phase::kTrailers:
            m_trailerBytes += taken;
            m_bodyBytesRead += taken;
            if (m_trailerBytes > kMaxHeaderBytes) {
                Fail("the answer's trailers exceed " + KiB(kMaxHeaderBytes));
                return;
            }
            break;
        default:
            m_bodyBytesRead += taken;
            if (m_line.size() > kMaxChunkLineBytes) {
                Fail("the answer's chunk size line exceeds " + KiB(kMaxChunkLineBytes));
                return;
            }
            break;
    }
    if (found == nullptr) {
        return;
    }
    if (!m_line.empty() && m_line.back() == '\r') {
        m_line.pop_back();
    }
    if (m_line.find('\r') != std::string::npos) {
        Fail("the answer holds a CR that does not end a line");
        return;
    }
    std::string line;
    line.swap(m_line);
    OnLine(line);
}

void ResponseReader::OnLine(const std::string& line)
{
    switch (m_phase) {
        case Phase::kStatusLine:
            OnStatusLine(line);
            break;
        case Phase::kHeaders:
            OnHeaderLine(line, false);
            break;
        case Phase::kTrailers:
            OnHeaderLine(line, true);
            break;
        case Phase::kChunkSize:
            OnChunkSizeLine(line);
            break;
        default:
            break;
    }
}

// "HTTP/1.x NNN reason"; the reason may be empty, its space too.
void ResponseReader::OnStatusLine(const std::string& line)
{
    if (line.size() < 8 || line[5] != '1' || line[6] != '.' || line[7] < '0' || line[7] > '9' ||
        (line.size() > 8 && line[8] != ' ')) {
        Fail("the answer's status line is not HTTP/1.x");
        return;
    }
    m_minorVersion = line[7] - '0';
    if (line.size() < 12 ||
        !std::all_of(line.begin() + 9, line.begin() + 12,
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        (line.size() > 12 && line[12] != ' ')) {
        Fail("the answer's status line has no three-digit status code");
        return;
    }
    const int32_t status = std::stoi(line.substr(9, 3));
    if (status < 100 || status > 599) {
        Fail("the answer's status code " + std::to_string(status) + " is not from 100 to 599");
        return;
    }
    for (std::size_t i = 12; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            Fail("the answer's status line holds a control byte");
            return;
        }
    }
    m_status = status;
    m_phase = Phase::kHeaders;
}

void ResponseReader::OnHeaderLine(const std::string& line, bool trailer)
{
    const char* part = trailer ? "trailer" : "header";
    if (line.empty()) {
        if (trailer) {
            Finish(m_bKeepAlive);
        } else {
            OnEndOfHeaders();
        }
        return;
    }
    if (IsBlank(line[0])) {
        Fail(std::string("the answer continues a ") + part + " on a folded line");
        return;
    }
    if (!trailer && ++m_headerCount > kMaxHeaderCount) {
        Fail("the answer has more than " + std::to_string(kMaxHeaderCount) + " headers");
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
        Fail(std::string("the answer has a ") + part + " line without ':'");
        return;
    }
    if (colon == 0 || !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                                   [](unsigned char c) { return IsTokenByte(c); })) {
        Fail(std::string("the answer has a ") + part + " name that is not a token");
        return;
    }
    for (std::size_t i = colon + 1; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            Fail(std::string("the answer's ") + part + " " + line.substr(0, colon) +
                 " holds a control byte");
            return;
        }
    }
    if (trailer) {
        return;  // read for its shape only: no trailer changes the answer
    }
    std::string name = line.substr(0, colon);
    std::string value = Trimmed(line, colon + 1, line.size());
    OnFraming(name, value);
    m_headers.emplace_back(std::move(name), std::move(value));
}

// The fields that say where the answer ends and whether the connection
// stays.
void ResponseReader::OnFraming(const std::string& name, const std::string& value)
{
    if (EqualNoCase(name, "Content-Length")) {
        const std::vector<std::string> lengths = Elements(value);
        if (lengths.empty()) {
            Fail("the answer's Content-Length is not a number");
            return;
        }
        for (const std::string& text : lengths) {
            if (text[0] == '-' && text.size() > 1 &&
                std::all_of(text.begin() + 1, text.end(),
                            [](char c) { return c >= '0' && c <= '9'; })) {
                Fail("the answer's Content-Length is negative");
                return;
            }
            std::uint64_t length = 0;
            for (const char c : text) {
                if (c < '0' || c > '9') {
                    Fail("the answer's Content-Length is not a number");
                    return;
                }
                // A length past what can be counted is read as a huge one.
                const auto digit = static_cast<std::uint64_t>(c - '0');
                length = length > (kNoLength - digit) / 10 ? kNoLength - 1 : length * 10 + digit;
            }
            if (m_bHaveLength && length != m_length) {
                Fail("the answer has conflicting Content-Length values");
                return;
            }
            m_bHaveLength = true;
            m_length = length;
        }
    } else if (EqualNoCase(name, "Transfer-Encoding")) {
        for (const std::string& coding : Elements(value)) {
            m_bTransferCoding = true;
            m_bChunkedLast = EqualNoCase(coding, "chunked");
            m_chunkedCount += m_bChunkedLast ? 1 : 0;
        }
    } else if (EqualNoCase(name, "Connection")) {
        for (const std::string& option : Elements(value)) {
            m_bConnectionClose = m_bConnectionClose || EqualNoCase(option, "close");
            m_bConnectionKeepAlive = m_bConnectionKeepAlive || EqualNoCase(option, "keep-alive");
        }
    }
}

void ResponseReader::OnEndOfHeaders()
{
    if (m_status < 200 && m_status != 101) {
        StartAnswer();  // an interim answer: the final one follows
        return;
    }
    // HTTP/1.1 keeps the connection unless told otherwise; HTTP/1.0 only
    // when asked to.
    const bool reusable =
        !m_bConnectionClose && (m_minorVersion >= 1 || m_bConnectionKeepAlive) && m_status != 101;
    if (m_status == 101 || m_bHead || m_status == 204 || m_status == 304) {
        Finish(reusable);
        return;
    }
    if (m_bTransferCoding) {
        if (m_chunkedCount > 1) {
            Fail("the answer applies the chunked coding more than once");
            return;
        }
        // Framing by a coding and a length at once, or by a coding in
        // HTTP/1.0, is honoured but ends the connection.
        m_bKeepAlive = reusable && !m_bHaveLength && m_minorVersion >= 1;
        m_phase = m_bChunkedLast ? Phase::kChunkSize : Phase::kUntilClose;
        return;
    }
    if (m_bHaveLength) {
        m_remaining = m_length;
        m_bKeepAlive = reusable;
        if (m_length == 0) {
            Finish(reusable);
        } else {
            m_phase = Phase::kLengthBody;
        }
        return;
    }
    m_phase = Phase::kUntilClose;
}

// "HEX[ ; extensions]".
void ResponseReader::OnChunkSizeLine(const std::string& line)
{
    std::size_t i = 0;
    std::uint64_t size = 0;
    for (; i < line.size() && HexDigit(line[i]) >= 0; ++i) {
        if (size > (kNoLength >> 4)) {
            Fail("the answer's chunk size is too large");
            return;
        }
        size = size * 16 + static_cast<std::uint64_t>(HexDigit(line[i]));
    }
    std::size_t rest = i;
    while (rest < line.size() && IsBlank(line[rest])) {
        ++rest;
    }
    if (i == 0 || (rest < line.size() && line[rest] != ';')) {
        Fail("the answer's chunk size is not a number");
        return;
    }
    if (size == 0) {
        m_phase = Phase::kTrailers;
        return;
    }
    m_remaining = size;
    m_phase = Phase::kChunkData;
}

void ResponseReader::TakeBody(const char* data, std::size_t length, std::size_t& at)
{
    std::uint64_t take = std::min<std::uint64_t>(length - at, kMaxBodyBytesRead - m_bodyBytesRead);
    if (m_phase != Phase::kUntilClose) {
        take = std::min(take, m_remaining);
        m_remaining -= take;
    }
    const std::size_t keep = static_cast<std::size_t>(
        std::min<std::uint64_t>(take, Tamsu_HttpClient::kMaxResponseBody - m_body.size()));
    m_body.append(data + at, keep);
    at += static_cast<std::size_t>(take);
    m_bodyBytesRead += take;
    if (m_phase == Phase::kUntilClose || m_remaining != 0) {
        return;
    }
    if (m_phase == Phase::kLengthBody) {
        Finish(m_bKeepAlive);
    } else {
        m_phase = Phase::kChunkEnd;
    }
}

ResponseReader::State ResponseReader::FeedEnd()
{
    if (m_state != State::kNeedMore) {
        return m_state;
    }
    switch (m_phase) {
        case Phase::kUntilClose:
            Finish(false);
            break;
        case Phase::kStatusLine:
        case Phase::kHeaders:
            Fail(m_bStarted ? "the server closed the connection before the end of the answer's "
                              "headers"
                            : "the server closed the connection without an answer");
            break;
        case Phase::kLengthBody:
            Fail("the server closed the connection after " +
                 std::to_string(m_length - m_remaining) + " of the answer's " +
                 std::to_string(m_length) + " body bytes");
            break;
        default:
            Fail("the server closed the connection before the end of the answer's chunked body");
            break;
    }
    return m_state;
}

void ResponseReader::MoveInto(tag_http_response& response)
{
    response.nRequestCode = Status();
    response.vrHeader.clear();
    response.strServerName.clear();
    response.strContentType.clear();
    for (auto& header : m_headers) {
        if (EqualNoCase(header.first, "Server")) {
            response.strServerName = header.second;
        } else if (EqualNoCase(header.first, "Content-Type")) {
            response.strContentType = header.second;
        }
        // Repeated fields join under the spelling that came first.
        auto same = std::find_if(
            response.vrHeader.begin(), response.vrHeader.end(),
            [&](const auto& kept) { return EqualNoCase(kept.first, header.first.c_str()); });
        if (same == response.vrHeader.end()) {
            response.vrHeader.emplace(std::move(header.first), std::move(header.second));
        } else {
            same->second += ", " + header.second;
        }
    }
    m_headers.clear();
    response.strBody = std::move(m_body);
    m_body.clear();
}
