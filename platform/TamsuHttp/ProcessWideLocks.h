// SPDX-License-Identifier: MIT
// The HTTP clients' process-wide locks, taken by the clients' stage of the
// process's fork handler before a fork and let go after it, in the parent
// and in the child, so that a child never starts with one held by a thread
// it does not have. They never nest: each is held for one short step.
#pragma once

#include "Mutex.h"

// Held while a multi handle is made and the descriptors it made are found,
// and while a client opens a socket: two clients making descriptors at once
// would each see the other's appear.
Mutex& MakingLock();

// Held while the pool of multi handles is changed.
Mutex& PoolLock();
