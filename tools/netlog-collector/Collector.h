// SPDX-License-Identifier: MIT
// The collector: an HTTP log server for the desk and for the end-to-end
// tests. It takes POST requests on any path ending in "/api/unloadlog",
// whose body is a JSON array of records, prints one readable line per
// record and can append each record as one JSON line to a file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

struct CollectedRecord {
    std::string server;  // the request path without "/api/unloadlog"; "/" for none
    long long level = 0;
    std::string happentime;
    std::string module;
    std::string func;
    std::string content;
};

// Parses an upload body. Returns false with a short reason when it is not a
// JSON array of objects with the five members of a record.
bool ParseUploadBody(const std::string& body, const std::string& server,
                     std::vector<CollectedRecord>& records, std::string& why);

// "[stamp] LEVEL module func: content", control bytes shown as escapes so
// that a record cannot drive the terminal.
std::string ReadableLine(const CollectedRecord& record);

// The record as one compact JSON object with its server, and no line feed.
std::string JsonLine(const CollectedRecord& record);

// The host as a URL names it: an IPv6 address in brackets ("::1" gives
// "[::1]"), anything else as it is.
std::string HostForUrl(const std::string& host);

struct CollectorOptions {
    std::string host = "127.0.0.1";
    int port = 8765;            // 0: any free port
    std::string jsonLinesFile;  // empty: none
    bool quiet = false;         // no readable lines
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
    void Run();   // serves until Stop; blocks
    void Stop();  // from any thread

    std::size_t Records() const;
    std::size_t Batches() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
