// SPDX-License-Identifier: MIT
#include "TransferError.h"

#include <cstring>

namespace {

// The kinds a user can act on, each in the words the user would search for.
const char* KindOf(CURLcode result)
{
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "name not resolved";
        case CURLE_COULDNT_CONNECT:
            return "could not connect";
        case CURLE_OPERATION_TIMEDOUT:
            return "timed out";
        case CURLE_PEER_FAILED_VERIFICATION:
            return "TLS verification failed";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return "TLS handshake failed";
        case CURLE_GOT_NOTHING:
            return "closed without an answer";
        // OnBodyWanted only moves forward and RefuseRewind fails every seek, so when libcurl needs
        // the body from its start again the transfer ends with this code.
        case CURLE_SEND_FAIL_REWIND:
            return "closed without an answer; the request is not sent twice";
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return "bad URL";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return "connection broken";
        // OnHeader and OnBody end a transfer by returning 0 for data they were given, which
        // libcurl reports as this code.
        case CURLE_WRITE_ERROR:
        case CURLE_RANGE_ERROR:
        case CURLE_BAD_CONTENT_ENCODING:
            return "answer not readable";
        // Also taken by codes a newer libcurl may add, so the result is never null.
        default:
            return "transfer failed";
    }
}

}  // namespace

// The reason must not be null, since it is appended as a C string.
std::string RefusedRequestText(const char* reason)
{
    return std::string("refused by the client: ") + reason;
}

std::string TransferErrorText(CURLcode result, const char* detail, long osErrno)
{
    std::string text = KindOf(result);
    text += ": ";
    // A null or empty detail gives way to libcurl's general text for the code.
    text += detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(result);
    if (osErrno != 0) {
        char buffer[128] = {};
        // The GNU form: it returns the text, which need not be in buffer.
        const char* reason = ::strerror_r(static_cast<int>(osErrno), buffer, sizeof buffer);
        // ECONNREFUSED after "Failed to connect" adds " (Connection refused)"; a detail that
        // already says so is not repeated.
        if (text.find(reason) == std::string::npos) {
            text += std::string(" (") + reason + ")";
        }
    }
    return text;
}

// Opens with the same words as KindOf's default.
std::string MultiErrorText(CURLMcode result)
{
    return std::string("transfer failed: ") + curl_multi_strerror(result);
}
