// SPDX-License-Identifier: MIT
// A multi handle, made so that the descriptors the transfer library makes
// with it for curl_multi_wakeup() are known. This client never wakes a
// multi handle, and curl_multi_wait() never polls them (curl_multi_poll(3)),
// but libcurl makes them without close-on-exec and closes them by number at
// cleanup: a socket pair in 7.88, a pipe or an eventfd in libcurl 8.
//
// They are found by identity: the process's descriptors before and after
// curl_multi_init(), under MakingLock(). Of what is new, only descriptors of
// the kinds a wake-up is made of count (AF_UNIX stream sockets, pipes,
// anonymous inodes): a file another thread opened, or a connection a host's
// server accepted, at that moment is the host's and left out. What counts
// must have exactly an expected shape, else the host made a descriptor of
// those kinds at that very moment and nothing of it can be told apart.
#pragma once

#include "OwnedDescriptors.h"

#include <curl/curl.h>

#include <vector>

enum class WakeUpShape {
    kNone,        // nothing was made
    kSocketPair,  // two AF_UNIX stream sockets: proven, recorded
    kPipe,        // the two ends of one pipe: proven, recorded
    kAnonymous,   // one anonymous inode (an eventfd): never provable
    kInDoubt,     // any other set of those kinds: not ours to touch
};

// Whether descriptors of this shape are recorded, so that the handle can be
// checked and cleaned up.
bool IsProven(WakeUpShape shape);

// Of the descriptors new after curl_multi_init(), those of a wake-up's kinds.
std::vector<int> OfWakeUpKinds(const std::vector<int>& fresh);

// The shape of what was new after curl_multi_init(), of a wake-up's kinds.
WakeUpShape ShapeOf(const std::vector<int>& fresh);

// A new multi handle, or null. The proven wake-up descriptors are set
// close-on-exec at once and recorded in wakeUp.
CURLM* MakeMultiHandle(OwnedDescriptors& wakeUp, WakeUpShape& shape);
