// SPDX-License-Identifier: MIT
// ResponseReader: a strict, bounded reader of one HTTP/1.x response, fed
// the bytes of a connection as they arrive. It never reads a socket itself
// and never grows without bound: a status line, at most kMaxHeaderBytes of
// header section, and the body by Content-Length, chunked coding or the
// connection's close. At most Tamsu_HttpClient::kMaxResponseBody bytes of
// the body are kept; the rest is read and discarded, up to a bound past
// which the reader stops and the connection is not kept. Interim (1xx)
// responses other than 101 are skipped. Lines end with CRLF (a bare LF is
// taken too, a lone CR is not). Anything malformed ends the response as
// failed, with the reason in words; a response framed both by a coding and
// by a length is read by its coding, and the connection is not kept.
#pragma once

#include "Tamsu_Http.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class ResponseReader {
public:
    enum class State { kNeedMore, kDone, kFailed };

    // A response to HEAD (or a 204/304) has no body whatever its headers say.
    explicit ResponseReader(bool bHeadRequest = false);

    // Takes the next bytes of the connection. consumed is how many of them
    // belong to this response (fewer than length only once it is done or
    // failed: the rest is not this response's).
    State Feed(const char* data, std::size_t length, std::size_t& consumed);

    // The peer closed the connection (EOF): ends a body delimited by the
    // close; anything else unfinished fails ("the server closed the
    // connection without an answer" when no byte had come).
    State FeedEnd();

    State GetState() const;
    // Whether any byte of an answer has arrived.
    bool Started() const;
    // The final status code, 0 until its status line has been read.
    int32_t Status() const;
    // After kDone: whether the connection may carry another request (HTTP/1.1
    // without "Connection: close", or HTTP/1.0 with keep-alive, and the whole
    // body read within the bounds).
    bool KeepAlive() const;
    // After kFailed: why, in words ("the answer's Content-Length is not a
    // number", "the answer's headers exceed 64 KiB", ...).
    const std::string& Failure() const;

    // Moves the status, headers (names as sent; repeated ones joined with
    // ", "), Server, Content-Type and the kept body into response.
    void MoveInto(tag_http_response& response);

    // The status lines and header sections of an answer, interim ones
    // included; the trailers of a chunked body have as much again.
    static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
    static constexpr std::size_t kMaxHeaderCount = 100;
    // A chunk's size line, extensions included.
    static constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;
    // The bytes of a body read at most, its framing included: past them the
    // reader ends as done (the status is known) and the connection is not
    // kept. Discarding up to here lets a kept connection carry on after a
    // body larger than what is kept.
    static constexpr std::uint64_t kMaxBodyBytesRead = 4 * 1024 * 1024;

private:
    enum class Phase {
        kStatusLine,
        kHeaders,
        kLengthBody,
        kChunkSize,
        kChunkData,
        kChunkEnd,
        kTrailers,
        kUntilClose,
        kEnded
    };

    void StartAnswer();
    void TakeLine(const char* data, std::size_t length, std::size_t& at);
    void OnLine(const std::string& line);
    void OnStatusLine(const std::string& line);
    void OnHeaderLine(const std::string& line, bool trailer);
    void OnFraming(const std::string& name, const std::string& value);
    void OnEndOfHeaders();
    void OnChunkSizeLine(const std::string& line);
    void TakeBody(const char* data, std::size_t length, std::size_t& at);
    void Fail(std::string why);
    void Finish(bool keepAlive);

    bool m_bHead;
    State m_state = State::kNeedMore;
    Phase m_phase = Phase::kStatusLine;
    bool m_bStarted = false;
    bool m_bSawCr = false;  // the CR of a chunk's closing CRLF
    std::string m_line;     // the line being read, without its LF
    std::size_t m_headerBytes = 0;
    std::size_t m_trailerBytes = 0;
    std::size_t m_headerCount = 0;
    int32_t m_status = 0;
    int m_minorVersion = 1;
    std::vector<std::pair<std::string, std::string>> m_headers;
    bool m_bHaveLength = false;
    std::uint64_t m_length = 0;
    bool m_bTransferCoding = false;
    std::size_t m_chunkedCount = 0;
    bool m_bChunkedLast = false;
    bool m_bConnectionClose = false;
    bool m_bConnectionKeepAlive = false;
    std::uint64_t m_remaining = 0;  // of the body by length, or of a chunk
    std::uint64_t m_bodyBytesRead = 0;
    std::string m_body;
    bool m_bKeepAlive = false;
    std::string m_failure;
};

// For an error status: the first line of text of the answer's body, for a
// status's reason ("No required SSL certificate was sent" from nginx's 400
// page: an HTML page's <title>, or else its first text), printable bytes
// only, at most about 200 bytes; "" when the body holds none.
std::string AnswerSummary(const std::string& body, const std::string& contentType);
