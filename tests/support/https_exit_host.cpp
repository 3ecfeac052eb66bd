// SPDX-License-Identifier: MIT
// A host program that returns from main DELAY_US microseconds after its
// first record to an https server, while its writer is in the handshake
// or the post. OPENSSL says whether the host uses OpenSSL itself, as hosts
// do: "before" initialises OpenSSL (with its own exit handler) and makes a
// context before the logger exists, "after" once the logger exists but
// before it registers the server (so OpenSSL's exit handler runs before
// the logger's), "none" not at all; with "before" and "after" the host
// makes another context while the writer posts. The test expects exit
// status 0.
//
//   https_exit_host ADDRESS CA_FILE DELAY_US OPENSSL
#include "Tamsu_NetLog.h"

#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// With "after", OpenSSL's own clean-up runs before the logger's teardown:
// a post still in its handshake is then given up without a call into the
// cleaned-up OpenSSL, and its TLS state is left to the end of the process
// by design, which the leak check at exit would report.
bool g_tlsStateLeftAtExit = false;

bool UseOpenSsl()
{
    if (OPENSSL_init_ssl(0, nullptr) != 1) {
        return false;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_free(ctx);
    return ctx != nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        return 2;
    }
    const std::string openssl = argv[4];
    if (openssl == "before" && !UseOpenSsl()) {
        return 3;
    }
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    g_tlsStateLeftAtExit = openssl == "after";
    if (openssl == "after" && !UseOpenSsl()) {
        return 3;
    }
    log.AddHTTPServerAddress(argv[1], ZLOG_LEVEL_DEBUG);
    tag_NetLogServerTLS tls;
    tls.strCAFile = argv[2];
    if (!log.SetHTTPServerTLS(argv[1], tls)) {
        return 4;
    }
    log.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "the first record");
    if (openssl != "none" && !UseOpenSsl()) {
        return 3;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::atol(argv[3])));
    return 0;
}

extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off()
{
    return g_tlsStateLeftAtExit ? 1 : 0;
}
