// SPDX-License-Identifier: MIT
// Counts the --out files of several collectors (behind one balancer, or
// one collector restarted) as if one collector had received every batch:
// each file's lines are grouped back into their batches by their "batch"
// and "received" members, the batches of all files are put in the order of
// their time of receipt, and counted per stream as the collector counts
// them.
#pragma once

#include "StreamCounts.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

struct MergedCounts {
    std::uint64_t records = 0;
    std::uint64_t batches = 0;
    StreamCounts counts;
    // Per file, the lines that are not a collector's records, skipped.
    std::vector<std::pair<std::string, std::size_t>> skipped;

    explicit MergedCounts(std::size_t maxStreams) : counts(maxStreams) {}
};

// Reads the files named. Returns false, with why, when one cannot be read.
bool MergeJsonLines(const std::vector<std::string>& files, MergedCounts& merged, std::string& why);
