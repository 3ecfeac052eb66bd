// SPDX-License-Identifier: MIT
// The address check of registration and netlog-probe, against the transfer
// library's own URL parser: every address the check lets through is one the
// transfer library takes (so a post is made for it), and every address the
// transfer library refuses is refused by the check, in the library's words.
// Only parsing: no name is looked up and nothing is sent.
#include "AddressCheck.h"
#include "UploadRequest.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>

namespace {

// Whether the transfer library would make a request for the upload URL, as
// the HTTP client hands it over (no scheme means http; the path as is).
bool TransferLibraryTakes(const std::string& address)
{
    CURLU* url = curl_url();
    const CURLUcode parsed = curl_url_set(url, CURLUPART_URL, UploadUrl(address).c_str(),
                                          CURLU_DEFAULT_SCHEME | CURLU_PATH_AS_IS);
    char* scheme = nullptr;
    const bool web = parsed == CURLUE_OK &&
                     curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                     (std::string(scheme) == "http" || std::string(scheme) == "https");
    curl_free(scheme);
    curl_url_cleanup(url);
    return web;
}

struct Case {
    const char* address;
    bool accepted;
};

// What the check refuses though the transfer library's parser takes it: the
// upload path would land in a query or be cut off, would name the host, or
// the port cannot be connected to; and a host beyond ASCII, which the
// transfer itself then refuses as a bad URL.
const Case kRefusedOnPurpose[] = {
    {"http://h\xc3\xa9/", false},  {"http://127.0.0.1/a?b", false}, {"http://127.0.0.1/a#b", false},
    {"http:///x", false},          {"https:///127.0.0.1", false},   {"http:/x", false},
    {"http://127.0.0.1:0", false},
};

const Case kCases[] = {
    {"http://127.0.0.1:8080", true},
    {"https://127.0.0.1:8443/tenant-a", true},
    {"HtTpS://localhost", true},
    {"http://localhost/", true},
    {"127.0.0.1:8080", true},
    {"localhost:8080/x", true},
    {"http:8080", true},
    {"http://[::1]:8080/x", true},
    {"http://[fe80::1%25lo]:80/", true},
    {"http://user:pass@127.0.0.1:8080/", true},
    {"http://u:p:q@127.0.0.1/", true},
    {"http://127.0.0.1:/", true},
    {"http://127.0.0.1:00080/", true},
    {"http://127.0.0.1:65535", true},
    {"http://a-b.c_d~e|f%41:1/", true},
    {"http://127.0.0.1/a\\b/\xc3\xa9/%zz/{}|^`<>\"", true},
    {"http://127.0.0.1:65536", false},
    {"http://127.0.0.1:99999", false},
    {"http://127.0.0.1:8a/", false},
    {"http://127.0.0.1:+8/", false},
    {"http://127.0.0.1:80:81/", false},
    {"http://127.0.0.1:8080 ", false},
    {" http://127.0.0.1", false},
    {"http://a b/", false},
    {"http://127.0.0.1/a b", false},
    {"http://us er@127.0.0.1/", false},
    {"http://127.0.0.1/\t", false},
    {"http://127.0.0.1/\x7f", false},
    {"http://a@b@127.0.0.1/", false},
    {"http://[::1/", false},
    {"http://[zz]:80/", false},
    {"http://[::1]x:80/", false},
    {"http://::1:8080/", false},
    {"ftp://127.0.0.1/", false},
    {"ht-tp://127.0.0.1/", false},
    {"//127.0.0.1/", false},
    {"http:\\\\127.0.0.1/", false},
    {"http://u@:80/", false},
    {"127.0.0.1:", false},
    {"", false},
};

TEST(AddressCheck, TakesWhatTheTransferLibraryTakesAndRefusesTheRestInItsOwnWords)
{
    for (const Case& c : kCases) {
        const std::string problem = AddressProblem(c.address);
        EXPECT_EQ(problem.empty(), c.accepted) << "\"" << c.address << "\": " << problem;
        EXPECT_EQ(TransferLibraryTakes(c.address), c.accepted) << "\"" << c.address << "\"";
        if (!c.accepted) {
            EXPECT_NE(problem.find("nothing is sent for it"), std::string::npos) << problem;
        }
    }
    for (char byte = 0x21; byte < 0x7F; ++byte) {
        const std::string address = std::string("http://a") + byte + "b:1/";
        if (byte == '/' || byte == '?' || byte == '#' || byte == '@' || byte == ':' ||
            byte == '[' || byte == ']') {
            continue;  // they end or split the host
        }
        EXPECT_EQ(AddressProblem(address).empty(), TransferLibraryTakes(address)) << address;
    }
}

TEST(AddressCheck, RefusesWhatWouldMoveCutOrNameTheUploadPathOrNeverConnect)
{
    for (const Case& c : kRefusedOnPurpose) {
        EXPECT_TRUE(TransferLibraryTakes(c.address)) << c.address;
        EXPECT_FALSE(AddressProblem(c.address).empty()) << c.address;
    }
}

}  // namespace
