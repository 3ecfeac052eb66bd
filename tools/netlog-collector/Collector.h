// SPDX-License-Identifier: MIT
// The collector: an HTTP log server for the desk, for staging and for the
// end-to-end tests. A fixed pool of threads serves every connection through
// epoll, so a slow or half-sent request holds only its own connection. It
// takes POST requests on any path ending in "/api/unloadlog",
// whose body is a JSON array of records, prints one readable line per
// record and can append each record as one JSON line to a file. From the
// stream headers of each batch it counts, per stream, the records received
// and those missing (StreamCounts.h); a batch without them, or with
// malformed ones, is taken all the same and counted apart.
// A body that is not strict UTF-8 (StrictUtf8.h) is counted and reported,
// and refused with --strict.
#pragma once

#include "StreamCounts.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// Where a collector listening on host and port is, as its first line says
// it: the address to register, or for 0.0.0.0 and :: the loopback one,
// which works on this machine, as any of the machine's own addresses does.
std::string AddressToRegister(const std::string& host, int port);

struct CollectedRecord {
    // The JSON lines' value, which users' scripts read: the decoded request
    // path without "/api/unloadlog", "/" for none.
    std::string server;
    // The request's path as received, which the readable lines show: the
    // server value cannot tell "http://h:p" from "http://h:p/".
    std::string path;
    long long level = 0;
    std::string happentime;
    std::string module;
    std::string func;
    std::string content;
    std::string stream;       // empty when the batch had no valid stream headers
    std::uint64_t seq = 0;    // the record's number in its stream
    std::string host;         // X-NetLog-Host when it came once; empty otherwise
    std::string received;     // when its batch was whole, UTC, "2026-05-04T10:15:30.250Z"
    std::uint64_t batch = 0;  // its batch's number at this collector, from 1; 0: none
};

// Parses an upload body. Returns false with a short reason when it is not a
// JSON array of objects with the five members of a record.
bool ParseUploadBody(const std::string& body, const std::string& server,
                     std::vector<CollectedRecord>& records, std::string& why);

// "path [stamp] LEVEL module func: content", control bytes shown as escapes
// so that a record cannot drive the terminal.
std::string ReadableLine(const CollectedRecord& record);

// The record as one compact JSON object with its server, path, batch, time
// of receipt, and its host, stream and seq when it has them; no line feed.
std::string JsonLine(const CollectedRecord& record);

// The host as a URL names it: an IPv6 address in brackets ("::1" gives
// "[::1]"), anything else as it is.
std::string HostForUrl(const std::string& host);

struct CollectorOptions {
    std::string host = "127.0.0.1";
    int port = 8765;                 // 0: any free port
    std::string jsonLinesFile;       // empty: none
    bool quiet = false;              // no readable lines
    std::size_t maxStreams = 10000;  // streams counted one by one; the rest together
    // Answer 400 to a body that is not strict UTF-8, as a strict server
    // does, and neither print, write nor count its records as received.
    bool strict = false;
    // A request whose head or body stops coming for this long is closed.
    unsigned requestTimeoutSeconds = 10;
    // A connection with no request under way is closed after this long
    // without a byte. A proxy that keeps connections to the collector must
    // close its idle ones sooner (examples/nginx/netlog.conf).
    unsigned idleTimeoutSeconds = 15;
    // Connections past this are closed as they come, with a line printed.
    unsigned maxConnections = 1000;
    unsigned threads = 4;  // that serve every connection
};

class CollectorServer {
public:
    // Binds at once, and alone: a port that another socket listens on is
    // refused. Throws std::runtime_error, with the reason, when it cannot
    // bind or open the JSON lines file.
    CollectorServer(const CollectorOptions& options, std::ostream& out);
    ~CollectorServer();

    CollectorServer(const CollectorServer&) = delete;
    CollectorServer& operator=(const CollectorServer&) = delete;

    int Port() const;
    // Serves until Stop; blocks. Throws std::runtime_error when it cannot.
    void Run();
    void Stop();  // from any thread

    std::size_t Records() const;
    std::size_t Batches() const;

    // The counts of the stream headers so far.
    std::vector<StreamCount> Streams() const;
    BatchTally WithoutStreamHeaders() const;
    BatchTally MalformedStreamHeaders() const;
    BatchTally BeyondTheStreamLimit() const;

    // Connections refused for the limit so far.
    std::size_t Refused() const;

    // Writes "<heading> N records in M batches" and the streams' lines to
    // the output, between the lines of records; from any thread, and
    // while it serves.
    void PrintSummary(const std::string& heading);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
