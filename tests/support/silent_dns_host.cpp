// SPDX-License-Identifier: MIT
// A host program for the silent-name-server test. In a private mount
// namespace it puts a resolv.conf over /etc/resolv.conf that names a name
// server of its own on the loopback, which reads every query and never
// answers. Then, with a server given by host name, it times one post of the
// HTTP client and one removal of a server whose writer is resolving; last,
// it unloads the library while a writer resolves, as a host's dlclose does,
// and stays until the system resolver has given up too, so that the
// resolver threads that timed-out posts leave behind end while the process
// still runs (the sanitizers and memcheck see what they touch). The library
// is reached through a small shim that the program loads itself. Prints
// "name=value" lines.
//
// Exit status: 0 done; 77 the namespace or the name server cannot be set up
// here (the test skips); 1 anything else.
#include "PrivateMounts.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kAddress = "http://logs.silent.test:8080";
// Far beyond the request time-out, so that waiting for the resolver shows.
constexpr int kResolverSeconds = 10;

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class SilentNameServer {
public:
    // Port 53 of the first free address of 127.83.53.0/24, so that several
    // of these programs can run at once.
    bool Open()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (int host = 1; m_fd >= 0 && host < 255; ++host) {
            m_address = "127.83.53." + std::to_string(host);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            ::inet_pton(AF_INET, m_address.c_str(), &address.sin_addr);
            if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                m_reader = std::thread([this] { Read(); });
                return true;
            }
        }
        return false;
    }
    const std::string& Address() const { return m_address; }
    ~SilentNameServer()
    {
        m_stop = true;
        if (m_reader.joinable()) {
            m_reader.join();
        }
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int Queries() const { return m_queries.load(); }

private:
    void Read()
    {
        while (!m_stop) {
            pollfd watch{m_fd, POLLIN, 0};
            if (::poll(&watch, 1, 20) > 0) {
                char query[512];
                if (::recv(m_fd, query, sizeof query, 0) > 0) {
                    ++m_queries;
                }
            }
        }
    }

    int m_fd = -1;
    std::string m_address;
    std::thread m_reader;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_queries{0};
};

// Mounts the resolver's settings over /etc/resolv.conf.
bool PointResolverAt(const std::string& nameServer)
{
    return BindTextOver("nameserver " + nameServer + "\noptions timeout:" +
                            std::to_string(kResolverSeconds) + " attempts:1\n",
                        "/etc/resolv.conf");
}

bool WaitForQuery(const SilentNameServer& server, int seen)
{
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (server.Queries() <= seen && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return server.Queries() > seen;
}

using Entry = void (*)(const char*);

// The shim's entry point, or null.
Entry EntryOf(void* shim, const char* name) { return reinterpret_cast<Entry>(::dlsym(shim, name)); }

}  // namespace

int main()
{
    if (const char* refused = EnterPrivateMounts()) {
        return Skip(refused);
    }
    SilentNameServer nameServer;
    if (!nameServer.Open()) {
        return Skip("name server on port 53");
    }
    if (!PointResolverAt(nameServer.Address())) {
        return Skip("bind mount over /etc/resolv.conf");
    }
    void* shim = ::dlopen(TAMSU_SILENT_DNS_SHIM, RTLD_NOW | RTLD_LOCAL);
    const Entry postOnce = EntryOf(shim, "PostOnce");
    const Entry logTo = EntryOf(shim, "LogTo");
    const Entry remove = EntryOf(shim, "Remove");
    if (postOnce == nullptr || logTo == nullptr || remove == nullptr) {
        std::printf("shim=%s\n", ::dlerror());
        return 1;
    }

    postOnce((std::string(kAddress) + "/api/unloadlog").c_str());

    int seen = nameServer.Queries();
    logTo(kAddress);
    std::printf("removal_resolving=%d\n", WaitForQuery(nameServer, seen) ? 1 : 0);
    remove(kAddress);

    // Unloading destroys the process-wide logger, which joins the writer
    // once its post has timed out; the resolver thread stays behind.
    seen = nameServer.Queries();
    logTo(kAddress);
    std::printf("unload_resolving=%d\n", WaitForQuery(nameServer, seen) ? 1 : 0);
    const auto unloading = Clock::now();
    ::dlclose(shim);
    std::printf("unload_ms=%lld\nqueries=%d\n", MillisecondsSince(unloading), nameServer.Queries());
    std::fflush(stdout);

    // The last resolver thread started just before the unload.
    std::this_thread::sleep_until(unloading + std::chrono::seconds(kResolverSeconds + 1));
    return 0;
}
