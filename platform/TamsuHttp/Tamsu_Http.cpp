// The HTTP client over libcurl: one easy handle per client, reset and reused
// for every request so that its connection cache keeps the server's
// connection alive between requests.
#include "Tamsu_Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <stdexcept>

#include <strings.h>

namespace {

constexpr int32_t kNoResponse = -1;
constexpr int32_t kBadRequest = -2;
constexpr long kDefaultTimeOutMs = 3000;
// Bounds the header map as kMaxResponseBody bounds the body: a server that
// streams endless headers must not grow the host's memory.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

// libcurl must be initialised once, before any handle exists; the static's
// thread-safe initialisation gives exactly that.
void InitTransferLibraryOnce()
{
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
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

// libcurl reads the URL only up to a NUL byte, so "http://h/a\0b" would be
// posted to http://h/a: such a URL is refused instead.
bool HasNoNul(const std::string& url) { return url.find('\0') == std::string::npos; }

bool IsWellFormed(const tag_http_Request& request)
{
    if (!HasNoNul(request.strUrl) || !request.strBodyFileName.empty() ||
        HasLineBreakOrNul(request.strContentType)) {
        return false;
    }
    return std::all_of(request.vrHeader.begin(), request.vrHeader.end(), [](const auto& header) {
        return IsHeaderName(header.first) && !HasLineBreakOrNul(header.second);
    });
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

void SetCommonOptions(CURL* handle, const tag_http_Request& request, Receiver& receiver)
{
    const long timeOutMs = request.nTimeOut > 0 ? 1000L * request.nTimeOut : kDefaultTimeOutMs;
    curl_easy_setopt(handle, CURLOPT_URL, request.strUrl.c_str());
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

void SetMethodAndBody(CURL* handle, const std::string& method, const std::string& body)
{
    if (method == "GET" && body.empty()) {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
        return;
    }
    if (method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
        return;
    }
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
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

int32_t Tamsu_HttpClient::DoHttp(const tag_http_Request& request, tag_http_response& response)
{
    std::string method;
    if (!ToWireMethod(request.strMothod, method) || !IsWellFormed(request)) {
        return kBadRequest;
    }
    CURL* handle = m_impl->handle;
    HeaderList headers;
    BuildHeaders(request, headers);
    Receiver receiver;
    receiver.response = &response;
    response.strBody.clear();
    response.vrHeader.clear();

    curl_easy_reset(handle);  // keeps the connection cache
    SetCommonOptions(handle, request, receiver);
    SetMethodAndBody(handle, method, request.strBody);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.Get());
    const CURLcode result = curl_easy_perform(handle);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);  // headers die with this call

    if (receiver.outOfMemory) {
        throw std::bad_alloc();
    }
    FillResponseSummary(handle, response);
    const bool answered =
        result == CURLE_OK || (receiver.bodyCapped && result == CURLE_WRITE_ERROR);
    return answered && response.nRequestCode > 0 ? 0 : kNoResponse;
}

int32_t Tamsu_HttpClient::sDoHttp(const tag_http_Request& request, tag_http_response& response)
{
    Tamsu_HttpClient client;
    return client.DoHttp(request, response);
}
