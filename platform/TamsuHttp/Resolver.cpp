// SPDX-License-Identifier: MIT
#include "Resolver.h"

#include "AllSignalsBlocked.h"
#include "Mutex.h"
#include "SystemReason.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>

namespace tamsu_http {
namespace {

// One look-up, shared by the thread that makes it and the request that
// waits for it; whichever lets go last frees the result.
struct Lookup {
    Lookup(std::string hostName, std::string portText)
        : host(std::move(hostName)), service(std::move(portText))
    {
    }
    ~Lookup()
    {
        if (result != nullptr) {
            ::freeaddrinfo(result);
        }
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    const std::string host;
    const std::string service;
    Mutex mutex;
    std::condition_variable ended;
    bool bDone TAMSU_GUARDED_BY(mutex) = false;
    int status TAMSU_GUARDED_BY(mutex) = 0;
    int systemError TAMSU_GUARDED_BY(mutex) = 0;  // for EAI_SYSTEM
    addrinfo* result TAMSU_GUARDED_BY(mutex) = nullptr;
};

// A look-up left behind runs this library's code until getaddrinfo()
// returns: a host that unloads the library must not unmap it under that
// thread, so the library stays mapped for the rest of the process once it
// has started one.
void KeepLibraryMapped()
{
    static const bool kept = [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&KeepLibraryMapped), &info) != 0 &&
            info.dli_fname != nullptr) {
            // The handle is dropped on purpose: RTLD_NODELETE outlives it.
            (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        }
        return true;
    }();
    (void)kept;
}

void RunLookup(const std::shared_ptr<Lookup>& lookup)
{
    (void)::pthread_setname_np(::pthread_self(), "netlog-resolve");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // No AI_ADDRCONFIG: on a host with loopback alone it hides "localhost".
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(lookup->host.c_str(), lookup->service.c_str(), &hints, &found);
    const int systemError = errno;
    MutexLock lock(lookup->mutex);
    lookup->status = status;
    lookup->systemError = systemError;
    lookup->result = found;
    lookup->bDone = true;
    lookup->ended.notify_all();
}

// Starts the look-up's thread, detached, with every signal blocked.
bool StartLookup(const std::shared_ptr<Lookup>& lookup)
{
    KeepLibraryMapped();
    try {
        const tamsu_process::AllSignalsBlocked blocked;
        std::thread([lookup] { RunLookup(lookup); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool NumericAddress(const std::string& host, uint16_t port, SocketAddress& out)
{
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out.address);
    if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        out.length = sizeof(sockaddr_in);
        return true;
    }
    out.address = sockaddr_storage{};
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.address);
    if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        out.length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

}  // namespace

Resolved ResolveHost(const std::string& host, bool bHostIsIp, uint16_t port,
                     const Deadline& deadline, std::vector<SocketAddress>& addresses,
                     std::string& why)
{
    addresses.clear();
    SocketAddress numeric;
    if (NumericAddress(host, port, numeric)) {
        addresses.push_back(numeric);
        return Resolved::kOk;
    }
    if (bHostIsIp) {
        why = "could not resolve " + host + ": not an IP address";
        return Resolved::kFailed;
    }
    auto lookup = std::make_shared<Lookup>(host, std::to_string(port));
    if (!StartLookup(lookup)) {
        why = "could not resolve " + host + ": no thread could be started for the look-up";
        return Resolved::kFailed;
    }
    MutexLock lock(lookup->mutex);
    while (!lookup->bDone) {
        if (lookup->mutex.WaitUntil(lookup->ended, deadline.End()) == std::cv_status::timeout &&
            !lookup->bDone) {
            return Resolved::kTimedOut;
        }
    }
    if (lookup->status != 0) {
        why = "could not resolve " + host + ": " +
              (lookup->status == EAI_SYSTEM ? LowerFirst(SystemReason(lookup->systemError))
                                            : LowerFirst(::gai_strerror(lookup->status)));
        return Resolved::kFailed;
    }
    for (const addrinfo* entry = lookup->result; entry != nullptr; entry = entry->ai_next) {
        if ((entry->ai_family == AF_INET || entry->ai_family == AF_INET6) &&
            entry->ai_addrlen <= sizeof(sockaddr_storage)) {
            SocketAddress address;
            std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
            address.length = entry->ai_addrlen;
            addresses.push_back(address);
        }
    }
    if (addresses.empty()) {
        why = "could not resolve " + host + ": no IPv4 or IPv6 address";
        return Resolved::kFailed;
    }
    return Resolved::kOk;
}

std::string AddressText(const SocketAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.address);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address.address);
        ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    }
    return text;
}

}  // namespace tamsu_http
