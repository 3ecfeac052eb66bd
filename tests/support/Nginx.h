// SPDX-License-Identifier: MIT
// nginx as a test's own process: the shipped examples/nginx/netlog.conf with
// its placeholders filled, inside a main configuration that keeps the pid,
// the logs and the temporary files in the test's directory, on loopback
// ports only. Stopped by its pid (and its workers' pids) at the latest when
// the object goes, and by the kernel when the test dies first.
//
// Run as root, nginx's workers take its default user (nobody): the
// directory is 0711, so they reach the temporary folders that the master
// makes for them there, and nothing else in it.
#pragma once

#include "support/ChildProcess.h"
#include "support/RawPeer.h"
#include "support/SourceTree.h"
#include "support/TempDirectory.h"
#include "support/TestCertificates.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The values of the shipped example's placeholders. An empty IPv6 address
// deletes its line, as the example tells users to.
struct NginxSite {
    int logServerPort = 0;
    int secondLogServerPort = 0;  // 0: the upstream has the first one only
    std::string https;            // listen addresses, "127.0.0.1:PORT" or "[::1]:PORT"
    std::string httpsIpv6;
    std::string http;
    std::string httpIpv6;
    std::string serverName = "localhost";
    ServerCertificate certificate;
    // The ports of https and http, the same on 127.0.0.1 and ::1.
    int httpsPort = 0;
    int httpPort = 0;
    bool ipv6 = false;  // whether they listen on ::1 too
    // Server blocks of the test's own beside the example's, and the listen
    // addresses in them.
    std::string extraServers;
    std::vector<std::string> extraAddresses;
};

// One line of the access log: which connection carried which request.
struct NginxAccess {
    int port = 0;
    long long connection = 0;
    long long request = 0;  // $connection_requests: 1 for a connection's first
    int status = 0;
    std::string uri;
};

inline bool IsFreeOnIpv6Loopback(int port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    const bool free =
        fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return free;
}

// A loopback port on ::1 that nothing listens on; -1 when ::1 is not up.
inline int ClosedIpv6LoopbackPort()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin6_port);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return port;
}

// A port that nothing listens on at 127.0.0.1 nor, when ::1 is up, at ::1;
// ipv6 says whether ::1 is up.
inline int ClosedLoopbackPortOnBoth(bool& ipv6)
{
    ipv6 = ClosedIpv6LoopbackPort() > 0;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int port = ClosedLoopbackPort();
        if (!ipv6 || IsFreeOnIpv6Loopback(port)) {
            return port;
        }
    }
    return ClosedLoopbackPort();
}

// Whether something accepts connections at "127.0.0.1:PORT" or "[::1]:PORT".
inline bool Accepts(const std::string& address)
{
    const bool v6 = !address.empty() && address[0] == '[';
    const std::size_t colon = address.rfind(':');
    const auto port = static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1));
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int connected = -1;
    if (v6) {
        sockaddr_in6 peer{};
        peer.sin6_family = AF_INET6;
        peer.sin6_addr = in6addr_loopback;
        peer.sin6_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    } else {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr);
        peer.sin_port = htons(port);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    ::close(fd);
    return connected == 0;
}

// The example's site on free loopback ports, for https and plain http, on ::1
// too where it is up.
inline NginxSite ExampleSiteOnLoopback(int logServerPort, const ServerCertificate& certificate)
{
    NginxSite site;
    site.logServerPort = logServerPort;
    site.certificate = certificate;
    site.httpsPort = ClosedLoopbackPortOnBoth(site.ipv6);
    site.httpPort = ClosedLoopbackPortOnBoth(site.ipv6);
    site.https = "127.0.0.1:" + std::to_string(site.httpsPort);
    site.http = "127.0.0.1:" + std::to_string(site.httpPort);
    if (site.ipv6) {
        site.httpsIpv6 = "[::1]:" + std::to_string(site.httpsPort);
        site.httpIpv6 = "[::1]:" + std::to_string(site.httpPort);
    }
    return site;
}

class Nginx {
public:
    // The program, or "" when nginx is not installed.
    static std::string Program()
    {
        for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
            if (::access(path, X_OK) == 0) {
                return path;
            }
        }
        return std::string();
    }

    explicit Nginx(NginxSite site) : m_site(std::move(site)), m_directory("tamsu_nginx", 0711) {}
    ~Nginx() { Stop(); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // Writes the configuration, starts nginx and waits until every listen
    // address accepts; false with the reason in why otherwise.
    bool Start(std::string& why)
    {
        if (!WriteConfiguration(why)) {
            return false;
        }
        m_pid = SpawnStoppedWithTheTest();
        if (m_pid <= 0) {
            why = "nginx could not be started";
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!AllAccept()) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                why = "nginx ended: " + ReadFile(File("output.txt")) + ReadFile(File("error.log"));
                return false;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                why = "nginx did not listen within 10 s: " + ReadFile(File("error.log"));
                Stop();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Reloads the configuration (SIGHUP to the master): new workers take
    // over, the old ones finish what they serve.
    void Reload() const
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGHUP);
        }
    }

    // A graceful stop (SIGQUIT); after 10 s the master and its workers are
    // killed.
    void Stop()
    {
        if (m_pid <= 0) {
            return;
        }
        const auto workers = ChildrenOf(m_pid);
        ::kill(m_pid, SIGQUIT);
        int status = 0;
        if (!WaitForExit(m_pid, status, std::chrono::seconds(10))) {
            for (const pid_t worker : workers) {
                ::kill(worker, SIGKILL);
            }
        }
        m_pid = -1;
    }

    std::vector<NginxAccess> AccessLog() const
    {
        std::vector<NginxAccess> lines;
        std::istringstream log(ReadFile(File("access.log")));
        NginxAccess line;
        while (log >> line.port >> line.connection >> line.request >> line.status >> line.uri) {
            lines.push_back(line);
        }
        return lines;
    }

    std::string ErrorLog() const { return ReadFile(File("error.log")); }

private:
    std::string File(const std::string& name) const { return m_directory.File(name); }

    // Started as a child that the kernel sends SIGTERM (nginx's fast stop,
    // which ends its workers too) when the test's thread ends, so that a
    // test that crashes or is killed by ctest leaves no nginx behind.
    pid_t SpawnStoppedWithTheTest() const
    {
        std::vector<std::string> args{Program(),          "-p", m_directory.Path(), "-c",
                                      File("nginx.conf"), "-e", File("error.log"),  "-g",
                                      "daemon off;"};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(&arg[0]);
        }
        argv.push_back(nullptr);
        const int output =
            ::open(File("output.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only calls that are safe between fork and exec.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent || ::dup2(output, STDOUT_FILENO) < 0 ||
                ::dup2(output, STDERR_FILENO) < 0) {
                ::_exit(127);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (output >= 0) {
            ::close(output);
        }
        return pid;
    }

    bool AllAccept() const
    {
        std::vector<std::string> addresses = m_site.extraAddresses;
        for (const std::string* address :
             {&m_site.https, &m_site.httpsIpv6, &m_site.http, &m_site.httpIpv6}) {
            if (!address->empty()) {
                addresses.push_back(*address);
            }
        }
        for (const std::string& address : addresses) {
            if (!Accepts(address)) {
                return false;
            }
        }
        return true;
    }

    // The shipped example with its placeholders filled.
    std::string Site(std::string& why) const
    {
        std::string text = SourceFile("examples/nginx/netlog.conf");
        const std::vector<std::pair<std::string, std::string>> values{
            {"@LOG_SERVER@", "127.0.0.1:" + std::to_string(m_site.logServerPort)},
            {"@LOG_SERVER_2@", m_site.secondLogServerPort == 0
                                   ? std::string()
                                   : "127.0.0.1:" + std::to_string(m_site.secondLogServerPort)},
            {"@HTTPS@", m_site.https},
            {"@HTTPS_IPV6@", m_site.httpsIpv6},
            {"@HTTP@", m_site.http},
            {"@HTTP_IPV6@", m_site.httpIpv6},
            {"@SERVER_NAME@", m_site.serverName},
            {"@CERTIFICATE@", m_site.certificate.certificate},
            {"@CERTIFICATE_KEY@", m_site.certificate.key}};
        for (const auto& value : values) {
            if (value.second.empty()) {
                text =
                    std::regex_replace(text, std::regex("\n[^\n#]*" + value.first + "[^\n]*"), "");
            }
        }
        for (const auto& value : values) {
            for (auto at = text.find(value.first); at != std::string::npos;
                 at = text.find(value.first, at)) {
                text.replace(at, value.first.size(), value.second);
            }
        }
        std::smatch left;
        // Comments name the placeholders too; only directives count.
        std::string directives = std::regex_replace(text, std::regex("#[^\n]*"), "");
        if (std::regex_search(directives, left, std::regex("@[A-Z_0-9]+@"))) {
            why = "the example has a placeholder the test does not fill: " + left.str();
            return std::string();
        }
        return text;
    }

    bool WriteConfiguration(std::string& why) const
    {
        const std::string site = Site(why);
        if (site.empty()) {
            return false;
        }
        std::ofstream(File("netlog.conf")) << site;
        const std::string dir = m_directory.Path();
        std::ofstream(File("nginx.conf"))
            << "pid " << dir << "/nginx.pid;\n"
            << "lock_file " << dir << "/nginx.lock;\n"
            << "error_log " << dir << "/error.log notice;\n"
            << "worker_processes 1;\n"
            << "events { worker_connections 256; }\n"
            << "http {\n"
            << "    client_body_temp_path " << dir << "/client_body_temp;\n"
            << "    proxy_temp_path " << dir << "/proxy_temp;\n"
            << "    fastcgi_temp_path " << dir << "/fastcgi_temp;\n"
            << "    uwsgi_temp_path " << dir << "/uwsgi_temp;\n"
            << "    scgi_temp_path " << dir << "/scgi_temp;\n"
            << "    log_format netlog '$server_port $connection $connection_requests $status "
               "$request_uri';\n"
            << "    access_log " << dir << "/access.log netlog;\n"
            << "    include " << dir << "/netlog.conf;\n"
            << m_site.extraServers << "}\n";
        return true;
    }

    // The pids whose parent is pid, read from /proc.
    static std::vector<pid_t> ChildrenOf(pid_t pid)
    {
        std::vector<pid_t> children;
        DIR* proc = ::opendir("/proc");
        while (proc != nullptr) {
            const dirent* entry = ::readdir(proc);
            if (entry == nullptr) {
                break;
            }
            const pid_t candidate = std::atoi(entry->d_name);
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string text;
            std::getline(stat, text);
            const auto close = text.rfind(')');
            if (candidate <= 0 || close == std::string::npos) {
                continue;
            }
            std::istringstream fields(text.substr(close + 1));
            std::string state;
            pid_t parent = 0;
            if (fields >> state >> parent && parent == pid) {
                children.push_back(candidate);
            }
        }
        if (proc != nullptr) {
            ::closedir(proc);
        }
        return children;
    }

    NginxSite m_site;
    TempDirectory m_directory;
    pid_t m_pid = -1;
};
