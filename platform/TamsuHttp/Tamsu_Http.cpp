// SPDX-License-Identifier: MIT
// The HTTP client's public face; the work is HttpTransfer's.
#include "Tamsu_Http.h"

#include "HttpTransfer.h"
#include "OpenSslLife.h"
#include "ResponseReader.h"
#include "TlsContext.h"

// Forwards the client's calls to one HttpTransfer held behind a pointer, so the public header need
// not know that type. The transfer lives as long as its client, so what it keeps carries over
// between DoHttp calls; the static calls touch no existing client.
struct Tamsu_HttpClient::Impl {
    tamsu_http::HttpTransfer transfer;
};

Tamsu_HttpClient::Tamsu_HttpClient() : m_impl(new Impl) {}

Tamsu_HttpClient::~Tamsu_HttpClient() = default;

void Tamsu_HttpClient::AbandonInheritedState() { m_impl->transfer.AbandonInherited(); }

void Tamsu_HttpClient::DropConnection() { m_impl->transfer.DropConnection(); }

int32_t Tamsu_HttpClient::DoHttp(const tag_http_Request& request, tag_http_response& response)
{
    return m_impl->transfer.Perform(request, response);
}

int32_t Tamsu_HttpClient::sDoHttp(const tag_http_Request& request, tag_http_response& response)
{
    // A client for this one call: it is destroyed on return, so no transfer state is left for a
    // later request.
    Tamsu_HttpClient client;
    return client.DoHttp(request, response);
}

std::string Tamsu_HttpClient::TLSFilesProblem(const tag_http_Request& request)
{
    return tamsu_http::TlsSettingsProblem(request);
}

bool Tamsu_HttpClient::PrepareHttps(std::string& why) { return tamsu_http::PrepareOpenSsl(why); }

std::string Tamsu_HttpClient::AnswerSummary(const tag_http_response& response)
{
    return ::AnswerSummary(response.strBody, response.strContentType);
}
