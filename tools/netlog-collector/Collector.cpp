// SPDX-License-Identifier: MIT
#include "Collector.h"

#include "Mutex.h"
#include "NetLogLimits.h"
#include "Printable.h"
#include "StrictUtf8.h"

#include <httplib.h>
#include <json/json.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <netdb.h>
#include <sys/socket.h>

namespace {

// Receives batches of log records by HTTP POST, checks them, and writes them as readable lines to
// a stream and, when one is configured, as JSON lines to a file. A request enters at Handle, which
// parses the body and either answers 400 or hands the records to Take, which labels them with
// their path and stream position, counts them and prints them. Requests can run on several
// threads, so one mutex guards the stream, the file and the per-stream counts. The constructor
// binds the port, so Port() is known before Run() starts serving, and Run() blocks until Stop().
const std::string kUploadSuffix = "/api/unloadlog";
// It takes the largest batch a writer can send, and nothing larger.
constexpr std::size_t kMaxBody = kLargestBodyBytes;

// Matches exact values only: 40 gives "INFO", but 41 gives null, and ReadableLine then prints the
// number itself.
const char* LevelName(long long level)
{
    switch (level) {
        case 20:
            return "DEBUG";
        case 40:
            return "INFO";
        case 60:
            return "NOTICE";
        case 80:
            return "WARN";
        case 100:
            return "ERROR";
        case 120:
            return "FATAL";
        default:
            return nullptr;
    }
}

// Checks all five members before it assigns one, so a failure leaves the record as it was and sets
// why. The server, path, stream and seq fields are left to the callers.
bool ReadRecord(const Json::Value& item, CollectedRecord& record, std::string& why)
{
    // Must come first: looking up a member by name is an error in JsonCpp on a value such as a
    // number or an array.
    if (!item.isObject()) {
        why = "an element is not an object";
        return false;
    }
    // Looking up an absent member of a const value gives a null value, so missing and wrongly
    // typed members fail the same test and share one message.
    if (!item["level"].isInt64()) {
        why = "\"level\" is missing or not an integer";
        return false;
    }
    for (const char* name : {"happentime", "module", "func", "content"}) {
        if (!item[name].isString()) {
            why = std::string("\"") + name + "\" is missing or not a string";
            return false;
        }
    }
    record.level = item["level"].asInt64();
    record.happentime = item["happentime"].asString();
    record.module = item["module"].asString();
    record.func = item["func"].asString();
    record.content = item["content"].asString();
    return true;
}

// strerror is not thread-safe; C++ compilers on glibc give the GNU
// strerror_r, which returns the text.
std::string ErrorText(int error)
{
    char buffer[256] = {};
    // The returned pointer may be to buffer or to a fixed text elsewhere. Converting it to
    // std::string copies the text before buffer goes away.
    return ::strerror_r(error, buffer, sizeof buffer);
}

// Why listening on host failed, given errno right after the failed bind.
// The HTTP server library leaves errno as its last bind or listen set it
// (closing the socket after succeeds), but a name that does not resolve
// sets none, so the name is looked up again to tell.
std::string WhyNotListening(const std::string& host, int error)
{
    // The family is left open so that a host with only IPv4 or only IPv6 addresses still counts as
    // resolving.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    // A failed lookup outranks the saved errno, and found holds a list to free only when the
    // lookup succeeded.
    if (lookup != 0) {
        return std::string("the address does not resolve (") + ::gai_strerror(lookup) + ")";
    }
    ::freeaddrinfo(found);
    // The error came in as a parameter because the lookup above may itself change errno. Zero
    // means that the bind left no reason behind.
    return error != 0 ? ErrorText(error) : "the HTTP server library gives no reason";
}

// Keeps each value of a repeated header instead of the first alone. An absent header gives an
// empty vector.
std::vector<std::string> ValuesOf(const httplib::Request& request, const char* name)
{
    std::vector<std::string> values;
    const std::size_t count = request.get_header_value_count(name);
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(request.get_header_value(name, i));
    }
    return values;
}

std::string ServerOf(const std::string& path)
{
    // The path must end in the suffix, which the route's pattern ensures. "/node1/api/unloadlog"
    // is 20 characters and the suffix 14, so the first 6, "/node1", remain; a bare
    // "/api/unloadlog" leaves nothing and becomes "/".
    const std::string server = path.substr(0, path.size() - kUploadSuffix.size());
    return server.empty() ? "/" : server;
}

// What the stream headers of a batch of `records` records say.
struct BatchStream {
    SequenceKind kind = SequenceKind::kNone;
    BatchSequence sequence;  // when kValid
    std::string why;         // when kMalformed
};

BatchStream ReadStream(const httplib::Request& request, std::size_t records)
{
    const StreamHeaders headers{ValuesOf(request, "X-NetLog-Stream"),
                                ValuesOf(request, "X-NetLog-Sequence"),
                                ValuesOf(request, "X-NetLog-Host")};
    BatchStream stream;
    stream.kind = ReadSequence(headers, records, stream.sequence, stream.why);
    return stream;
}

void AnswerBadRequest(const std::string& why, httplib::Response& response)
{
    response.status = 400;
    response.set_content(why + "\n", "text/plain");
}

// The request target up to its query, undecoded: the bytes the sender
// posted to.
std::string PathAsReceived(const httplib::Request& request)
{
    // Without a '?' find returns npos and the whole target is kept. "/a%20b/api/unloadlog?x=1"
    // gives "/a%20b/api/unloadlog", with the %20 still encoded.
    return request.target.substr(0, request.target.find('?'));
}

}  // namespace

// A batch is taken whole or not at all: a bad third element discards the two before it. An empty
// array succeeds with no records. A body that is not a JSON array returns before records is
// cleared, so Handle passes in an empty vector.
bool ParseUploadBody(const std::string& body, const std::string& server,
                     std::vector<CollectedRecord>& records, std::string& why)
{
    Json::CharReaderBuilder builder;
    // Refuses text after the closing bracket, which the reader would otherwise ignore.
    builder["failIfExtra"] = true;
    // Without this a key given twice in one object would silently keep its last value.
    builder["rejectDupKeys"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
        why = "body is not JSON";
        return false;
    }
    if (!root.isArray()) {
        why = "body is not a JSON array";
        return false;
    }
    records.clear();
    for (const auto& item : root) {
        CollectedRecord record;
        record.server = server;
        if (!ReadRecord(item, record, why)) {
            records.clear();
            return false;
        }
        records.push_back(std::move(record));
    }
    return true;
}

// The text fields and the path come from the sender, so each goes through Printable; the level is
// either a fixed name or a number.
std::string ReadableLine(const CollectedRecord& record)
{
    const char* name = LevelName(record.level);
    return Printable(record.path) + " " + Printable(record.happentime) + " " +
           (name != nullptr ? name : std::to_string(record.level)) + " " +
           Printable(record.module) + " " + Printable(record.func) + ": " +
           Printable(record.content);
}

std::string HostForUrl(const std::string& host)
{
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// JsonCpp writes object members sorted by key, so the order of the assignments does not show in
// the output.
std::string JsonLine(const CollectedRecord& record)
{
    Json::Value line;
    line["server"] = record.server;
    line["level"] = static_cast<Json::Int64>(record.level);
    line["happentime"] = record.happentime;
    line["module"] = record.module;
    line["func"] = record.func;
    line["content"] = record.content;
    // Take sets the stream only for a batch with valid stream headers; other records get neither
    // key, rather than a seq of zero that looks real.
    if (!record.stream.empty()) {
        line["stream"] = record.stream;
        line["seq"] = static_cast<Json::UInt64>(record.seq);
    }
    Json::StreamWriterBuilder builder;
    // An empty indentation puts the whole object on one line, and line breaks inside strings are
    // escaped, so one record is one line of the file.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, line);
}

// Holds all state that the request threads share. The route's handler keeps a raw pointer to this
// object, so it has to stay at one address while the server runs.
struct CollectorServer::Impl {
    // Throws std::runtime_error when it cannot open the JSON lines file.
    Impl(const CollectorOptions& opts, std::ostream& stream) : options(opts), out(stream)
    {
        // An empty name means no file is wanted; jsonLines then stays closed and Print skips it.
        if (options.jsonLinesFile.empty()) {
            return;
        }
        // Cleared first so that a nonzero value after the open is not left over from an earlier
        // call.
        errno = 0;
        // Appending keeps the lines of earlier runs.
        jsonLines.open(options.jsonLinesFile, std::ios::app | std::ios::binary);
        if (!jsonLines) {
            const int error = errno;
            throw std::runtime_error("cannot open " + options.jsonLinesFile + ": " +
                                     (error != 0 ? ErrorText(error) : "unknown reason"));
        }
    }

    // Parsing and the UTF-8 check run before the lock is taken, so a large body does not hold up
    // other requests. A body that is not strict UTF-8 is refused only under options.strict;
    // otherwise it is taken with a note if it parses. One that fails to parse without that refusal
    // is printed as rejected but not counted.
    void Handle(const httplib::Request& request, httplib::Response& response) TAMSU_EXCLUDES(mutex)
    {
        const std::string path = PathAsReceived(request);
        const std::size_t offending = FirstNotStrictUtf8(request.body);
        const std::string notUtf8 =
            offending == std::string::npos ? "" : OffendingByte(request.body, offending);
        std::vector<CollectedRecord> records;
        std::string why;
        // The server name comes from the path as the library decoded it, while the printed and
        // counted path stays as received.
        const bool parsed = ParseUploadBody(request.body, ServerOf(request.path), records, why);
        // A strict server decodes the body before it parses it, so that
        // reason comes first. The body is parsed all the same, to count the
        // batch on its stream; one that does not parse holds no records.
        if (!notUtf8.empty() && options.strict) {
            why = "body is not strict UTF-8: " + notUtf8;
            AnswerBadRequest(why, response);
            const BatchStream stream = ReadStream(request, records.size());
            MutexLock lock(mutex);
            PrintRejected(path, why);
            Count(stream, path, records.size(), Intake::kRefusedNotStrictUtf8);
        } else if (!parsed) {
            AnswerBadRequest(why, response);
            MutexLock lock(mutex);
            PrintRejected(path, why);
        } else {
            Take(request, path, records, notUtf8);
            response.set_content("ok\n", "text/plain");
        }
    }

    // notUtf8 names the first offending byte of a body that is not strict
    // UTF-8; empty for one that is.
    void Take(const httplib::Request& request, const std::string& path,
              std::vector<CollectedRecord>& records, const std::string& notUtf8)
        TAMSU_EXCLUDES(mutex)
    {
        const BatchStream stream = ReadStream(request, records.size());
        // The records are labelled before locking, since this request alone owns them. With first
        // at 100, three records get seq 100, 101 and 102.
        for (std::size_t i = 0; i < records.size(); ++i) {
            records[i].path = path;
            if (stream.kind == SequenceKind::kValid) {
                records[i].stream = stream.sequence.stream;
                records[i].seq = stream.sequence.first + i;
            }
        }
        MutexLock lock(mutex);
        if (!notUtf8.empty()) {
            out << Printable(path) << " took a batch that is not strict UTF-8: " << notUtf8 << "\n";
        }
        Count(stream, path, records.size(),
              notUtf8.empty() ? Intake::kTaken : Intake::kTakenNotStrictUtf8);
        Print(records);
        // Both totals change under the lock, so PrintSummary sees them in step. Records() and
        // Batches() read without it and may fall between the two updates.
        batches.fetch_add(1);
        recordCount.fetch_add(records.size());
    }

    void PrintRejected(const std::string& path, const std::string& why) TAMSU_REQUIRES(mutex)
    {
        // Flushes here because a rejected batch does not reach Print, which flushes for the taken
        // ones.
        out << Printable(path) << " rejected a batch: " << why << std::endl;
    }

    void Count(const BatchStream& stream, const std::string& path, std::size_t records,
               Intake intake) TAMSU_REQUIRES(mutex)
    {
        if (stream.kind == SequenceKind::kValid) {
            counts.Take(stream.sequence, path, intake);
        } else if (stream.kind == SequenceKind::kNone) {
            counts.TakeWithoutHeaders(records, intake);
        } else {
            counts.TakeMalformed(records, intake);
            // A refused batch already has its rejection line from Handle, and "took" would be
            // untrue of it.
            if (intake != Intake::kRefusedNotStrictUtf8) {
                out << Printable(path)
                    << " took a batch with malformed stream headers: " << stream.why << "\n";
            }
        }
    }

    // The quiet option silences the readable lines only; the JSON lines are still written.
    // Flushing once per batch, not per record, keeps the cost down while a finished batch shows up
    // at once.
    void Print(const std::vector<CollectedRecord>& records) TAMSU_REQUIRES(mutex)
    {
        for (const auto& record : records) {
            if (!options.quiet) {
                out << ReadableLine(record) << '\n';
            }
            if (jsonLines.is_open()) {
                jsonLines << JsonLine(record) << '\n';
            }
        }
        out.flush();
        jsonLines.flush();
    }

    // Must be declared before counts, whose initializer reads options.maxStreams: members are
    // initialized in declaration order.
    CollectorOptions options;
    Mutex mutex;
    // Only a reference, so the caller's stream must outlive the server.
    std::ostream& out TAMSU_GUARDED_BY(mutex);
    std::ofstream jsonLines TAMSU_GUARDED_BY(mutex);
    httplib::Server http;
    // Written only while the constructor runs, so Port() reads it without a lock. It stays -1 when
    // a fixed port cannot be bound.
    int port = -1;
    std::atomic<std::size_t> batches{0};
    std::atomic<std::size_t> recordCount{0};
    StreamCounts counts TAMSU_GUARDED_BY(mutex){options.maxStreams};
};

CollectorServer::CollectorServer(const CollectorOptions& options, std::ostream& out)
    : m_impl(new Impl(options, out))
{
    Impl* impl = m_impl.get();
    // The pattern must match the whole path, with any prefix or none before the suffix. It repeats
    // kUploadSuffix, and the two must change together because ServerOf cuts by that constant's
    // length.
    impl->http.Post(R"(.*/api/unloadlog)",
                    [impl](const httplib::Request& request, httplib::Response& response) {
                        impl->Handle(request, response);
                    });
    // The library answers a larger body with an error itself, so such a batch never reaches Handle
    // and is neither printed nor counted.
    impl->http.set_payload_max_length(kMaxBody);
    impl->http.set_keep_alive_max_count(1000000);  // the logger reuses its connection
    impl->http.set_keep_alive_timeout(2);          // a stop waits this long for idle connections
    impl->http.set_tcp_nodelay(true);              // else each answer waits for a delayed ACK
    // The library's default is SO_REUSEPORT, with which a second collector
    // on the same port starts too and the kernel splits the connections
    // between the two. SO_REUSEADDR alone refuses a port that is listened
    // on, and still lets a collector restart on a port whose last
    // connections wait out TIME_WAIT.
    impl->http.set_socket_options([](socket_t sock) {
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Lets WhyNotListening tell a bind that set errno from a failure that set none.
    errno = 0;
    // Port 0 asks the system for a free port, and Port() then returns the one it chose.
    if (options.port == 0) {
        impl->port = impl->http.bind_to_any_port(options.host);
    } else if (impl->http.bind_to_port(options.host, options.port)) {
        impl->port = options.port;
    }
    if (impl->port <= 0) {
        // Saved at once, because building the message below may change errno.
        const int error = errno;
        throw std::runtime_error("cannot listen on " + HostForUrl(options.host) + ":" +
                                 std::to_string(options.port) + ": " +
                                 WhyNotListening(options.host, error));
    }
}

CollectorServer::~CollectorServer() { Stop(); }

int CollectorServer::Port() const { return m_impl->port; }

// Serves on the socket the constructor bound. Stop() has to come from another thread or a handler,
// as this call does not return before it.
void CollectorServer::Run() { m_impl->http.listen_after_bind(); }

void CollectorServer::Stop() { m_impl->http.stop(); }

std::size_t CollectorServer::Records() const { return m_impl->recordCount.load(); }

std::size_t CollectorServer::Batches() const { return m_impl->batches.load(); }

// Returns a snapshot made under the lock, which requests handled later do not change. The three
// tallies below work the same way.
std::vector<StreamCount> CollectorServer::Streams() const
{
    MutexLock lock(m_impl->mutex);
    return m_impl->counts.Streams();
}

BatchTally CollectorServer::WithoutStreamHeaders() const
{
    MutexLock lock(m_impl->mutex);
    return m_impl->counts.WithoutHeaders();
}

BatchTally CollectorServer::MalformedStreamHeaders() const
{
    MutexLock lock(m_impl->mutex);
    return m_impl->counts.Malformed();
}

BatchTally CollectorServer::BeyondTheStreamLimit() const
{
    MutexLock lock(m_impl->mutex);
    return m_impl->counts.BeyondTheLimit();
}

// Holding the lock throughout keeps the totals and the per-stream lines from the same moment, with
// no record lines in between. The totals cover taken batches only: the heading "Done:" after
// batches of 2 and 3 records gives "Done: 5 records in 2 batches".
void CollectorServer::PrintSummary(const std::string& heading)
{
    MutexLock lock(m_impl->mutex);
    m_impl->out << heading << " " << m_impl->recordCount.load() << " records in "
                << m_impl->batches.load() << " batches\n"
                << m_impl->counts.Lines();
    m_impl->out.flush();
}
