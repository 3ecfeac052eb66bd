// SPDX-License-Identifier: MIT
#include "HttpTransfer.h"

#include "HttpAddress.h"
#include "OpenSslLife.h"
#include "RequestRecord.h"
#include "RequestWriter.h"
#include "Resolver.h"
#include "ResponseReader.h"
#include "SystemReason.h"

#include <cerrno>

namespace tamsu_http {
namespace {

constexpr int32_t kAnswered = 0;
constexpr int32_t kDefaultTimeOutSeconds = 3;
// Exchange's own result: the kept connection was gone before a byte of the
// request went out, so a new one may carry it, still as its one attempt.
constexpr int32_t kSendOnNewConnection = 1;
constexpr std::size_t kReadChunk = 16 * 1024;

int32_t TimeOutSeconds(const tag_http_Request& request)
{
    return request.nTimeOut > 0 ? request.nTimeOut : kDefaultTimeOutSeconds;
}

std::string Seconds(const tag_http_Request& request)
{
    return std::to_string(TimeOutSeconds(request)) + " s";
}

int32_t Refused(tag_http_response& response, const std::string& why)
{
    response.strError = "refused by the client: " + why;
    return Tamsu_HttpClient::kRefused;
}

// Everything a connection's TLS depends on: another set gets a new context
// and a new connection.
std::string TlsKey(const tag_http_Request& request)
{
    std::string key;
    for (const std::string* field :
         {&request.strCAFile, &request.strCAPath, &request.strClientCertFile,
          &request.strClientKeyFile, &request.strClientKeyPassphrase}) {
        key += *field;
        key += '\0';
    }
    return key;
}

std::string WithReason(const std::string& text, int error)
{
    return error != 0 ? text + " (" + SystemReason(error) + ")" : text;
}

}  // namespace

HttpTransfer::~HttpTransfer()
{
    CloseConnection();
    if (m_context) {
        const OpenSslCall call;
        if (call.Usable()) {
            m_context.reset();
        } else {
            (void)m_context.release();  // OpenSSL is being torn down under it
        }
    }
}

void HttpTransfer::CloseConnection() noexcept
{
    m_tls.End();
    m_connection.Close();
    m_peer.clear();
    m_bTls = false;
}

// The parent may be in the middle of a request on its copy of all this:
// nothing is shut down, written or freed. The child's copy of the socket is
// closed when it is provably the client's.
void HttpTransfer::AbandonInherited() noexcept
{
    m_tls.AbandonInherited();
    m_connection.AbandonInherited();
    (void)m_context.release();
    m_contextKey.clear();
    m_peer.clear();
    m_bTls = false;
}

void HttpTransfer::DropConnection() noexcept
{
    CloseConnection();
    if (m_context) {
        const OpenSslCall call;
        if (call.Usable()) {
            m_context.reset();
        } else {
            (void)m_context.release();
        }
    }
    m_contextKey.clear();
}

std::vector<int> HttpTransfer::KnownDescriptors() const
{
    std::vector<int> numbers;
    if (m_connection.Number() >= 0) {
        numbers.push_back(m_connection.Number());
    }
    return numbers;
}

const TlsContext* HttpTransfer::ContextFor(const tag_http_Request& request, std::string& why)
{
    const std::string key = TlsKey(request);
    if (m_context && key == m_contextKey) {
        return m_context.get();
    }
    CloseConnection();  // it was verified against the other settings
    const OpenSslCall call;
    if (!call.Usable()) {
        why = "the process is ending";
        return nullptr;
    }
    m_context.reset();
    m_contextKey.clear();
    m_context = TlsContext::Make(request, why);
    if (m_context) {
        m_contextKey = key;
    }
    return m_context.get();
}

IoResult HttpTransfer::Write(const char* data, std::size_t length, std::size_t& done,
                             bool& bWantRead)
{
    if (m_bTls) {
        return m_tls.Write(data, length, done, bWantRead);
    }
    bWantRead = false;
    return m_connection.Send(data, length, done);
}

IoResult HttpTransfer::Read(char* data, std::size_t length, std::size_t& done, bool& bWantRead)
{
    if (m_bTls) {
        return m_tls.Read(data, length, done, bWantRead);
    }
    bWantRead = true;
    return m_connection.Receive(data, length, done);
}

int32_t HttpTransfer::Connect(const HttpAddress& address, const tag_http_Request& request,
                              const Deadline& deadline, tag_http_response& response)
{
    CloseConnection();
    std::vector<SocketAddress> addresses;
    std::string why;
    const Resolved resolved =
        ResolveHost(address.strHost, address.bHostIsIp, address.nPort, deadline, addresses, why);
    if (resolved == Resolved::kTimedOut) {
        response.strError =
            "timed out: could not resolve " + address.strHost + " within " + Seconds(request);
        return Tamsu_HttpClient::kNoResponse;
    }
    if (resolved == Resolved::kFailed) {
        response.strError = why;
        return Tamsu_HttpClient::kNoResponse;
    }
    bool bTimedOut = false;
    if (!m_connection.Open(addresses, address.nPort, deadline, why, bTimedOut)) {
        response.strError = bTimedOut ? "timed out: " + why : why;
        return Tamsu_HttpClient::kNoResponse;
    }
    if (address.bTls) {
        if (!m_tls.Handshake(*m_context, m_connection, address.strHost, address.bHostIsIp, request,
                             deadline, why, bTimedOut)) {
            CloseConnection();
            response.strError = why;
            return Tamsu_HttpClient::kNoResponse;
        }
    }
    m_bTls = address.bTls;
    m_peer = (address.bTls ? "https://" : "http://") + address.strHost + ":" +
             std::to_string(address.nPort);
    return kAnswered;
}

int32_t HttpTransfer::Exchange(const std::string& bytes, bool bHeadRequest, bool bReused,
                               const HttpAddress& address, const tag_http_Request& request,
                               const Deadline& deadline, tag_http_response& response)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        std::size_t done = 0;
        bool bWantRead = false;
        const IoResult wrote = Write(bytes.data() + sent, bytes.size() - sent, done, bWantRead);
        if (wrote == IoResult::kDone) {
            sent += done;
            continue;
        }
        if (wrote == IoResult::kWouldBlock) {
            const IoResult waited = m_connection.Wait(bWantRead, deadline);
            if (waited == IoResult::kDone) {
                continue;
            }
            CloseConnection();
            response.strError =
                waited == IoResult::kWouldBlock
                    ? "timed out: the request to " + address.strHost +
                          " was not sent whole within " + Seconds(request)
                    : "connection broken: the connection's socket is no longer the client's";
            return Tamsu_HttpClient::kNoResponse;
        }
        if (sent == 0 && bReused) {
            return kSendOnNewConnection;
        }
        const int error = m_connection.Error();
        CloseConnection();
        response.strError = WithReason(wrote == IoResult::kLost
                                           ? "connection broken: the connection's socket is no "
                                             "longer the client's"
                                           : "connection broken: the connection to " +
                                                 address.strHost + " broke while sending",
                                       wrote == IoResult::kFailed ? error : 0);
        return Tamsu_HttpClient::kNoResponse;
    }

    ResponseReader reader(bHeadRequest);
    std::string buffer(kReadChunk, '\0');
    bool bLeftOver = false;
    bool bClosed = false;  // by the server, before the answer's end
    ResponseReader::State state = ResponseReader::State::kNeedMore;
    std::string broken;
    int32_t timedOutResult = 0;
    while (state == ResponseReader::State::kNeedMore) {
        std::size_t done = 0;
        bool bWantRead = true;
        const IoResult got = Read(&buffer[0], buffer.size(), done, bWantRead);
        if (got == IoResult::kDone) {
            std::size_t consumed = 0;
            state = reader.Feed(buffer.data(), done, consumed);
            bLeftOver = consumed < done;
            continue;
        }
        if (got == IoResult::kWouldBlock) {
            const IoResult waited = m_connection.Wait(bWantRead, deadline);
            if (waited == IoResult::kDone) {
                continue;
            }
            if (waited == IoResult::kWouldBlock) {
                timedOutResult = reader.Started() ? Tamsu_HttpClient::kNoResponse
                                                  : Tamsu_HttpClient::kNoAnswerAfterSending;
                broken = reader.Started()
                             ? "timed out: the answer did not come whole within " + Seconds(request)
                             : "timed out: no answer within " + Seconds(request) +
                                   " after the request was sent";
            } else {
                broken = "connection broken: the connection's socket is no longer the client's";
            }
            break;
        }
        if (got == IoResult::kClosed) {
            bClosed = true;
            state = reader.FeedEnd();
            break;
        }
        broken = WithReason(got == IoResult::kLost
                                ? "connection broken: the connection's socket is no longer the "
                                  "client's"
                                : "connection broken: the connection to " + address.strHost +
                                      " broke while reading the answer",
                            got == IoResult::kFailed ? m_connection.Error() : 0);
        break;
    }

    if (state == ResponseReader::State::kDone) {
        const bool bKeep = reader.KeepAlive() && !bLeftOver;
        reader.MoveInto(response);
        if (!bKeep) {
            CloseConnection();
        }
        return kAnswered;
    }
    CloseConnection();
    response.nRequestCode = reader.Status();
    if (timedOutResult != 0) {
        response.strError = broken;
        return timedOutResult;
    }
    if (state == ResponseReader::State::kFailed) {
        const bool bNothing = !reader.Started();
        response.strError = bNothing  ? reader.Failure()
                            : bClosed ? "connection broken: " + reader.Failure()
                                      : "answer not readable: " + reader.Failure();
        return bNothing ? Tamsu_HttpClient::kNoAnswerAfterSending : Tamsu_HttpClient::kNoResponse;
    }
    response.strError = broken;
    return reader.Started() ? Tamsu_HttpClient::kNoResponse
                            : Tamsu_HttpClient::kNoAnswerAfterSending;
}

int32_t HttpTransfer::Perform(const tag_http_Request& request, tag_http_response& response)
{
    response = tag_http_response();
    std::string method;
    if (!ToWireMethod(request.strMothod, method)) {
        return Refused(response, "the method is not a plain word");
    }
    if (const char* problem = RequestProblem(request)) {
        return Refused(response, problem);
    }
    HttpAddress address;
    const std::string problem = ParseHttpAddress(request.strUrl, address);
    if (!problem.empty()) {
        response.strError = "bad URL: " + problem;
        return Tamsu_HttpClient::kRefused;
    }
    const Deadline deadline(Clock::now() + std::chrono::seconds(TimeOutSeconds(request)));
    if (address.bTls) {
        std::string why;
        if (!PrepareOpenSsl(why)) {
            return Refused(response, why);
        }
        if (ContextFor(request, why) == nullptr) {
            return Refused(response, why);
        }
    }
    bool bSendsBody = false;
    const std::string bytes = RequestBytes(request, method, address, bSendsBody);
    const std::string peer = (address.bTls ? "https://" : "http://") + address.strHost + ":" +
                             std::to_string(address.nPort);
    bool bReused = m_connection.IsOpen() && peer == m_peer && m_bTls == address.bTls &&
                   (!m_bTls || m_tls.IsOpen()) && m_connection.FitForRequest();
    if (!bReused) {
        const int32_t connected = Connect(address, request, deadline, response);
        if (connected != kAnswered) {
            return connected;
        }
    }
    int32_t result =
        Exchange(bytes, method == "HEAD", bReused, address, request, deadline, response);
    if (result == kSendOnNewConnection) {
        const int32_t connected = Connect(address, request, deadline, response);
        if (connected != kAnswered) {
            return connected;
        }
        result = Exchange(bytes, method == "HEAD", false, address, request, deadline, response);
    }
    return result;
}

}  // namespace tamsu_http
