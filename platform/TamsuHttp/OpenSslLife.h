// SPDX-License-Identifier: MIT
// OpenSSL inside the host's process: initialised once, on the thread that
// registers the first https server (never first on a writer thread), and
// used only inside OpenSslCall scopes, so that neither a fork nor OpenSSL's
// own clean-up at exit ever meets one of our calls in progress.
#pragma once

#include <string>

namespace tamsu_http {

// Initialises OpenSSL for the process, once; later calls return at once.
// Thread-safe. False, with the reason in words, when it cannot be.
bool PrepareOpenSsl(std::string& why);

// Held around every OpenSSL call the client makes, never across a wait for
// the network. Blocks only while a fork is being prepared or OpenSSL's
// clean-up runs. Not recursive.
class OpenSslCall {
public:
    OpenSslCall();
    ~OpenSslCall();
    OpenSslCall(const OpenSslCall&) = delete;
    OpenSslCall& operator=(const OpenSslCall&) = delete;

    // False once OpenSSL's clean-up has begun (process exit): make no
    // OpenSSL call, and give up the connection without one.
    bool Usable() const;

private:
    bool m_bUsable;
};

}  // namespace tamsu_http
