// SPDX-License-Identifier: MIT
// The batches netlog-probe posts: one ordinary record, or the largest batch
// a writer can send.
#pragma once

#include "zkSubNet.h"

#include <cstddef>
#include <string>
#include <vector>

// The body size of LargestBatch(): 301 records whose message, module and
// function texts are 4094 bytes that each take the longest escape, level
// INT_MIN and a 23-character stamp (years 1000 to 9999).
constexpr std::size_t kLargestBodyBytes = 22210190;

// One record at level INFO from module "netlog-probe", stamped now.
std::vector<tag_NetLogItem> OneRecordBatch(const std::string& strContent);

// As many records as a batch can hold, each as long as the cuts allow and
// with every byte escaped to six (\u0001).
std::vector<tag_NetLogItem> LargestBatch();
