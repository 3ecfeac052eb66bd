// SPDX-License-Identifier: MIT
// Sets a transfer's options one after another until one is refused, and
// remembers which, so that a request whose options cannot all be set is
// not sent.
#pragma once

#include <curl/curl.h>

#include <string>

class OptionSetter {
public:
    explicit OptionSetter(CURL* handle) : m_handle(handle) {}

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
