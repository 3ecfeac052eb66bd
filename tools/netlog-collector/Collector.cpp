// SPDX-License-Identifier: MIT
#include "Collector.h"

#include "Mutex.h"
#include "NetLogLimits.h"
#include "Printable.h"
#include "StrictUtf8.h"

#include <json/json.h>
#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Receives batches of log records posted over HTTP as JSON arrays, prints them as readable lines
// and can append them to a JSON lines file. The server library makes the threads and calls back: a
// connection is admitted, a Request is made for its request line, the head is checked, the body is
// gathered, then it is parsed, numbered and printed. The bodies' memory, the connections and the
// totals are atomics; the output, the file, the stream counts and the stop flag are shared under
// one mutex. Run blocks until Stop, and only then may Close end the library's threads.
const std::string kUploadSuffix = "/api/unloadlog";
// It takes the largest batch a writer can send, and nothing larger.
constexpr std::size_t kMaxBody = kLargestBodyBytes;
// The bodies of all requests under way together: past it a post is
// answered 503, so that many hosts posting large batches at once cannot
// take the machine's memory.
constexpr std::size_t kBodyMemory = 8 * kMaxBody;

// Gives nullptr for a level outside the six, which is not an error: ReadRecord takes whatever fits
// 64 bits, and ReadableLine then prints the number itself, so 70 shows as "70".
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

// Fills record from one element of the array and leaves the fields that do not come from the body
// (server, path, host, batch) to its callers. On failure why names the first field found wrong,
// and record is not to be used.
bool ReadRecord(const Json::Value& item, CollectedRecord& record, std::string& why)
{
    if (!item.isObject()) {
        why = "an element is not an object";
        return false;
    }
    // item is const, so looking up a missing key gives a null value instead of inserting one, and
    // null fails the type test. One test thus covers both "missing" and "wrong type".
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
    // The GNU function may return a fixed text and leave this buffer untouched, so the returned
    // pointer is what counts. It is copied into the std::string before the buffer goes away.
    char buffer[256] = {};
    return ::strerror_r(error, buffer, sizeof buffer);
}

// A descriptor closed when it goes out of scope, unless released.
class Socket {
public:
    explicit Socket(int fd = -1) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    // With a copy, two objects would close the same number, and the second close could hit a
    // descriptor opened in the meantime.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Get() const { return m_fd; }
    // Hands the descriptor to the caller, who must close it from now on; -1 makes the destructor
    // leave it alone.
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// A listening socket on host and port, alone: SO_REUSEADDR lets a collector
// restart on a port whose last connections wait out TIME_WAIT, and without
// SO_REUSEPORT a port that another socket listens on is refused. Throws
// std::runtime_error with the reason.
int Listen(const std::string& host, int port)
{
    const std::string where = HostForUrl(host) + ":" + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    // getaddrinfo returns its own error codes, which gai_strerror turns into text; errno does not
    // apply here.
    if (lookup != 0) {
        throw std::runtime_error("cannot listen on " + where + ": the address does not resolve (" +
                                 ::gai_strerror(lookup) + ")");
    }
    // Frees the list on each way out, the throw below included.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    // Only the first address found is tried. Non-blocking suits the epoll loop that will accept on
    // it, and close-on-exec keeps it out of programs started by this process.
    Socket listening(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                              found->ai_protocol));
    // Saved at once, since later calls may overwrite errno. It means something only if socket
    // failed; a failure of bind or listen replaces it below.
    int error = errno;
    if (listening.Get() >= 0) {
        const int yes = 1;
        ::setsockopt(listening.Get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(listening.Get(), found->ai_addr, found->ai_addrlen) == 0 &&
            ::listen(listening.Get(), SOMAXCONN) == 0) {
            // Success gives up ownership; on the way to the throw the Socket still holds the
            // descriptor and closes it.
            return listening.Release();
        }
        error = errno;
    }
    throw std::runtime_error("cannot listen on " + where + ": " + ErrorText(error));
}

// Asks the system which port the socket is bound to rather than trusting the option: for port 0
// the system picks one, and only this tells which. Gives -1 when the question fails.
int PortOf(int fd)
{
    // Large enough, and aligned, for either family's address, so that it can be read as the one
    // that ss_family names.
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return -1;
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// "127.0.0.1:40000", "[::1]:40000".
std::string PeerName(const sockaddr* address, socklen_t size)
{
    char host[NI_MAXHOST] = {};
    char service[NI_MAXSERV] = {};
    // The numeric flags keep this from asking a name server, which could take seconds; Admitted
    // calls it while it holds the mutex.
    if (address == nullptr || ::getnameinfo(address, size, host, sizeof host, service,
                                            sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "an unknown peer";
    }
    return HostForUrl(host) + ":" + service;
}

// The path's %XX escapes decoded; a "%" not followed by two hex digits
// stays as it is.
std::string Decoded(const std::string& path)
{
    // The value of one hex digit in either case, or -1 for another character, which is how the
    // loop below tells an escape from a plain "%".
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // i + 2 must still be inside the path, so "%4" at the end stays as it is. For "%2F" the
        // digits are 2 and 15, and 2 * 16 + 15 = 47 is "/".
        if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 &&
            hex(path[i + 2]) >= 0) {
            decoded += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
            // Skips the two digits; what was decoded is not looked at again, so "%2541" becomes
            // "%41" and not "A".
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    return decoded;
}

// Looks at the path as received, so a suffix written with escapes does not match. The size is
// compared first because the subtraction would wrap around for a shorter path.
bool IsUploadPath(const std::string& path)
{
    return path.size() >= kUploadSuffix.size() &&
           path.compare(path.size() - kUploadSuffix.size(), kUploadSuffix.size(), kUploadSuffix) ==
               0;
}

// Needs a path that IsUploadPath accepted. The suffix starts with "/", which is no hex digit, so
// no escape before it can reach into it: the decoded path still ends in the suffix, and the
// subtraction cannot wrap. "/a%20b/api/unloadlog" gives "/a b", and the bare suffix gives "/".
std::string ServerOf(const std::string& path)
{
    const std::string decoded = Decoded(path);
    const std::string server = decoded.substr(0, decoded.size() - kUploadSuffix.size());
    return server.empty() ? "/" : server;
}

// Now, UTC to the millisecond: "2026-05-04T10:15:30.250Z".
std::string ReceiptTime()
{
    // The clock is read once and both parts come from that reading; with two, the milliseconds
    // could belong to the next second.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8] = {};
    // Padded to three digits: 7 milliseconds are ".007Z", where ".7Z" would read as 700.
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
    return std::string(text) + fraction;
}

// What the stream headers of a batch of `records` records say.
struct BatchStream {
    SequenceKind kind = SequenceKind::kNone;
    BatchSequence sequence;  // when kValid
    std::string why;         // when kMalformed
};

// One request while it comes in: made when its request line is whole.
struct Request {
    // Log lines and the JSON "path" show this form; only ServerOf decodes it.
    std::string path;  // as received, up to any query
    std::string body;
    // What this request has added to Impl::bodyMemory. Completed subtracts exactly this much, so
    // the two must change together, as they do in Reserve.
    std::size_t reserved = 0;  // of the bodies' memory
    bool started = false;      // its head has been read
    bool answered = false;     // an answer is queued before its body was read
};

// Queues a plain text answer and returns what the callback should return: MHD_NO makes the library
// close the connection. It takes no lock, and its callers let go of the mutex before calling it.
MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& text)
{
    // The library copies the text, because callers pass temporaries that are gone before the
    // answer is sent. The cast only satisfies the parameter's type.
    MHD_Response* response = MHD_create_response_from_buffer(
        text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) {
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
    // HTTP asks that a 405 name the methods that are allowed.
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "POST");
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Drops this function's reference; a queued answer is kept alive by the connection until it
    // has been sent.
    MHD_destroy_response(response);
    return queued;
}

// The paths are taken as received: the records' lines show the bytes the
// sender posted to.
std::size_t KeepEscapes(void*, MHD_Connection*, char* text) { return std::strlen(text); }

}  // namespace

// All or nothing: one bad element refuses the whole batch, and why holds a reason fit for the
// sender. An empty array is a valid batch of no records. Records get only the server and the
// body's fields here; Take adds what concerns the request.
bool ParseUploadBody(const std::string& body, const std::string& server,
                     std::vector<CollectedRecord>& records, std::string& why)
{
    Json::CharReaderBuilder builder;
    // Without this, text after the closing bracket would be ignored, and two arrays in one body
    // would pass as the first alone.
    builder["failIfExtra"] = true;
    // A key given twice would otherwise silently keep one of its values.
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
            // The elements before the bad one were already added; without this a refused batch
            // would be counted with some of its records, since Body uses the size.
            records.clear();
            return false;
        }
        records.push_back(std::move(record));
    }
    return true;
}

// Each text that came from the sender goes through Printable; the level is a fixed name or a
// number and needs none of it.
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
    // A colon appears in an IPv6 address but not in a host name or an IPv4 address. The brackets
    // keep it apart from the port: "::1" becomes "[::1]", ready for ":8080".
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// Optional fields are left out rather than written empty. The object keeps its keys sorted, so the
// order of the assignments here does not show in the output.
std::string JsonLine(const CollectedRecord& record)
{
    Json::Value line;
    line["server"] = record.server;
    line["level"] = static_cast<Json::Int64>(record.level);
    line["happentime"] = record.happentime;
    line["module"] = record.module;
    line["func"] = record.func;
    line["content"] = record.content;
    // An empty stream means that the batch had no valid sequence, and then seq has no meaning
    // either.
    if (!record.stream.empty()) {
        line["stream"] = record.stream;
        line["seq"] = static_cast<Json::UInt64>(record.seq);
    }
    line["path"] = record.path;
    if (!record.host.empty()) {
        line["host"] = record.host;
    }
    // Take numbers batches from 1, so 0 marks a record that did not pass through it and has no
    // receipt time.
    if (record.batch != 0) {
        line["batch"] = static_cast<Json::UInt64>(record.batch);
        line["received"] = record.received;
    }
    Json::StreamWriterBuilder builder;
    // No indentation puts the whole object on one line, which a JSON lines file needs; line breaks
    // inside the texts are escaped by the writer.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, line);
}

struct CollectorServer::Impl {
    // Throws std::runtime_error when it cannot listen or open the JSON
    // lines file.
    Impl(const CollectorOptions& opts, std::ostream& stream)
        : options(opts), out(stream), listening(Listen(opts.host, opts.port))
    {
        // Read while the socket is still held here; Run gives it away later, but the port stays
        // known.
        port = PortOf(listening.Get());
        if (options.jsonLinesFile.empty()) {
            return;
        }
        // A stream need not set errno when it fails to open, so a value left from an earlier call
        // must not be taken for the reason; 0 becomes "unknown reason".
        errno = 0;
        jsonLines.open(options.jsonLinesFile, std::ios::app | std::ios::binary);
        if (!jsonLines) {
            const int error = errno;
            throw std::runtime_error("cannot open " + options.jsonLinesFile + ": " +
                                     (error != 0 ? ErrorText(error) : "unknown reason"));
        }
    }

    // Serves until Stop. Its threads are made here, with the caller's
    // signal mask. Throws std::runtime_error when they cannot be.
    void Run() TAMSU_EXCLUDES(mutex)
    {
        {
            // A Stop that came before Run is not lost: Run returns without starting threads. The
            // flag is never cleared, so a server that was stopped does not serve again.
            MutexLock lock(mutex);
            if (stopping) {
                return;
            }
        }
        // With 0 threads the product below would be 0 as well, and so would the library's limit.
        const unsigned threads = std::max(1u, options.threads);
        // The limit is kept here, over all threads; the server library's
        // own, which it shares out between its threads, only stops a
        // thread that is given more than its share.
        const unsigned libraryLimit = (options.maxConnections + threads) * threads;
        // The arguments after the callbacks are variadic, so the compiler does not check them:
        // each option needs values of exactly the number and type the library reads, and
        // MHD_OPTION_END must close the list. The port is 0 because the listening socket is given.
        MHD_Daemon* started = MHD_start_daemon(
            MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, &Impl::Admit, this, &Impl::Answer,
            this, MHD_OPTION_LISTEN_SOCKET, listening.Get(), MHD_OPTION_THREAD_POOL_SIZE, threads,
            MHD_OPTION_CONNECTION_TIMEOUT, options.idleTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT,
            libraryLimit, MHD_OPTION_URI_LOG_CALLBACK, &Impl::Begin, this,
            MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, this, MHD_OPTION_NOTIFY_CONNECTION,
            &Impl::Connection, this, MHD_OPTION_UNESCAPE_CALLBACK, &KeepEscapes, nullptr,
            MHD_OPTION_END);
        if (started == nullptr) {
            throw std::runtime_error("cannot serve: the HTTP server library did not start");
        }
        listening.Release();  // the server library closes it when it stops
        MutexLock lock(mutex);
        // A condition variable may wake without a notification, so the flag is what decides.
        while (!stopping) {
            mutex.Wait(stopped);
        }
        // Set only once serving is over, so that Close finds the daemon; while requests are served
        // this field is still null.
        daemon = started;
    }

    // Only raises the flag and wakes Run; the threads are ended by Close. Calling it again changes
    // nothing.
    void Stop() TAMSU_EXCLUDES(mutex)
    {
        MutexLock lock(mutex);
        stopping = true;
        stopped.notify_all();
    }

    // After Run has returned: stops every thread and closes every
    // connection.
    void Close() TAMSU_EXCLUDES(mutex)
    {
        MHD_Daemon* running = nullptr;
        {
            MutexLock lock(mutex);
            // Taking the pointer out under the lock makes a second Close find null and do nothing.
            // Run's Close and the destructor's can therefore both happen.
            std::swap(running, daemon);
        }
        if (running != nullptr) {
            // Called without the mutex: this waits for the library's threads, and a callback on
            // one of them may be waiting for the mutex, so holding it here would hang both.
            MHD_stop_daemon(running);
        }
    }

    // The server library's callbacks are C: nothing may be thrown through
    // them. What fails in one (memory) closes its connection.
    static MHD_Result Admit(void* self, const sockaddr* address, socklen_t size) noexcept
    {
        try {
            return static_cast<Impl*>(self)->Admitted(address, size);
        } catch (...) {
            return MHD_NO;
        }
    }

    // Only reads the number of open connections; Connection changes it when the library reports a
    // start or an end. With a limit of 100, the connection that finds 99 open is admitted and the
    // one that finds 100 is refused.
    MHD_Result Admitted(const sockaddr* address, socklen_t size) TAMSU_EXCLUDES(mutex)
    {
        const unsigned open = connections.load();
        if (open < options.maxConnections) {
            return MHD_YES;
        }
        refused.fetch_add(1);
        MutexLock lock(mutex);
        out << "refused a connection from " << PeerName(address, size) << ": " << open
            << " are open, the most it takes (--max-connections)" << std::endl;
        return MHD_NO;
    }

    static void Connection(void* self, MHD_Connection*, void**,
                           MHD_ConnectionNotificationCode code) noexcept
    {
        Impl* impl = static_cast<Impl*>(self);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            impl->connections.fetch_add(1);
        } else {
            impl->connections.fetch_sub(1);
        }
    }

    // A request line is whole: its head and body now have the request
    // time-out.
    static void* Begin(void* self, const char* uri, MHD_Connection* connection) noexcept
    {
        // The pointer returned from here is what the library passes as *state to Answer and
        // Completed for this request.
        Impl* impl = static_cast<Impl*>(self);
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                                  impl->options.requestTimeoutSeconds);
        try {
            auto request = std::make_unique<Request>();
            // The path ends before the query, so "/a/api/unloadlog?x=1" still ends in the upload
            // suffix.
            const char* query = std::strchr(uri, '?');
            request->path.assign(
                uri, query != nullptr ? static_cast<std::size_t>(query - uri) : std::strlen(uri));
            return request.release();  // Completed deletes it
        } catch (...) {
            return nullptr;  // Answer closes the connection
        }
    }

    static void Completed(void* self, MHD_Connection* connection, void** state,
                          MHD_RequestTerminationCode) noexcept
    {
        // Runs when a request ends, whether answered or broken off, which makes it the one place
        // that gives back the memory the request reserved.
        Impl* impl = static_cast<Impl*>(self);
        auto* request = static_cast<Request*>(*state);
        *state = nullptr;
        if (request != nullptr) {
            impl->bodyMemory.fetch_sub(request->reserved);
            delete request;
        }
        // The connection may stay open for another request; until the next request line is whole,
        // it waits under the idle time-out again.
        MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                                  impl->options.idleTimeoutSeconds);
    }

    static MHD_Result Answer(void* self, MHD_Connection* connection, const char*,
                             const char* method, const char*, const char* data, std::size_t* size,
                             void** state) noexcept
    {
        // The library calls this several times for a request: once when the head is read, then
        // with each piece of the body, and last with a size of 0.
        auto* request = static_cast<Request*>(*state);
        if (request == nullptr) {
            return MHD_NO;
        }
        try {
            return static_cast<Impl*>(self)->Serve(connection, method, data, size, request);
        } catch (...) {
            return MHD_NO;
        }
    }

    MHD_Result Serve(MHD_Connection* connection, const char* method, const char* data,
                     std::size_t* size, Request* request) TAMSU_EXCLUDES(mutex)
    {
        // The first call carries no body. Returning MHD_YES from it without an answer tells the
        // library to go on reading.
        if (!request->started) {
            request->started = true;
            return Head(connection, method, *request);
        }
        if (*size != 0) {
            // The answer is already queued, so the rest of the body is dropped. Setting the size
            // to 0 tells the library that the piece was consumed.
            if (request->answered) {
                *size = 0;
                return MHD_YES;
            }
            // For a body with a declared length this was reserved in Head, and Reserve returns at
            // once. A chunked body declares none, so its reservation grows here piece by piece.
            // The size is checked first, so nothing is reserved for a body that is too large
            // anyway.
            if (request->body.size() + *size > kMaxBody ||
                !Reserve(*request, request->body.size() + *size)) {
                PrintLine(request->path, " closed: its body grew past what it may hold");
                return MHD_NO;
            }
            request->body.append(data, *size);
            *size = 0;
            return MHD_YES;
        }
        // The last call of a request that Head already answered; a second answer must not be
        // queued.
        if (request->answered) {
            return MHD_YES;
        }
        return Body(connection, *request);
    }

    // Reserves of the bodies' memory up to bytes for request.
    bool Reserve(Request& request, std::size_t bytes)
    {
        if (bytes <= request.reserved) {
            return true;
        }
        const std::size_t more = bytes - request.reserved;
        // Adds first and checks the sum, because threads that checked first could both claim the
        // same free bytes. Eight bodies of kMaxBody fill the limit exactly, and one more byte is
        // refused.
        if (bodyMemory.fetch_add(more) + more > kBodyMemory) {
            // Takes the addition back and leaves request.reserved as it was, so Completed
            // subtracts only what still counts.
            bodyMemory.fetch_sub(more);
            return false;
        }
        request.reserved = bytes;
        return true;
    }

    // The head is whole: wrong paths and methods and bodies too large are
    // answered at once, before their bodies.
    MHD_Result Head(MHD_Connection* connection, const std::string& method, Request& request)
        TAMSU_EXCLUDES(mutex)
    {
        unsigned status = 0;
        std::string why;
        // The path is judged before the method: a GET on an unknown path is a 404, and only on an
        // upload path a 405.
        if (!IsUploadPath(request.path)) {
            status = MHD_HTTP_NOT_FOUND;
            why = "not a path that ends in " + kUploadSuffix;
        } else if (method != MHD_HTTP_METHOD_POST) {
            status = MHD_HTTP_METHOD_NOT_ALLOWED;
            why = "only POST is taken";
        } else {
            const char* length =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
            // No length counts as 0, and Serve then limits the body as it arrives. A number too
            // large for the type comes back as the largest value and is refused as too large.
            const unsigned long long declared =
                length != nullptr ? std::strtoull(length, nullptr, 10) : 0;
            if (declared > kMaxBody) {
                status = MHD_HTTP_CONTENT_TOO_LARGE;
                why = "a body of " + std::to_string(declared) + " bytes, larger than the " +
                      std::to_string(kMaxBody) + " of the largest batch";
            } else if (!Reserve(request, static_cast<std::size_t>(declared))) {
                status = MHD_HTTP_SERVICE_UNAVAILABLE;
                why = "the bodies under way hold all the memory they may";
            } else {
                // Allocated only after the shared limit has agreed, and in one go, so that
                // appending the declared body does not move it.
                request.body.reserve(static_cast<std::size_t>(declared));
                return MHD_YES;
            }
        }
        // Set before the answer is queued, so that later calls drop the body and never reach Body.
        request.answered = true;
        PrintLine(request.path, " " + method + " answered " + std::to_string(status) + ": " + why);
        return Reply(connection, status, why + "\n");
    }

    MHD_Result Body(MHD_Connection* connection, Request& request) TAMSU_EXCLUDES(mutex)
    {
        const std::string& path = request.path;
        const std::string& body = request.body;
        // Gives the position of the first byte that is not strict UTF-8, or npos when there is
        // none; notUtf8 is then empty, and that is how the code below tells the two apart.
        const std::size_t offending = FirstNotStrictUtf8(body);
        const std::string notUtf8 =
            offending == std::string::npos ? "" : OffendingByte(body, offending);
        std::vector<CollectedRecord> records;
        std::string why;
        const bool parsed = ParseUploadBody(body, ServerOf(path), records, why);
        // A strict server decodes the body before it parses it, so that
        // reason comes first. The body is parsed all the same, to count the
        // batch on its stream; one that does not parse holds no records.
        if (!notUtf8.empty() && options.strict) {
            why = "body is not strict UTF-8: " + notUtf8;
            const BatchStream stream = ReadStream(connection, records.size());
            {
                // The line and the count are made under one lock, so no other batch comes between
                // them. The answer is sent after the lock is released, as it touches nothing
                // shared.
                MutexLock lock(mutex);
                PrintRejected(path, why);
                Count(stream, path, records.size(), Intake::kRefusedNotStrictUtf8);
            }
            return Reply(connection, MHD_HTTP_BAD_REQUEST, why + "\n");
        }
        // Reached for a strict server only with a body that is strict UTF-8. Such a batch gets a
        // line and a 400, but is not counted on any stream.
        if (!parsed) {
            {
                MutexLock lock(mutex);
                PrintRejected(path, why);
            }
            return Reply(connection, MHD_HTTP_BAD_REQUEST, why + "\n");
        }
        Take(connection, path, records, notUtf8);
        return Reply(connection, MHD_HTTP_OK, "ok\n");
    }

    // Gathers each value of a header that may be sent more than once, where a plain lookup gives
    // just one. Take relies on this to tell a single host from several.
    static std::vector<std::string> ValuesOf(MHD_Connection* connection, const char* name)
    {
        struct Wanted {
            const char* name;
            std::vector<std::string> values;
        } wanted{name, {}};
        // The library takes a C function, so the lambda captures nothing and gets its target
        // through cls. It returns MHD_YES so that the walk goes on to the next header.
        MHD_get_connection_values(
            connection, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, const char* value) {
                auto* into = static_cast<Wanted*>(cls);
                // Header names are compared without regard to case, as HTTP has it.
                if (::strcasecmp(key, into->name) == 0) {
                    into->values.emplace_back(value != nullptr ? value : "");
                }
                return MHD_YES;
            },
            &wanted);
        return wanted.values;
    }

    // records is the size of the batch, which ReadSequence takes along with the headers. It fills
    // the sequence or the reason, and kind says which of them may be read.
    static BatchStream ReadStream(MHD_Connection* connection, std::size_t records)
    {
        const StreamHeaders headers{ValuesOf(connection, "X-NetLog-Stream"),
                                    ValuesOf(connection, "X-NetLog-Sequence"),
                                    ValuesOf(connection, "X-NetLog-Host")};
        BatchStream stream;
        stream.kind = ReadSequence(headers, records, stream.sequence, stream.why);
        return stream;
    }

    // notUtf8 names the first offending byte of a body that is not strict
    // UTF-8; empty for one that is.
    void Take(MHD_Connection* connection, const std::string& path,
              std::vector<CollectedRecord>& records, const std::string& notUtf8)
        TAMSU_EXCLUDES(mutex)
    {
        const BatchStream stream = ReadStream(connection, records.size());
        const std::vector<std::string> hosts = ValuesOf(connection, "X-NetLog-Host");
        const std::string received = ReceiptTime();
        // Held until the batch is printed, so batches do not mix in the output and their numbers
        // rise in the order they are written.
        MutexLock lock(mutex);
        // fetch_add returns the value before it, so the first batch is 1 and 0 stays free for "no
        // batch" in JsonLine. Refused batches do not come here and use up no number.
        const std::uint64_t batch = batches.fetch_add(1) + 1;
        for (std::size_t i = 0; i < records.size(); ++i) {
            records[i].path = path;
            records[i].received = received;
            records[i].batch = batch;
            // With several host headers there is no telling which one holds, so the record gets
            // none.
            if (hosts.size() == 1) {
                records[i].host = hosts[0];
            }
            if (stream.kind == SequenceKind::kValid) {
                records[i].stream = stream.sequence.stream;
                // The header gives the number of the first record and the rest follow in body
                // order: with first = 100, the third record (i = 2) is 102.
                records[i].seq = stream.sequence.first + i;
            }
        }
        if (!notUtf8.empty()) {
            out << Printable(path) << " took a batch that is not strict UTF-8: " << notUtf8 << "\n";
        }
        Count(stream, path, records.size(),
              notUtf8.empty() ? Intake::kTaken : Intake::kTakenNotStrictUtf8);
        Print(records);
        // Added after printing but still under the mutex, so whoever holds the mutex sees the
        // batch and its records together.
        recordCount.fetch_add(records.size());
    }

    // Takes the mutex itself, so it must not be called by code that holds it; PrintRejected is for
    // that case.
    void PrintLine(const std::string& path, const std::string& what) TAMSU_EXCLUDES(mutex)
    {
        MutexLock lock(mutex);
        out << Printable(path) << Printable(what) << std::endl;
    }

    void PrintRejected(const std::string& path, const std::string& why) TAMSU_REQUIRES(mutex)
    {
        out << Printable(path) << " rejected a batch: " << why << std::endl;
    }

    // Puts each batch into one of three tallies: its stream, no headers, or malformed headers. The
    // intake tells the tally whether the batch was taken or refused.
    void Count(const BatchStream& stream, const std::string& path, std::size_t records,
               Intake intake) TAMSU_REQUIRES(mutex)
    {
        if (stream.kind == SequenceKind::kValid) {
            counts.Take(stream.sequence, path, intake);
        } else if (stream.kind == SequenceKind::kNone) {
            counts.TakeWithoutHeaders(records, intake);
        } else {
            counts.TakeMalformed(records, intake);
            // A refused batch was not taken, and PrintRejected has already written its line.
            if (intake != Intake::kRefusedNotStrictUtf8) {
                out << Printable(path)
                    << " took a batch with malformed stream headers: " << stream.why << "\n";
            }
        }
    }

    void Print(const std::vector<CollectedRecord>& records) TAMSU_REQUIRES(mutex)
    {
        for (const auto& record : records) {
            // quiet silences only the readable lines; the JSON lines file still gets its records.
            if (!options.quiet) {
                out << ReadableLine(record) << '\n';
            }
            if (jsonLines.is_open()) {
                jsonLines << JsonLine(record) << '\n';
            }
        }
        // Flushed once for the batch instead of after each record, so a reader sees whole batches
        // without a write for each line.
        out.flush();
        jsonLines.flush();
    }

    // A copy, so the caller's options may go away. It must stay declared before counts, whose
    // initialiser reads maxStreams from it.
    CollectorOptions options;
    Mutex mutex;
    std::ostream& out TAMSU_GUARDED_BY(mutex);
    std::ofstream jsonLines TAMSU_GUARDED_BY(mutex);
    // If Run is never called, or the constructor throws later on, this closes the socket.
    Socket listening;  // until the server library takes it
    int port = -1;
    bool stopping TAMSU_GUARDED_BY(mutex) = false;
    std::condition_variable stopped;
    MHD_Daemon* daemon TAMSU_GUARDED_BY(mutex) = nullptr;  // from Run's end to Close
    // Atomic because the callbacks that change it run on several of the library's threads and do
    // not take the mutex.
    std::atomic<unsigned> connections{0};
    std::atomic<std::size_t> refused{0};
    std::atomic<std::size_t> bodyMemory{0};  // reserved by the requests under way
    std::atomic<std::size_t> batches{0};
    std::atomic<std::size_t> recordCount{0};
    StreamCounts counts TAMSU_GUARDED_BY(mutex){options.maxStreams};
};

CollectorServer::CollectorServer(const CollectorOptions& options, std::ostream& out)
    : m_impl(new Impl(options, out))
{
}

CollectorServer::~CollectorServer()
{
    // After a Run that has returned, both calls find nothing left to do; a server that was never
    // run has no daemon to stop either.
    Stop();
    m_impl->Close();
}

int CollectorServer::Port() const { return m_impl->port; }

void CollectorServer::Run()
{
    m_impl->Run();
    // Run leaves the daemon running when it returns, so the threads are ended here and the caller
    // gets control back with none of them left. If Run throws there is no daemon, and skipping
    // this is harmless.
    m_impl->Close();
}

void CollectorServer::Stop() { m_impl->Stop(); }

// Read without the mutex, so while a batch is being printed Batches may already count it and
// Records not yet.
std::size_t CollectorServer::Records() const { return m_impl->recordCount.load(); }

std::size_t CollectorServer::Batches() const { return m_impl->batches.load(); }

std::size_t CollectorServer::Refused() const { return m_impl->refused.load(); }

std::vector<StreamCount> CollectorServer::Streams() const
{
    // counts is changed by the library's threads, so the mutex is held until the result has been
    // made.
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

void CollectorServer::PrintSummary(const std::string& heading)
{
    // Take holds this mutex from numbering a batch to adding its records, so the two totals and
    // the stream lines here describe the same batches.
    MutexLock lock(m_impl->mutex);
    m_impl->out << SummaryHeading(heading, m_impl->recordCount.load(), m_impl->batches.load())
                << m_impl->counts.Lines();
    m_impl->out.flush();
}

std::string AddressToRegister(const std::string& host, int port)
{
    const std::string suffix = ":" + std::to_string(port);
    const std::string anyAddress =
        ", or http://ADDRESS" + suffix + " with any of the machine's addresses";
    if (host == "0.0.0.0") {
        return "all IPv4 addresses, port " + std::to_string(port) + ": register http://127.0.0.1" +
               suffix + " on this machine" + anyAddress;
    }
    if (host == "::") {
        return "all addresses, port " + std::to_string(port) + ": register http://[::1]" + suffix +
               " or http://127.0.0.1" + suffix + " on this machine" + anyAddress;
    }
    return "http://" + HostForUrl(host) + suffix;
}
