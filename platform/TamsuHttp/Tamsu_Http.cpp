// SPDX-License-Identifier: MIT
// The HTTP client over libcurl: one easy handle per client, reset and reused
// for every request so that its connection cache keeps the server's
// connection alive between requests.
#include "Tamsu_Http.h"

#include "TransferError.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <new>
#include <stdexcept>

#include <dlfcn.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int32_t kNoResponse = -1;
constexpr int32_t kBadRequest = -2;
constexpr long kDefaultTimeOutMs = 3000;
// Lets the people who run the servers tell which hosts run which version.
const char* const kUserAgent = "TamsuNetLog/" TAMSU_NETLOG_VERSION;
// Bounds the header map as kMaxResponseBody bounds the body: a server that
// streams endless headers must not grow the host's memory.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

// A resolver thread that a timed-out request leaves behind (see
// CURLOPT_QUICK_EXIT below) runs libcurl's code until the system resolver
// gives up. A host that unloads this library must not unmap that code under
// it, so libcurl stays loaded for the rest of the process.
void KeepTransferLibraryLoaded()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&curl_easy_init), &info) != 0 &&
        info.dli_fname != nullptr) {
        // The handle is dropped on purpose: RTLD_NODELETE outlives it.
        (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

// libcurl must be initialised once, before any handle exists; the static's
// thread-safe initialisation gives exactly that.
void InitTransferLibraryOnce()
{
    static const CURLcode result = [] {
        KeepTransferLibraryLoaded();
        return curl_global_init(CURL_GLOBAL_DEFAULT);
    }();
    if (result != CURLE_OK) {
        throw std::runtime_error("HTTP transfer library could not be initialised");
    }
}

class HeaderList {
public:
    HeaderList() = default;
    ~HeaderList() { curl_slist_free_all(m_list); }
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;

    void Append(const std::string& line)
    {
        curl_slist* grown = curl_slist_append(m_list, line.c_str());
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        m_list = grown;
    }
    curl_slist* Get() const { return m_list; }

private:
    curl_slist* m_list = nullptr;
};

bool HasLineBreakOrNul(const std::string& text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool IsHeaderName(const std::string& name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_';
    });
}

// The method goes into the request line, so it must be a plain token.
bool ToWireMethod(const std::string& text, std::string& method)
{
    method = text.empty() ? "GET" : text;
    for (char& c : method) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte) == 0 && c != '-' && c != '_') {
            return false;
        }
        c = static_cast<char>(std::toupper(byte));
    }
    return true;
}

// The path goes on the wire exactly as given, or no request is made:
// - libcurl reads the URL only up to a NUL byte, so "http://h/a\0b" would be
//   posted to http://h/a;
// - callers build URLs by appending a path to a base address, and a '?' or
//   '#' in the base would turn what follows into a query, or cut it off.
const char* UrlProblem(const std::string& url)
{
    if (url.find('\0') != std::string::npos) {
        return "the URL holds a NUL byte";
    }
    if (url.find_first_of("?#") != std::string::npos) {
        return "the URL holds a '?' or '#', which would move or cut the path after it";
    }
    return nullptr;
}

// Why the record cannot be sent as it stands, or null when it can.
const char* RequestProblem(const tag_http_Request& request)
{
    if (const char* problem = UrlProblem(request.strUrl)) {
        return problem;
    }
    if (!request.strBodyFileName.empty()) {
        return "a body file is not supported";
    }
    if (HasLineBreakOrNul(request.strContentType)) {
        return "the content type holds a line break or NUL";
    }
    const bool headersFit =
        std::all_of(request.vrHeader.begin(), request.vrHeader.end(), [](const auto& header) {
            return IsHeaderName(header.first) && !HasLineBreakOrNul(header.second);
        });
    return headersFit ? nullptr : "a header name or value would break the request apart";
}

// The request body, handed to libcurl piece by piece. It cannot be rewound:
// libcurl re-sends a request whose kept-alive connection died under it, and
// a server may already have taken that request in. One attempt it is.
struct BodySource {
    const std::string* body = nullptr;
    std::size_t sent = 0;
};

size_t OnBodyWanted(char* buffer, size_t size, size_t count, void* userdata)
{
    auto& source = *static_cast<BodySource*>(userdata);
    const size_t length = std::min(size * count, source.body->size() - source.sent);
    std::copy_n(source.body->data() + source.sent, length, buffer);
    source.sent += length;
    return length;
}

int RefuseRewind(void*, curl_off_t, int) { return CURL_SEEKFUNC_FAIL; }

// The sockets a client has open, so that a forked child can close its
// copies of them without touching the transfer state that owns them.
// Lock-free: a fork may come at any moment of the parent's transfer.
class OpenSockets {
public:
    OpenSockets()
    {
        for (auto& slot : m_slots) {
            slot.store(-1);
        }
    }
    void Add(int fd)
    {
        for (auto& slot : m_slots) {
            int none = -1;
            if (slot.compare_exchange_strong(none, fd)) {
                return;
            }
        }
        // More at once than any transfer opens: such a socket is not tracked.
    }
    void Remove(int fd)
    {
        for (auto& slot : m_slots) {
            int expected = fd;
            if (slot.compare_exchange_strong(expected, -1)) {
                return;
            }
        }
    }
    void CloseAll()
    {
        for (auto& slot : m_slots) {
            const int fd = slot.exchange(-1);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

private:
    std::array<std::atomic<int>, 16> m_slots;
};

// Every socket the transfer library opens is close-on-exec (a host's exec'd
// programs must not hold its connections open) and tracked.
curl_socket_t OnOpenSocket(void* userdata, curlsocktype, curl_sockaddr* address)
{
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        return CURL_SOCKET_BAD;
    }
    static_cast<OpenSockets*>(userdata)->Add(fd);
    return fd;
}

int OnCloseSocket(void* userdata, curl_socket_t fd)
{
    static_cast<OpenSockets*>(userdata)->Remove(fd);
    return ::close(fd);
}

// What the callbacks fill; they run inside curl_easy_perform, so an
// exception must not cross them: it is parked here and rethrown after.
struct Receiver {
    tag_http_response* response = nullptr;
    std::size_t headerBytes = 0;
    bool bodyCapped = false;
    bool outOfMemory = false;
};

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

void StoreHeaderLine(Receiver& receiver, const std::string& line)
{
    auto& headers = receiver.response->vrHeader;
    if (line.compare(0, 5, "HTTP/") == 0) {
        headers.clear();  // a new response block (after 1xx) replaces the last
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
        return;
    }
    const std::string name = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    auto found = headers.find(name);
    if (found == headers.end()) {
        headers.emplace(name, value);
    } else {
        found->second += ", " + value;
    }
}

size_t OnHeader(char* data, size_t size, size_t count, void* userdata)
{
    auto& receiver = *static_cast<Receiver*>(userdata);
    const size_t length = size * count;
    receiver.headerBytes += length;
    if (receiver.headerBytes > kMaxHeaderBytes) {
        return 0;  // aborts the transfer
    }
    try {
        StoreHeaderLine(receiver, std::string(data, length));
    } catch (...) {
        receiver.outOfMemory = true;
        return 0;
    }
    return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* userdata)
{
    auto& receiver = *static_cast<Receiver*>(userdata);
    std::string& body = receiver.response->strBody;
    const size_t length = size * count;
    const size_t room = Tamsu_HttpClient::kMaxResponseBody - body.size();
    try {
        body.append(data, std::min(length, room));
    } catch (...) {
        receiver.outOfMemory = true;
        return 0;
    }
    if (length > room) {
        receiver.bodyCapped = true;
        return 0;  // the rest would be dropped anyway: stop reading it
    }
    return length;
}

const std::string* FindHeader(const std::map<std::string, std::string>& headers, const char* wanted)
{
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), wanted) == 0) {
            return &header.second;
        }
    }
    return nullptr;
}

void SetCommonOptions(CURL* handle, const tag_http_Request& request, Receiver& receiver,
                      OpenSockets& sockets)
{
    const long timeOutMs = request.nTimeOut > 0 ? 1000L * request.nTimeOut : kDefaultTimeOutMs;
    curl_easy_setopt(handle, CURLOPT_URL, request.strUrl.c_str());
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);  // "/a/../b" stays as written
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_DEFAULT_PROTOCOL, "http");  // for "host:port" alone
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");  // "" also disables proxy variables
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeOutMs);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeOutMs);
    // A name server that never answers: without this, libcurl waits for its
    // resolver thread after the time-out, as long as the system resolver
    // takes (often 10 s and more). With it, the thread is left to end alone.
    curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &sockets);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, &sockets);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &receiver);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &receiver);
    if (request.strVersion == "1.0") {
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    } else if (request.strVersion == "1.1") {
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    } else if (request.strVersion == "2") {
        curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
    }
}

void SetMethodAndBody(CURL* handle, const std::string& method, BodySource& body)
{
    if (method == "GET" && body.body->empty()) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        return;
    }
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, OnBodyWanted);
    curl_easy_setopt(handle, CURLOPT_READDATA, &body);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, RefuseRewind);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.body->size()));
    if (method != "POST") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

void BuildHeaders(const tag_http_Request& request, HeaderList& headers)
{
    headers.Append("Content-Type:" +
                   (request.strContentType.empty() ? std::string() : " " + request.strContentType));
    headers.Append("Expect:");  // send the body at once, without waiting for 100-continue
    for (const auto& header : request.vrHeader) {
        headers.Append(header.first + ": " + header.second);
    }
}

void FillResponseSummary(CURL* handle, tag_http_response& response)
{
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    response.nRequestCode = static_cast<int32_t>(status);
    if (const std::string* type = FindHeader(response.vrHeader, "Content-Type")) {
        response.strContentType = *type;
    }
    if (const std::string* server = FindHeader(response.vrHeader, "Server")) {
        response.strServerName = *server;
    }
}

}  // namespace

struct Tamsu_HttpClient::Impl {
    CURL* handle = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    OpenSockets sockets;
};

Tamsu_HttpClient::Tamsu_HttpClient() : m_impl(new Impl)
{
    InitTransferLibraryOnce();
    m_impl->handle = curl_easy_init();
    if (m_impl->handle == nullptr) {
        throw std::runtime_error("HTTP transfer handle could not be created");
    }
}

Tamsu_HttpClient::~Tamsu_HttpClient() { curl_easy_cleanup(m_impl->handle); }

void Tamsu_HttpClient::AbandonInheritedState()
{
    m_impl->sockets.CloseAll();
    // The parent may be in the middle of a transfer on its copy of the
    // handle: it is never cleaned up here. The next request makes a new one.
    m_impl->handle = nullptr;
}

int32_t Tamsu_HttpClient::DoHttp(const tag_http_Request& request, tag_http_response& response)
{
    response.strBody.clear();
    response.vrHeader.clear();
    response.strError.clear();
    std::string method;
    const char* problem = ToWireMethod(request.strMothod, method)
                              ? RequestProblem(request)
                              : "the method is not a plain word";
    if (problem != nullptr) {
        response.nRequestCode = 0;
        response.strError = RefusedRequestText(problem);
        return kBadRequest;
    }
    if (m_impl->handle == nullptr) {
        m_impl->handle = curl_easy_init();
    }
    CURL* handle = m_impl->handle;
    if (handle == nullptr) {
        response.nRequestCode = 0;
        response.strError = "transfer failed: no transfer handle";
        return kNoResponse;
    }
    HeaderList headers;
    BuildHeaders(request, headers);
    Receiver receiver;
    receiver.response = &response;
    BodySource body;
    body.body = &request.strBody;

    curl_easy_reset(handle);  // keeps the connection cache
    m_impl->errorText[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, m_impl->errorText);
    SetCommonOptions(handle, request, receiver, m_impl->sockets);
    SetMethodAndBody(handle, method, body);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.Get());
    const CURLcode result = curl_easy_perform(handle);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);  // headers die with this call

    if (receiver.outOfMemory) {
        throw std::bad_alloc();
    }
    FillResponseSummary(handle, response);
    const bool answered =
        result == CURLE_OK || (receiver.bodyCapped && result == CURLE_WRITE_ERROR);
    if (answered && response.nRequestCode > 0) {
        return 0;
    }
    long osErrno = 0;
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
    response.strError = TransferErrorText(result, m_impl->errorText, osErrno);
    return kNoResponse;
}

int32_t Tamsu_HttpClient::sDoHttp(const tag_http_Request& request, tag_http_response& response)
{
    Tamsu_HttpClient client;
    return client.DoHttp(request, response);
}
