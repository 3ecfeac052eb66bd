// SPDX-License-Identifier: MIT
// tag_NetLogServerTLS: how the library checks one https server, and which
// certificate it shows it, for Tamsu_NetLog::SetHTTPServerTLS. Part of the
// public API; included by Tamsu_NetLog.h.
#pragma once

#include <string>

// PEM files. An empty text is the default. Verification of the server's
// certificate and host name is never turned off: these only say whom to
// trust and who the host is.
typedef struct tag_NetLogServerTLS {
    // The CA certificates that the server's certificate must chain to,
    // instead of the system's trust store: a file of them, or a directory of
    // them as `openssl rehash` leaves it, or both. Empty: the system's store.
    std::string strCAFile;
    std::string strCAPath;
    // The client certificate the server may require (followed by the CAs
    // between it and the server's CA, if any), and its private key. Empty
    // key file: the key is in the certificate file. The key's contents are
    // never logged or shown.
    std::string strClientCertFile;
    std::string strClientKeyFile;
    // The pass phrase of an encrypted key; empty for a key that is not
    // encrypted. The key is opened with it and nothing else: nothing is
    // ever asked on the host's terminal or read from its standard input.
    // Never logged or shown.
    std::string strClientKeyPassphrase;
} ST_NETLOGSERVERTLS;
