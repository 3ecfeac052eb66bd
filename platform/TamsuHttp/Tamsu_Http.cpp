// SPDX-License-Identifier: MIT
// The HTTP client over libcurl: one easy handle per client, reset and reused
// for every request so that its connection cache keeps the server's
// connection alive between requests.
#include "Tamsu_Http.h"

#include "HandlePreparation.h"
#include "OwnedDescriptors.h"
#include "TransferError.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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

// The sockets a client's transfers open, and why the last one could not be.
struct SocketBook {
    OwnedDescriptors sockets;
    int openErrno = 0;
};

// Every socket the transfer library opens is close-on-exec (a host's exec'd
// programs must not hold its connections open) and recorded with its
// identity.
curl_socket_t OnOpenSocket(void* userdata, curlsocktype, curl_sockaddr* address)
{
    auto& book = *static_cast<SocketBook*>(userdata);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        book.openErrno = errno;  // libcurl itself would only say that it could not connect
        return CURL_SOCKET_BAD;
    }
    if (!book.sockets.Add(fd)) {
        ::close(fd);  // a socket that could not be checked later is not used
        return CURL_SOCKET_BAD;
    }
    return fd;
}

// A socket that the host closed, and whose number it may have reused, is
// left alone.
int OnCloseSocket(void* userdata, curl_socket_t fd)
{
    return static_cast<SocketBook*>(userdata)->sockets.Remove(fd) ? ::close(fd) : 0;
}

// libcurl installs OpenSSL's key-log callback, which appends every
// connection's secrets to the file that SSLKEYLOGFILE names, before it calls
// this: cleared here, so the environment cannot have them written anywhere.
CURLcode OnTlsContext(CURL*, void* context, void*)
{
    SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(context), nullptr);
    return CURLE_OK;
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

// Sets options one after another until one is refused, and remembers which.
class Options {
public:
    explicit Options(CURL* handle) : m_handle(handle) {}

    template <typename Value>
    void Set(CURLoption option, Value value)
    {
        if (m_result == CURLE_OK) {
            m_result = curl_easy_setopt(m_handle, option, value);
            m_option = option;
        }
    }

    bool AllSet() const { return m_result == CURLE_OK; }

    // Which option was refused, and why.
    std::string Refusal() const
    {
        const curl_easyoption* known = curl_easy_option_by_id(m_option);
        return std::string("the transfer library refused the option ") +
               (known != nullptr ? known->name : std::to_string(m_option).c_str()) + " (" +
               curl_easy_strerror(m_result) + ")";
    }

private:
    CURL* m_handle;
    CURLcode m_result = CURLE_OK;
    CURLoption m_option = CURLOPT_URL;
};

// The socket callbacks come first: a connection keeps the close callback it
// was opened with, so no socket is ever closed without its check.
void SetCommonOptions(Options& options, const tag_http_Request& request, Receiver& receiver,
                      SocketBook& book, char* errorText)
{
    const long timeOutMs = request.nTimeOut > 0 ? 1000L * request.nTimeOut : kDefaultTimeOutMs;
    options.Set(CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    options.Set(CURLOPT_OPENSOCKETDATA, &book);
    options.Set(CURLOPT_CLOSESOCKETFUNCTION, OnCloseSocket);
    options.Set(CURLOPT_CLOSESOCKETDATA, &book);
    options.Set(CURLOPT_ERRORBUFFER, errorText);
    options.Set(CURLOPT_URL, request.strUrl.c_str());
    options.Set(CURLOPT_PATH_AS_IS, 1L);  // "/a/../b" stays as written
    options.Set(CURLOPT_PROTOCOLS_STR, "http,https");
    options.Set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    options.Set(CURLOPT_DEFAULT_PROTOCOL, "http");  // for "host:port" alone
    options.Set(CURLOPT_FOLLOWLOCATION, 0L);
    options.Set(CURLOPT_NOSIGNAL, 1L);
    options.Set(CURLOPT_PROXY, "");  // "" also disables proxy variables
    options.Set(CURLOPT_SSL_VERIFYPEER, 1L);
    options.Set(CURLOPT_SSL_VERIFYHOST, 2L);
    options.Set(CURLOPT_SSL_CTX_FUNCTION, OnTlsContext);
    options.Set(CURLOPT_TIMEOUT_MS, timeOutMs);
    options.Set(CURLOPT_CONNECTTIMEOUT_MS, timeOutMs);
    // A name server that never answers: without this, libcurl waits for its
    // resolver thread after the time-out, as long as the system resolver
    // takes (often 10 s and more). With it, the thread is left to end alone.
    options.Set(CURLOPT_QUICK_EXIT, 1L);
    options.Set(CURLOPT_USERAGENT, kUserAgent);
    options.Set(CURLOPT_HEADERFUNCTION, OnHeader);
    options.Set(CURLOPT_HEADERDATA, &receiver);
    options.Set(CURLOPT_WRITEFUNCTION, OnBody);
    options.Set(CURLOPT_WRITEDATA, &receiver);
    if (request.strVersion == "1.0") {
        options.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    } else if (request.strVersion == "1.1") {
        options.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    } else if (request.strVersion == "2") {
        options.Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_0));
    }
}

void SetMethodAndBody(Options& options, const std::string& method, BodySource& body)
{
    if (method == "GET" && body.body->empty()) {
        options.Set(CURLOPT_HTTPGET, 1L);
        return;
    }
    if (method == "HEAD") {
        options.Set(CURLOPT_NOBODY, 1L);
        return;
    }
    options.Set(CURLOPT_POST, 1L);
    options.Set(CURLOPT_READFUNCTION, OnBodyWanted);
    options.Set(CURLOPT_READDATA, &body);
    options.Set(CURLOPT_SEEKFUNCTION, RefuseRewind);
    options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.body->size()));
    if (method != "POST") {
        options.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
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
    bool prepared = false;  // its internal state made, see HandlePreparation.h
    char errorText[CURL_ERROR_SIZE] = {};
    SocketBook book;
    OwnedDescriptors aside;  // what the state holds besides sockets, checked, never closed

    bool OwnsItsDescriptors() const { return book.sockets.AllStillOurs() && aside.AllStillOurs(); }

    // The handle is given up, never cleaned up: libcurl would read and close
    // its descriptors by their numbers. Only the sockets still ours are
    // closed; the rest stays allocated, unreachable.
    void Abandon()
    {
        book.sockets.CloseOursForgetOthers();
        aside.ForgetAll();
        handle = nullptr;
        prepared = false;
    }
};

Tamsu_HttpClient::Tamsu_HttpClient() : m_impl(new Impl)
{
    InitTransferLibraryOnce();
    m_impl->handle = curl_easy_init();
    if (m_impl->handle == nullptr) {
        throw std::runtime_error("HTTP transfer handle could not be created");
    }
}

Tamsu_HttpClient::~Tamsu_HttpClient()
{
    if (m_impl->handle != nullptr && m_impl->OwnsItsDescriptors()) {
        curl_easy_cleanup(m_impl->handle);
    } else {
        m_impl->Abandon();
    }
}

// The parent may be in the middle of a transfer on its copy of the handle:
// it is never cleaned up here. The next request makes a new one.
void Tamsu_HttpClient::AbandonInheritedState() { m_impl->Abandon(); }

int32_t Tamsu_HttpClient::DoHttp(const tag_http_Request& request, tag_http_response& response)
{
    response = tag_http_response();
    std::string method;
    const char* problem = ToWireMethod(request.strMothod, method)
                              ? RequestProblem(request)
                              : "the method is not a plain word";
    if (problem != nullptr) {
        response.strError = RefusedRequestText(problem);
        return kBadRequest;
    }
    Impl& impl = *m_impl;
    // A host that closed a descriptor of the handle's, as daemons close all
    // from 3 up, may have put a file or socket of its own at that number.
    if (impl.handle != nullptr && !impl.OwnsItsDescriptors()) {
        impl.Abandon();
    }
    if (impl.handle == nullptr) {
        impl.handle = curl_easy_init();
    }
    CURL* handle = impl.handle;
    if (handle == nullptr) {
        response.strError = "transfer failed: no transfer handle";
        return kNoResponse;
    }
    if (!impl.prepared) {
        PrepareHandle(handle, impl.aside);
        impl.prepared = true;
    }
    HeaderList headers;
    BuildHeaders(request, headers);
    Receiver receiver;
    receiver.response = &response;
    BodySource body;
    body.body = &request.strBody;

    curl_easy_reset(handle);  // keeps the connection cache
    impl.errorText[0] = '\0';
    impl.book.openErrno = 0;
    Options options(handle);
    SetCommonOptions(options, request, receiver, impl.book, impl.errorText);
    SetMethodAndBody(options, method, body);
    options.Set(CURLOPT_HTTPHEADER, headers.Get());
    if (!options.AllSet()) {
        curl_easy_reset(handle);  // nothing of this request is left set
        response.strError = RefusedRequestText(options.Refusal().c_str());
        return kBadRequest;
    }
    const CURLcode result = curl_easy_perform(handle);
    (void)curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);  // headers die with this call

    if (receiver.outOfMemory) {
        throw std::bad_alloc();
    }
    FillResponseSummary(handle, response);
    const bool answered =
        result == CURLE_OK || (receiver.bodyCapped && result == CURLE_WRITE_ERROR);
    if (answered && response.nRequestCode > 0) {
        return 0;
    }
    long osErrno = impl.book.openErrno;
    if (osErrno == 0) {
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
    }
    response.strError = TransferErrorText(result, impl.errorText, osErrno);
    return kNoResponse;
}

int32_t Tamsu_HttpClient::sDoHttp(const tag_http_Request& request, tag_http_response& response)
{
    Tamsu_HttpClient client;
    return client.DoHttp(request, response);
}
