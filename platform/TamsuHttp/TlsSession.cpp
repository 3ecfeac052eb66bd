// SPDX-License-Identifier: MIT
#include "TlsSession.h"

#include "OpenSslLife.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <climits>

namespace tamsu_http {
namespace {

// OpenSSL's own socket transport writes without MSG_NOSIGNAL: a peer that
// reset the connection would raise SIGPIPE in the host. This one goes
// through the connection, which never does, and checks the socket's
// identity before each call.
int TransportWrite(BIO* bio, const char* data, int length)
{
    auto* connection = static_cast<Connection*>(BIO_get_data(bio));
    // The retry flags outlive a call. One left from an earlier would-block would make OpenSSL take
    // a real failure for a reason to wait.
    BIO_clear_retry_flags(bio);
    std::size_t done = 0;
    const IoResult result =
        connection->Send(data, static_cast<std::size_t>(length > 0 ? length : 0), done);
    if (result == IoResult::kDone) {
        return static_cast<int>(done);
    }
    // With the flag, SSL_get_error reports WANT_WRITE and Step turns that back into kWouldBlock.
    // Without it, the same -1 counts as a failure.
    if (result == IoResult::kWouldBlock) {
        BIO_set_retry_write(bio);
    }
    return -1;
}

int TransportRead(BIO* bio, char* data, int length)
{
    auto* connection = static_cast<Connection*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    std::size_t done = 0;
    const IoResult result =
        connection->Receive(data, static_cast<std::size_t>(length > 0 ? length : 0), done);
    if (result == IoResult::kDone) {
        return static_cast<int>(done);
    }
    // 0 without a retry flag is the end of the stream, which Step tells apart from the -1 of an
    // error.
    if (result == IoResult::kClosed) {
        return 0;
    }
    if (result == IoResult::kWouldBlock) {
        BIO_set_retry_read(bio);
    }
    return -1;
}

// Nothing is buffered here, yet a flush must report success: OpenSSL flushes during the handshake
// and takes 0 for a failure.
long TransportControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int TransportCreate(BIO* bio)
{
    // OpenSSL refuses to read or write through a BIO not marked as initialised. The connection
    // itself is attached later, in Handshake.
    BIO_set_init(bio, 1);
    return 1;
}

// Made once, inside an OpenSslCall scope; lives as long as the process.
BIO_METHOD* TransportMethod()
{
    // A null from a failed creation is kept as well; Handshake then reports that no session could
    // be set up.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "netlog transport");
        if (made != nullptr) {
            BIO_meth_set_write(made, TransportWrite);
            BIO_meth_set_read(made, TransportRead);
            BIO_meth_set_ctrl(made, TransportControl);
            BIO_meth_set_create(made, TransportCreate);
        }
        return made;
    }();
    return method;
}

// OpenSSL takes lengths as int. Of 3221225472 bytes offered, at most 2147483647 go into one call,
// and done tells the caller how far it got.
int Clamp(std::size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

}  // namespace

// Can be called repeatedly. When OpenSSL is no longer usable, the session is forgotten without
// being freed.
void TlsSession::End() noexcept
{
    if (m_ssl == nullptr) {
        return;
    }
    const OpenSslCall call;
    if (call.Usable()) {
        SSL_free(m_ssl);  // frees the transport with it
    }
    m_ssl = nullptr;
    m_connection = nullptr;
}

// Must follow the SSL call directly, on the same thread and in the same OpenSslCall scope, since
// SSL_get_error also looks at the thread's error queue. bWantRead is written only for kWouldBlock.
// The socket's identity is checked before any verdict on closing, so that the state of a
// descriptor that is no longer ours is not read as the peer's end.
IoResult TlsSession::Step(int result, bool& bWantRead)
{
    const int error = SSL_get_error(m_ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        bWantRead = error == SSL_ERROR_WANT_READ;
        return IoResult::kWouldBlock;
    }
    if (!m_connection->StillOurs()) {
        return IoResult::kLost;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
        return IoResult::kClosed;
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && m_connection->Error() == 0) {
        return IoResult::kClosed;  // the peer's end without a close_notify
    }
    return IoResult::kFailed;
}

bool TlsSession::Handshake(const TlsContext& context, Connection& connection,
                           const std::string& host, bool bHostIsIp, const tag_http_Request& request,
                           const Deadline& deadline, std::string& why, bool& bTimedOut)
{
    End();
    bTimedOut = false;
    m_connection = &connection;
    {
        // This scope ends before the loop, whose waits must run outside one.
        const OpenSslCall call;
        if (!call.Usable()) {
            why = "TLS handshake failed: the process is ending";
            return false;
        }
        // An error left in the queue by earlier work on this thread would make SSL_get_error
        // misjudge the next result.
        ERR_clear_error();
        BIO_METHOD* method = TransportMethod();
        m_ssl = method != nullptr ? SSL_new(context.Native()) : nullptr;
        BIO* transport = m_ssl != nullptr ? BIO_new(method) : nullptr;
        // Until SSL_set_bio the transport belongs to nobody else, so both are freed separately
        // here; either may be null, which the two free functions accept.
        if (transport == nullptr || !TlsContext::PrepareSession(m_ssl, host, bHostIsIp)) {
            BIO_free(transport);
            SSL_free(m_ssl);
            m_ssl = nullptr;
            why = "TLS handshake failed: no session could be set up for " + host;
            return false;
        }
        BIO_set_data(transport, &connection);
        // The session now owns the transport. Passing the same BIO for both directions hands over
        // one reference, so SSL_free frees it once.
        SSL_set_bio(m_ssl, transport, transport);
        SSL_set_connect_state(m_ssl);
    }
    for (;;) {
        bool bWantRead = true;
        unsigned long failure = 0;
        IoResult result = IoResult::kFailed;
        {
            const OpenSslCall call;
            if (!call.Usable()) {
                m_ssl = nullptr;
                why = "TLS handshake failed: the process is ending";
                return false;
            }
            ERR_clear_error();
            const int done = SSL_do_handshake(m_ssl);
            if (done == 1) {
                return true;
            }
            result = Step(done, bWantRead);
            if (result != IoResult::kWouldBlock) {
                // The queue, the verification result and the text are all taken here, while the
                // scope is open and m_ssl still exists: End below frees it.
                failure = ERR_peek_error();
                const bool verification = SSL_get_verify_result(m_ssl) != X509_V_OK;
                const std::string text = HandshakeFailureText(m_ssl, failure, host, request);
                why = std::string(verification ? "TLS verification failed: "
                                               : "TLS handshake failed: ") +
                      (result == IoResult::kClosed && failure == 0
                           ? "the server " + host + " closed the connection during the handshake"
                           : text);
            }
        }
        // End opens a scope of its own, so it is called after the one above has closed.
        if (result != IoResult::kWouldBlock) {
            End();
            return false;
        }
        // Waits in the direction OpenSSL asked for, then goes round to resume the same handshake.
        // kWouldBlock from Wait means that the deadline passed; any other result but kDone is
        // reported as a lost connection.
        const IoResult waited = connection.Wait(bWantRead, deadline);
        if (waited != IoResult::kDone) {
            bTimedOut = waited == IoResult::kWouldBlock;
            why = bTimedOut ? "timed out: the TLS handshake with " + host +
                                  " did not end within the time-out"
                            : "TLS handshake failed: the connection to " + host + " was lost";
            End();
            return false;
        }
    }
}

// done stays 0 unless the result is kDone, and may then be less than length. After kWouldBlock
// OpenSSL expects the same bytes again, and bWantRead may be true, as TLS can need to read before
// it can write.
IoResult TlsSession::Write(const char* data, std::size_t length, std::size_t& done, bool& bWantRead)
{
    done = 0;
    bWantRead = false;
    const OpenSslCall call;
    if (!call.Usable() || m_ssl == nullptr) {
        m_ssl = nullptr;
        return IoResult::kFailed;
    }
    ERR_clear_error();
    const int written = SSL_write(m_ssl, data, Clamp(length));
    if (written > 0) {
        done = static_cast<std::size_t>(written);
        return IoResult::kDone;
    }
    return Step(written, bWantRead);
}

// Call again until kWouldBlock before waiting on the socket: OpenSSL may hold decrypted bytes that
// no longer make it readable. A 16384-byte record read into 4096 bytes leaves 12288 inside the
// session.
IoResult TlsSession::Read(char* data, std::size_t length, std::size_t& done, bool& bWantRead)
{
    done = 0;
    bWantRead = true;
    const OpenSslCall call;
    if (!call.Usable() || m_ssl == nullptr) {
        m_ssl = nullptr;
        return IoResult::kFailed;
    }
    ERR_clear_error();
    const int got = SSL_read(m_ssl, data, Clamp(length));
    if (got > 0) {
        done = static_cast<std::size_t>(got);
        return IoResult::kDone;
    }
    return Step(got, bWantRead);
}

}  // namespace tamsu_http
