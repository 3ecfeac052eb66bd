// SPDX-License-Identifier: MIT
// Servers that accept every post, as a host's servers do: one loopback HTTP
// server, and one address per server on it (a path each), so that every
// server has a writer and a connection of its own. A writer then posts a
// batch and pauses, and the calls meanwhile fill its queue and drop its
// oldest records, as under any flood.
#pragma once

#include "Tamsu_NetLog.h"

#include "support/LoopbackServer.h"

#include <memory>
#include <string>

class AcceptingServers {
public:
    AcceptingServers(Tamsu_NetLog& log, int servers)
    {
        if (servers == 0) {
            return;  // no server needed
        }
        m_server = std::make_unique<LoopbackServer>();
        for (int server = 0; server < servers; ++server) {
            log.AddHTTPServerAddress(m_server->BaseUrl() + "/s" + std::to_string(server),
                                     ZLOG_LEVEL_DEBUG);
        }
    }

private:
    std::unique_ptr<LoopbackServer> m_server;
};
