// SPDX-License-Identifier: MIT
// Whether the files of a server's TLS settings can be read now, checked when
// the host sets them, so that a path mistyped or a key the process may not
// read is reported at once, by name, instead of as a failed handshake later.
// Only whether each can be opened is checked; what is in them (never shown)
// is the TLS library's to judge at the next post.
#pragma once

#include "NetLogServerTLS.h"

#include <string>

// Empty when every file named can be read; else which one cannot, and why,
// e.g. "the client key file /etc/k.pem cannot be read: Permission denied".
std::string TLSFilesProblem(const tag_NetLogServerTLS& tls);
