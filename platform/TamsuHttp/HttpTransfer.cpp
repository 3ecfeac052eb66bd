// SPDX-License-Identifier: MIT
#include "HttpTransfer.h"

#include "MultiDriver.h"
#include "OptionSetter.h"
#include "RequestRecord.h"
#include "TlsFiles.h"
#include "TransferCallbacks.h"
#include "TransferError.h"

#include <chrono>
#include <new>
#include <stdexcept>

#include <dlfcn.h>
#include <strings.h>

namespace {

constexpr int32_t kAnswered = 0;
constexpr long kDefaultTimeOutMs = 3000;
// libcurl's own time-out ends a transfer first; this bound behind it only
// holds should it not.
constexpr std::chrono::milliseconds kDeadlineSlack{20};
// Lets the people who run the servers tell which hosts run which version.
const char* const kUserAgent = "TamsuNetLog/" TAMSU_NETLOG_VERSION;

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

const std::string* FindHeader(const std::map<std::string, std::string>& headers, const char* wanted)
{
    for (const auto& header : headers) {
        if (strcasecmp(header.first.c_str(), wanted) == 0) {
            return &header.second;
        }
    }
    return nullptr;
}

long TimeOutMs(const tag_http_Request& request)
{
    return request.nTimeOut > 0 ? 1000L * request.nTimeOut : kDefaultTimeOutMs;
}

// The socket callbacks come first: a connection keeps the close callback it
// was opened with, so no socket is ever closed without its check.
void SetCommonOptions(OptionSetter& options, const tag_http_Request& request, Receiver& receiver,
                      SocketBook& book, char* errorText)
{
    const long timeOutMs = TimeOutMs(request);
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

// Whether the request sends a body; false for GET without one and for HEAD.
bool SetMethodAndBody(OptionSetter& options, const std::string& method, BodySource& body)
{
    if (method == "GET" && body.body->empty()) {
        options.Set(CURLOPT_HTTPGET, 1L);
        return false;
    }
    if (method == "HEAD") {
        options.Set(CURLOPT_NOBODY, 1L);
        return false;
    }
    options.Set(CURLOPT_POST, 1L);
    options.Set(CURLOPT_READFUNCTION, OnBodyWanted);
    options.Set(CURLOPT_READDATA, &body);
    options.Set(CURLOPT_SEEKFUNCTION, RefuseRewind);
    options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.body->size()));
    if (method != "POST") {
        options.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return true;
}

// A state that cannot be proven keeps no connection; a request with other
// TLS files than the kept connection's gets a new one.
void SetReuseOptions(OptionSetter& options, TransferState& state, const std::string& tlsFiles)
{
    if (!state.KeepsConnections()) {
        options.Set(CURLOPT_FORBID_REUSE, 1L);
    } else if (state.TlsFiles() != tlsFiles) {
        options.Set(CURLOPT_FRESH_CONNECT, 1L);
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

// Whether the whole request went out: its head (CURLINFO_REQUEST_SIZE, which
// counts every attempt's) and every byte of its body (CURLINFO_SIZE_UPLOAD_T,
// the last attempt's). libcurl asks to rewind the body only to send the
// request again after a kept-alive connection gave no answer to it
// (CURLE_SEND_FAIL_REWIND): then the body that was sent is the one the read
// callback handed out before.
bool SentInFull(CURL* handle, CURLcode result, const BodySource& body, curl_off_t bodyBytes)
{
    long requestBytes = 0;
    curl_off_t uploaded = 0;
    if (curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &requestBytes) != CURLE_OK ||
        curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &uploaded) != CURLE_OK ||
        requestBytes <= 0) {
        return false;
    }
    if (result == CURLE_SEND_FAIL_REWIND) {
        uploaded = static_cast<curl_off_t>(body.sent);
    }
    return uploaded == bodyBytes;
}

// Why the request is not sent, or "" when it may be; method is what goes
// into the request line.
std::string RefusalOf(const tag_http_Request& request, std::string& method)
{
    const char* problem = ToWireMethod(request.strMothod, method)
                              ? RequestProblem(request)
                              : "the method is not a plain word";
    return problem != nullptr ? std::string(problem) : TlsFilesProblem(request);
}

}  // namespace

HttpTransfer::HttpTransfer() { InitTransferLibraryOnce(); }

HttpTransfer::~HttpTransfer() { TransferState::Release(m_state); }

// The parent may be in the middle of a transfer on its copy of the state:
// it is never cleaned up here. The next request makes a new one.
void HttpTransfer::AbandonInherited() noexcept
{
    TransferState::Abandon(m_state, true);
    m_state = nullptr;
}

std::vector<int> HttpTransfer::KnownDescriptors() const
{
    std::vector<int> numbers;
    if (m_state != nullptr) {
        m_state->AppendKnown(numbers);
    }
    return numbers;
}

WakeUpShape HttpTransfer::Shape() const
{
    return m_state != nullptr ? m_state->Shape() : WakeUpShape::kNone;
}

// A host that closed a descriptor of the state's, as daemons close all from
// 3 up, may have put a file or socket of its own at that number.
TransferState* HttpTransfer::CurrentState()
{
    if (m_state != nullptr && !m_state->OwnsItsDescriptors()) {
        TransferState::Abandon(m_state, false);
        m_state = nullptr;
    }
    if (m_state == nullptr) {
        m_state = TransferState::Acquire();
    }
    return m_state;
}

int32_t HttpTransfer::Perform(const tag_http_Request& request, tag_http_response& response)
{
    response = tag_http_response();
    std::string method;
    const std::string refusal = RefusalOf(request, method);
    if (!refusal.empty()) {
        response.strError = RefusedRequestText(refusal.c_str());
        return Tamsu_HttpClient::kRefused;
    }
    TransferState* state = CurrentState();
    if (state == nullptr) {
        response.strError = "transfer failed: no transfer handle";
        return Tamsu_HttpClient::kNoResponse;
    }
    CURL* handle = state->Easy();
    HeaderList headers;
    BuildHeaders(request, headers);
    Receiver receiver;
    receiver.response = &response;
    BodySource body;
    body.body = &request.strBody;
    const std::string tlsFiles = TlsFilesKey(request);

    const auto start = std::chrono::steady_clock::now();
    curl_easy_reset(handle);  // the connection stays in the multi handle's cache
    m_errorText[0] = '\0';
    state->Book().openErrno = 0;
    OptionSetter options(handle);
    SetCommonOptions(options, request, receiver, state->Book(), m_errorText);
    SetTlsOptions(options, request);
    SetReuseOptions(options, *state, tlsFiles);
    const bool sendsBody = SetMethodAndBody(options, method, body);
    options.Set(CURLOPT_HTTPHEADER, headers.Get());
    if (!options.AllSet()) {
        curl_easy_reset(handle);  // nothing of this request is left set
        response.strError = RefusedRequestText(options.Refusal().c_str());
        return Tamsu_HttpClient::kRefused;
    }
    state->TlsFiles() = tlsFiles;
    const TransferOutcome outcome =
        RunTransfer(state->Multi(), handle,
                    start + std::chrono::milliseconds(TimeOutMs(request)) + kDeadlineSlack);
    (void)curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);  // headers die with this call

    if (receiver.outOfMemory || outcome.multiResult == CURLM_OUT_OF_MEMORY) {
        throw std::bad_alloc();
    }
    if (outcome.multiResult != CURLM_OK) {
        response.strError = MultiErrorText(outcome.multiResult);
        return Tamsu_HttpClient::kNoResponse;
    }
    const curl_off_t bodyBytes = sendsBody ? static_cast<curl_off_t>(request.strBody.size()) : 0;
    return Conclude(*state, outcome.result, receiver, body, bodyBytes);
}

// What came of a transfer that ran: an answer, or in words why none did and
// whether the request had gone out whole.
int32_t HttpTransfer::Conclude(TransferState& state, CURLcode result, const Receiver& receiver,
                               const BodySource& body, curl_off_t bodyBytes)
{
    CURL* handle = state.Easy();
    tag_http_response& response = *receiver.response;
    FillResponseSummary(handle, response);
    const bool answered =
        result == CURLE_OK || (receiver.bodyCapped && result == CURLE_WRITE_ERROR);
    if (answered && response.nRequestCode > 0) {
        return kAnswered;
    }
    long osErrno = state.Book().openErrno;
    if (osErrno == 0) {
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
    }
    response.strError = TransferErrorText(result, m_errorText, osErrno);
    if (response.nRequestCode == 0 && SentInFull(handle, result, body, bodyBytes)) {
        return Tamsu_HttpClient::kNoAnswerAfterSending;
    }
    return Tamsu_HttpClient::kNoResponse;
}
