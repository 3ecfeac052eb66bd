// SPDX-License-Identifier: MIT
// The stream a reporter's batches belong to, so that a server can count
// what it missed: each reporter numbers its records from 1, and its stream
// is new for each registration of a server and in each forked child.
#pragma once

#include <string>

struct UploadStream {
    std::string strStream;  // 32 lower-case hex digits, random
    std::string strHost;    // this host's name, printable ASCII

    // A stream of its own, named now: random digits from getrandom, and the
    // host name of this moment.
    static UploadStream New();
};
