// SPDX-License-Identifier: MIT
// The batches netlog-probe posts: one ordinary record, or the largest batch
// a writer can send.
#pragma once

#include "NetLogItem.h"
#include "NetLogLimits.h"

#include <string>
#include <vector>

// One record at level INFO from module "netlog-probe", stamped now.
std::vector<tag_NetLogItem> OneRecordBatch(const std::string& strContent);

// As many records as a batch can hold, each as long as the cuts allow and
// with every byte escaped to six (\u0001): a body of kLargestBodyBytes.
std::vector<tag_NetLogItem> LargestBatch();
