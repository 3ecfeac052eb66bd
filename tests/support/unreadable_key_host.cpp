// SPDX-License-Identifier: MIT
// A host program that runs as a user who cannot read the client key file
// it names (root reads every file; run as root, it becomes nobody first)
// and posts once with the shipped client, printing "result=<result>" and
// "error=<the client's error>".
//
//   unreadable_key_host URL CA_FILE CERTIFICATE KEY
//
// Exit status: 0 done; 77 it cannot become another user (the test skips);
// 2 bad arguments.
#include "Tamsu_Http.h"

#include <unistd.h>

#include <cstdio>

namespace {

constexpr uid_t kNobody = 65534;

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        return 2;
    }
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        std::printf("skip=cannot become nobody\n");
        return 77;
    }
    tag_http_Request request;
    request.strUrl = argv[1];
    request.strMothod = "post";
    request.strBody = "{}";
    request.strCAFile = argv[2];
    request.strClientCertFile = argv[3];
    request.strClientKeyFile = argv[4];
    tag_http_response response;
    Tamsu_HttpClient client;
    const int32_t result = client.DoHttp(request, response);
    std::printf("result=%d\nerror=%s\n", result, response.strError.c_str());
    return 0;
}
