// SPDX-License-Identifier: MIT
// OpenSSL inside the host's process: initialised once, on the thread that
// registers the first https server (never first on a writer thread), and
// used only inside OpenSslCall scopes, so that neither a fork nor OpenSSL's
// own clean-up at exit ever meets one of our calls in progress.
//
// The scopes share one reader-writer lock: every call holds it shared; the
// fork handler's stage for OpenSSL (after the HTTP clients') and OpenSSL's
// clean-up, whether its own exit handler or the host runs it, hold it
// exclusive. A waiting exclusive holder keeps new scopes out, so a busy
// writer cannot hold a fork off. No signal handler is installed, and
// OpenSSL registers no exit handler of its own for us (a host that
// initialised it first may have one: it then waits for our calls too).
#pragma once

#include <string>

namespace tamsu_http {

// Initialises OpenSSL for the process, once; later calls return at once,
// with the first call's result. Thread-safe. False, with the reason in
// words, when it cannot be (or when OpenSSL's clean-up has begun).
bool PrepareOpenSsl(std::string& why);

// Held around every OpenSSL call the client makes, never across a wait for
// the network. Blocks only while a fork is being prepared or OpenSSL's
// clean-up runs. A scope inside another on the same thread adds nothing.
class OpenSslCall {
public:
    OpenSslCall();
    ~OpenSslCall();
    OpenSslCall(const OpenSslCall&) = delete;
    OpenSslCall& operator=(const OpenSslCall&) = delete;

    // False once OpenSSL's clean-up has begun (process exit): make no
    // OpenSSL call, and give up the connection without one (no free, no
    // shutdown: the memory goes with the process).
    bool Usable() const;

private:
    bool m_bOutermost;
    bool m_bUsable;
};

}  // namespace tamsu_http
