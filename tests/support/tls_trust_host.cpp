// SPDX-License-Identifier: MIT
// A host program whose system trust store holds the test CA alone: in a
// private mount namespace a folder is put over /etc/ssl/certs (as
// private_ca_host does). It posts to URL three times with the shipped
// client: with no TLS files (the system store, which trusts the server),
// with CA_FILE, and with CA_DIRECTORY, each of which trusts something else,
// and prints "system=", "file=" and "directory=" with each result and error.
//
//   tls_trust_host TRUST_STORE URL CA_FILE CA_DIRECTORY
//
// Exit status: 0 done; 77 the namespace cannot be set up (the test skips);
// 2 bad arguments.
#include "PrivateMounts.h"
#include "Tamsu_Http.h"

#include <cstdio>
#include <string>

namespace {

std::string Post(const std::string& url, const std::string& caFile, const std::string& caPath)
{
    tag_http_Request request;
    request.strUrl = url;
    request.strMothod = "post";
    request.strBody = "{}";
    request.strCAFile = caFile;
    request.strCAPath = caPath;
    tag_http_response response;
    Tamsu_HttpClient client;
    const int32_t result = client.DoHttp(request, response);
    return std::to_string(result) + " " + std::to_string(response.nRequestCode) + " " +
           response.strError;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        return 2;
    }
    if (const char* refused = EnterPrivateMounts()) {
        return Skip(refused);
    }
    if (!BindOver(argv[1], "/etc/ssl/certs")) {
        return Skip("bind mount over /etc/ssl/certs");
    }
    std::printf("system=%s\n", Post(argv[2], "", "").c_str());
    std::printf("file=%s\n", Post(argv[2], argv[3], "").c_str());
    std::printf("directory=%s\n", Post(argv[2], "", argv[4]).c_str());
    return 0;
}
