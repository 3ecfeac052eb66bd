// SPDX-License-Identifier: MIT
// A host program with a terminal: the test gives it a pseudo-terminal as
// its controlling terminal and standard input, with a line typed into it
// already. It sets an encrypted client key for ADDRESS three times, with no
// pass phrase, with a wrong one and with PHRASE, logs one record, flushes,
// and prints
//     without=<1 when refused><the status's error>
//     wrong=<1 when refused><the status's error>
//     right=<1 when taken>
//     flushed=<1 when the record was delivered>
//     signals_changed=<how many signals' dispositions differ from before>
//     stdin_left=<what standard input still holds, up to its line feed>
//
//   tls_terminal_host ADDRESS CA_FILE CERTIFICATE ENCRYPTED_KEY PHRASE
#include "Tamsu_NetLog.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int SignalsChanged(const struct sigaction (&before)[NSIG])
{
    int changed = 0;
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) == 0 &&
            now.sa_handler != before[signal].sa_handler) {
            ++changed;
        }
    }
    return changed;
}

std::string Refusal(Tamsu_NetLog& log, const std::string& address, const tag_NetLogServerTLS& tls)
{
    const bool taken = log.SetHTTPServerTLS(address, tls);
    tag_NetLogServerStatus status;
    log.GetHTTPServerStatus(address, status);
    return (taken ? "0" : "1") + status.strLastError;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        return 2;
    }
    struct sigaction before[NSIG] = {};
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, nullptr, &before[signal]);
    }
    const std::string address = argv[1];
    Tamsu_NetLog& log = Tamsu_NetLog::Instance();
    log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    tag_NetLogServerTLS tls;
    tls.strCAFile = argv[2];
    tls.strClientCertFile = argv[3];
    tls.strClientKeyFile = argv[4];
    std::printf("without=%s\n", Refusal(log, address, tls).c_str());
    tls.strClientKeyPassphrase = std::string(argv[5]) + " and more";
    std::printf("wrong=%s\n", Refusal(log, address, tls).c_str());
    tls.strClientKeyPassphrase = argv[5];
    std::printf("right=%d\n", log.SetHTTPServerTLS(address, tls) ? 1 : 0);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "with an encrypted key");
    std::printf("flushed=%d\n", log.Flush(10000) ? 1 : 0);
    std::printf("signals_changed=%d\n", SignalsChanged(before));
    ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    char left[256] = {};
    const ssize_t got = ::read(STDIN_FILENO, left, sizeof left - 1);
    std::string text = got > 0 ? std::string(left, static_cast<std::size_t>(got)) : std::string();
    text = text.substr(0, text.find('\n'));
    std::printf("stdin_left=%s\n", text.c_str());
    return 0;
}
