// SPDX-License-Identifier: MIT
// The transport's set-up beside a host that holds many descriptors: a
// client's first post (connection made, request, answer) and the
// registration of a server, with 10, 1,000 and 10,000 of the host's
// descriptors open.
#include "Tamsu_Http.h"
#include "Tamsu_NetLog.h"

#include "support/LoopbackServer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Opens descriptors until count are open beside the process's own; closes
// them when it goes.
class HostDescriptors {
public:
    explicit HostDescriptors(long count)
    {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // The soft limit is raised to the hard one only if count plus 256 does not fit under it:
        // 10,000 needs at least 10,256. The margin leaves descriptors for the sockets and files
        // that the measured code opens after these.
        if (limit.rlim_cur < static_cast<rlim_t>(count) + 256 && limit.rlim_max > limit.rlim_cur) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (long i = 0; i < count; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            // Running out of descriptors just ends the loop, so a host may hold fewer than it was
            // asked for. Count() tells how many it really holds.
            if (fd < 0) {
                break;
            }
            m_fds.push_back(fd);
        }
    }
    ~HostDescriptors()
    {
        for (const int fd : m_fds) {
            ::close(fd);
        }
    }
    // A copy would hold the same numbers and close them a second time, perhaps after they had been
    // given to another file.
    HostDescriptors(const HostDescriptors&) = delete;
    HostDescriptors& operator=(const HostDescriptors&) = delete;

    std::size_t Count() const { return m_fds.size(); }

private:
    std::vector<int> m_fds;
};

void BM_FirstPost(benchmark::State& state)
{
    const HostDescriptors host(state.range(0));
    LoopbackServer server;
    tag_http_Request request;
    request.strUrl = server.BaseUrl() + "/api/unloadlog";
    request.strMothod = "post";
    request.strBody = "[{\"a\":1}]";
    for (auto _ : state) {
        // Built inside the timed loop so that each iteration connects anew; a client kept across
        // iterations would not measure a first post.
        Tamsu_HttpClient client;
        tag_http_response response;
        if (client.DoHttp(request, response) != 0) {
            state.SkipWithError("the post got no answer");
            break;
        }
    }
    // The number really open, which can be below the argument in the case's name.
    state.counters["host_descriptors"] = static_cast<double>(host.Count());
}

void BM_AddServer(benchmark::State& state)
{
    const HostDescriptors host(state.range(0));
    LoopbackServer server;
    Tamsu_NetLog log;
    for (auto _ : state) {
        log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
        state.PauseTiming();
        // Takes the address out again, untimed, so that the next timed call registers a server the
        // logger does not hold.
        log.RemoveHTTPServerAddress(server.BaseUrl());
        state.ResumeTiming();
    }
    state.counters["host_descriptors"] = static_cast<double>(host.Count());
}

}  // namespace

BENCHMARK(BM_FirstPost)
    ->Name("transport/first_post")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddServer)
    ->Name("transport/add_server")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
