// SPDX-License-Identifier: MIT
#include "FakeHttp.h"

#include <stdexcept>
#include <utility>

// Takes the place of the HTTP client: the client class's methods are defined here and pass their
// calls to one recorder shared by the process. Serve notes a request as started, waits while the
// gate is closed, then stamps its end and answers or throws as the test has set. One mutex guards
// this state, and one condition variable wakes both requests held at the gate and tests waiting
// for a count. To hold a request, a test closes the gate before the request starts.
FakeHttp& FakeHttp::Get()
{
    static FakeHttp instance;
    return instance;
}

// The count of live clients is kept: it follows objects that still exist, and zeroing it would let
// a later destructor take it to -1.
void FakeHttp::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    m_ended = 0;
    m_gateOpen = true;
    m_throw = false;
    m_result = 0;
    m_status = 500;
    m_error.clear();
    m_drops = 0;
    m_changed.notify_all();
}

void FakeHttp::CloseGate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gateOpen = false;
}

void FakeHttp::OpenGate()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gateOpen = true;
    m_changed.notify_all();
}

void FakeHttp::SetResult(int32_t result)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
}

void FakeHttp::SetAnswer(int32_t status, std::string error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status = status;
    m_error = std::move(error);
}

void FakeHttp::SetThrow(bool doThrow)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_throw = doThrow;
}

bool FakeHttp::WaitForStarted(std::size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= n; });
}

bool FakeHttp::WaitForEnded(std::size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_ended >= n; });
}

// Returns a copy, so the caller can read it while other threads add requests. A request still held
// at the gate has no end time in it yet.
std::vector<FakeHttpCall> FakeHttp::Calls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

int FakeHttp::LiveClients()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_liveClients;
}

int32_t FakeHttp::Serve(const void* client, const tag_http_Request& request,
                        tag_http_response& response)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // An index, not a reference: the wait below releases the mutex, and another request's
    // push_back may then move the vector's elements.
    const std::size_t index = m_calls.size();
    FakeHttpCall call;
    call.request = request;
    call.client = client;
    call.drops = m_drops;
    call.started = std::chrono::steady_clock::now();
    m_calls.push_back(call);
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_gateOpen; });
    // Read after the wait, so settings changed during the hold count: with the gate closed,
    // SetResult(7) and then OpenGate make the held request return 7.
    const bool doThrow = m_throw;
    const int32_t result = m_result;
    const int32_t status = m_status;
    const std::string error = m_error;
    m_calls[index].ended = std::chrono::steady_clock::now();
    ++m_ended;
    m_changed.notify_all();
    lock.unlock();
    if (doThrow) {
        throw std::runtime_error("fake transport failure");
    }
    // A server that answers with junk must not change what the writer does.
    response.nRequestCode = status;
    response.strBody = "junk";
    response.strError = error;
    return result;
}

void FakeHttp::ClientCreated()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_liveClients;
}

// One total over all clients since the last Reset; after two drops, the next request records 2,
// whichever client sends it.
void FakeHttp::ConnectionDropped()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_drops;
}

void FakeHttp::ClientDestroyed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_liveClients;
}

// The client class of the header, implemented by the double.
struct Tamsu_HttpClient::Impl {};

Tamsu_HttpClient::Tamsu_HttpClient() : m_impl(new Impl) { FakeHttp::Get().ClientCreated(); }

Tamsu_HttpClient::~Tamsu_HttpClient() { FakeHttp::Get().ClientDestroyed(); }

int32_t Tamsu_HttpClient::DoHttp(const tag_http_Request& request, tag_http_response& response)
{
    return FakeHttp::Get().Serve(this, request, response);
}

int32_t Tamsu_HttpClient::sDoHttp(const tag_http_Request& request, tag_http_response& response)
{
    return FakeHttp::Get().Serve(nullptr, request, response);
}

void Tamsu_HttpClient::AbandonInheritedState() {}

// The double posts nowhere and reads no file.
std::string Tamsu_HttpClient::TLSFilesProblem(const tag_http_Request&) { return std::string(); }

bool Tamsu_HttpClient::PrepareHttps(std::string&) { return true; }

void Tamsu_HttpClient::DropConnection() { FakeHttp::Get().ConnectionDropped(); }

std::string Tamsu_HttpClient::AnswerSummary(const tag_http_response& response)
{
    // Without a newline, find gives npos and substr keeps the whole body; "a\nb" gives "a".
    return response.strBody.substr(0, response.strBody.find('\n'));
}
