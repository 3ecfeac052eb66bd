// SPDX-License-Identifier: MIT
// A host program for the https tests. In a private mount namespace it puts
// a folder over /etc/ssl/certs, so that the system trust store, where the
// library's client looks, holds the test CA alone. Then it logs to every
// address given: ROUNDS rounds of three records, 150 ms apart, and stays
// until its standard input closes (at most 30 s), so that the test decides
// when what was queued has had its chance. Last, it posts an empty batch to
// each address with a client of its own and prints what came of it,
// "checkN=<status>" or "checkN=<the client's error>", N counting from 0,
// after what each server's status says: "deliveredN=<records delivered>"
// and "lastErrorN=<why its last post failed>".
//
//   private_ca_host TRUST_STORE ROUNDS ADDRESS...
//
// Exit status: 0 done; 77 the namespace cannot be set up here (the test
// skips); 2 bad arguments.
#include "PrivateMounts.h"
#include "Tamsu_Http.h"
#include "Tamsu_NetLog.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Until the other end closes, or 30 s.
void WaitForEndOfInput()
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[64];
    while (std::chrono::steady_clock::now() < end) {
        pollfd watch{STDIN_FILENO, POLLIN, 0};
        if (::poll(&watch, 1, 100) > 0 && ::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) {
            return;
        }
    }
}

// Why a post to the address succeeds or not, in the client's words.
std::string Check(const char* address)
{
    Tamsu_HttpClient client;
    tag_http_Request request;
    request.strUrl = std::string(address) + "/api/unloadlog";
    request.strMothod = "post";
    request.strBody = "null\n";
    tag_http_response response;
    if (client.DoHttp(request, response) == 0) {
        return std::to_string(response.nRequestCode);
    }
    return response.strError;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        return 2;
    }
    if (const char* refused = EnterPrivateMounts()) {
        return Skip(refused);
    }
    if (!BindOver(argv[1], "/etc/ssl/certs")) {
        return Skip("bind mount over /etc/ssl/certs");
    }
    const int rounds = std::atoi(argv[2]);
    {
        Tamsu_NetLog log;
        for (int i = 3; i < argc; ++i) {
            log.AddHTTPServerAddress(argv[i], ZLOG_LEVEL_DEBUG);
        }
        for (int round = 0; round < rounds; ++round) {
            for (int record = 0; record < 3; ++record) {
                log.WriteLog(ZLOG_LEVEL_ERROR, "tls", "round", "round %d record %d", round, record);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        WaitForEndOfInput();
        // What each server's status says of its posts.
        for (int i = 3; i < argc; ++i) {
            tag_NetLogServerStatus status;
            log.GetHTTPServerStatus(argv[i], status);
            std::printf("delivered%d=%llu\nlastError%d=%s\n", i - 3,
                        static_cast<unsigned long long>(status.dwRecordsDelivered), i - 3,
                        status.strLastError.c_str());
        }
    }
    for (int i = 3; i < argc; ++i) {
        std::printf("check%d=%s\n", i - 3, Check(argv[i]).c_str());
    }
    return 0;
}
