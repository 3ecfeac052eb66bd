// SPDX-License-Identifier: MIT
#include "TransferCallbacks.h"

#include "ProcessWideLocks.h"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Bounds the header map as kMaxResponseBody bounds the body: a server that
// streams endless headers must not grow the host's memory.
constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

void StoreHeaderLine(Receiver& receiver, const std::string& line)
{
    auto& headers = receiver.response->vrHeader;
    if (line.compare(0, 5, "HTTP/") == 0) {
        headers.clear();  // a new response block (after 1xx) replaces the last
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
        return;
    }
    const std::string name = Trim(line.substr(0, colon));
    const std::string value = Trim(line.substr(colon + 1));
    auto found = headers.find(name);
    if (found == headers.end()) {
        headers.emplace(name, value);
    } else {
        found->second += ", " + value;
    }
}

// Not while another client finds what its new multi handle made: there a
// socket of this client's would put that multi handle's wake-up in doubt.
int OpenSocketApartFromMaking(const curl_sockaddr& address)
{
    MutexLock lock(MakingLock());
    return ::socket(address.family, address.socktype | SOCK_CLOEXEC, address.protocol);
}

}  // namespace

size_t OnBodyWanted(char* buffer, size_t size, size_t count, void* userdata)
{
    auto& source = *static_cast<BodySource*>(userdata);
    const size_t length = std::min(size * count, source.body->size() - source.sent);
    std::copy_n(source.body->data() + source.sent, length, buffer);
    source.sent += length;
    return length;
}

int RefuseRewind(void*, curl_off_t, int) { return CURL_SEEKFUNC_FAIL; }

curl_socket_t OnOpenSocket(void* userdata, curlsocktype, curl_sockaddr* address)
{
    auto& book = *static_cast<SocketBook*>(userdata);
    const int fd = OpenSocketApartFromMaking(*address);
    if (fd < 0) {
        book.openErrno = errno;  // libcurl itself would only say that it could not connect
        return CURL_SOCKET_BAD;
    }
    if (!book.sockets.Add(fd)) {
        ::close(fd);  // a socket that could not be checked later is not used
        return CURL_SOCKET_BAD;
    }
    return fd;
}

int OnCloseSocket(void* userdata, curl_socket_t fd)
{
    return static_cast<SocketBook*>(userdata)->sockets.Remove(fd) ? ::close(fd) : 0;
}

size_t OnHeader(char* data, size_t size, size_t count, void* userdata)
{
    auto& receiver = *static_cast<Receiver*>(userdata);
    const size_t length = size * count;
    receiver.headerBytes += length;
    if (receiver.headerBytes > kMaxHeaderBytes) {
        return 0;  // aborts the transfer
    }
    try {
        StoreHeaderLine(receiver, std::string(data, length));
    } catch (...) {
        receiver.outOfMemory = true;
        return 0;
    }
    return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* userdata)
{
    auto& receiver = *static_cast<Receiver*>(userdata);
    std::string& body = receiver.response->strBody;
    const size_t length = size * count;
    const size_t room = Tamsu_HttpClient::kMaxResponseBody - body.size();
    try {
        body.append(data, std::min(length, room));
    } catch (...) {
        receiver.outOfMemory = true;
        return 0;
    }
    if (length > room) {
        receiver.bodyCapped = true;
        return 0;  // the rest would be dropped anyway: stop reading it
    }
    return length;
}
