// SPDX-License-Identifier: MIT
// What a log server can count from the headers of the batches it accepted:
// per stream, the records received and the records missing, in how many
// gaps. A server of a user's own would count the same way.
#pragma once

#include "support/LoopbackServer.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

class StreamLedger {
public:
    struct Stream {
        std::string host;
        uint64_t received = 0;
        uint64_t missing = 0;
        uint64_t gaps = 0;
        uint64_t last = 0;  // the last number seen
        bool wellFormed = true;
    };

    // One accepted batch of records, by its headers.
    void Accept(const ReceivedRequest& request, std::size_t records)
    {
        Stream& stream = m_streams[request.Header("X-NetLog-Stream")];
        stream.host = request.Header("X-NetLog-Host");
        const std::string sequence = request.Header("X-NetLog-Sequence");
        char* dash = nullptr;
        const uint64_t first = std::strtoull(sequence.c_str(), &dash, 10);
        const uint64_t last =
            std::strtoull(dash != nullptr && *dash == '-' ? dash + 1 : "", nullptr, 10);
        if (first == 0 || last < first || last - first + 1 != records || first <= stream.last) {
            stream.wellFormed = false;
            return;
        }
        if (first > stream.last + 1) {
            stream.missing += first - stream.last - 1;
            ++stream.gaps;
        }
        stream.received += records;
        stream.last = last;
    }

    const std::map<std::string, Stream>& Streams() const { return m_streams; }

private:
    std::map<std::string, Stream> m_streams;
};
