// SPDX-License-Identifier: MIT
// A host program for the addresses that name no host, in a private mount
// namespace whose /etc/hosts makes the names such an address would lead to
// ("api", "x") this machine: if the library sent anything for one of them,
// it would reach the listeners this program holds on 127.0.0.1, ports 80
// and 443. Registers each address given, logs, flushes, and prints
//     connections=N
//     <address>=<the status's last error>
// Exit status 77 with "skip=<what>" when the namespace or a port cannot be
// had.
#include "PrivateMounts.h"
#include "Tamsu_NetLog.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int Listen(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        return -1;
    }
    return fd;
}

int Accepted(int fd)
{
    int count = 0;
    for (int connection = ::accept(fd, nullptr, nullptr); connection >= 0;
         connection = ::accept(fd, nullptr, nullptr)) {
        ::close(connection);
        ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const char* refused = EnterPrivateMounts()) {
        return Skip(refused);
    }
    if (!BindTextOver("127.0.0.1 localhost api x\n::1 localhost\n", "/etc/hosts")) {
        return Skip("bind mount over /etc/hosts");
    }
    const int http = Listen(80);
    const int https = Listen(443);
    if (http < 0 || https < 0) {
        return Skip("ports 80 and 443 on the loopback");
    }
    Tamsu_NetLog log;
    for (int i = 1; i < argc; ++i) {
        log.AddHTTPServerAddress(argv[i], ZLOG_LEVEL_DEBUG);
    }
    log.WriteLog(ZLOG_LEVEL_ERROR, "host", "main", "for nobody");
    log.Flush(5000);
    std::printf("connections=%d\n", Accepted(http) + Accepted(https));
    for (int i = 1; i < argc; ++i) {
        tag_NetLogServerStatus status;
        log.GetHTTPServerStatus(argv[i], status);
        std::printf("%s=%s\n", argv[i], status.strLastError.c_str());
    }
    return 0;
}
