// SPDX-License-Identifier: MIT
// What a Tamsu_HttpClient is: requests performed one at a time on a
// transfer state of the client's own (see TransferState.h), and the record
// of every descriptor that state holds.
#pragma once

#include "Tamsu_Http.h"
#include "TransferCallbacks.h"
#include "TransferState.h"

#include <curl/curl.h>

#include <cstdint>
#include <vector>

class HttpTransfer {
public:
    // Throws std::runtime_error when the transfer library cannot be set up.
    HttpTransfer();
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // As Tamsu_HttpClient::DoHttp.
    int32_t Perform(const tag_http_Request& request, tag_http_response& response);

    // As Tamsu_HttpClient::AbandonInheritedState.
    void AbandonInherited() noexcept;

    // The numbers of every descriptor the transfer library holds for this
    // client, as recorded: its connections' sockets and its wake-up's.
    std::vector<int> KnownDescriptors() const;

    // The shape of the wake-up of the state in use; kNone without one.
    WakeUpShape Shape() const;

private:
    // The state to perform the next request on, or null.
    TransferState* CurrentState();

    int32_t Conclude(TransferState& state, CURLcode result, const Receiver& receiver,
                     const BodySource& body, curl_off_t bodyBytes);

    TransferState* m_state = nullptr;
    char m_errorText[CURL_ERROR_SIZE] = {};
};
