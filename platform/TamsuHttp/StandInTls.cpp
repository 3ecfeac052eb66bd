// SPDX-License-Identifier: MIT
// Stands in for OpenSSL's life in the host and the TLS settings until
// their own land: one lock around every OpenSSL call, taken across fork,
// and a context from the request's files.
#include "OpenSslLife.h"
#include "TlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsu_http {
namespace {

// Serialises OpenSSL use through one process-wide mutex and turns a request's TLS settings into a
// verified client context. PrepareOpenSsl comes first, and an OpenSslCall object then holds the
// mutex for as long as it lives. TlsContext::Make checks the files, loads them and returns a
// context, or null with the reason. PrepareSession binds each connection to its host before the
// handshake, and HandshakeFailureText words a failure afterwards. The context functions take no
// lock themselves.
std::mutex g_openSsl;

// Holding the mutex across fork keeps the child from inheriting it locked by a thread that does
// not exist there. The mutex is not recursive, so a thread must not fork while it holds an
// OpenSslCall.
void LockBeforeFork() { g_openSsl.lock(); }
void UnlockAfterFork() { g_openSsl.unlock(); }

std::string CannotBeRead(const char* what, const std::string& name, int error)
{
    char buffer[128] = {};
    // This is the GNU strerror_r, which may return a fixed string and leave buffer untouched, so
    // the returned pointer is the one to use.
    const char* reason = ::strerror_r(error, buffer, sizeof buffer);
    return std::string("the ") + what + " " + name + " cannot be read: " + reason;
}

std::string FileProblem(const char* what, const std::string& name)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. Directories and devices
    // can open as well, which is why the type is checked next.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return CannotBeRead(what, name, errno);
    }
    struct stat found {};
    // errno is saved at once, because close may change it.
    const int error = ::fstat(fd, &found) != 0 ? errno : 0;
    const bool regular = error == 0 && S_ISREG(found.st_mode);
    ::close(fd);
    if (error != 0) {
        return CannotBeRead(what, name, error);
    }
    return regular ? std::string() : std::string("the ") + what + " " + name + " is not a file";
}

// OpenSSL calls this for an encrypted key. Returning 0 makes the load fail; without a callback,
// OpenSSL would prompt on the terminal. A phrase that does not fit is refused rather than cut
// short.
int GivenPhrase(char* buffer, int size, int, void* data)
{
    const auto* phrase = static_cast<const std::string*>(data);
    if (phrase == nullptr || phrase->empty() || static_cast<int>(phrase->size()) >= size) {
        return 0;
    }
    std::memcpy(buffer, phrase->data(), phrase->size());
    return static_cast<int>(phrase->size());
}

}  // namespace

bool PrepareOpenSsl(std::string& why)
{
    // The static initialiser runs once, even with several threads calling, so the fork handlers
    // are registered a single time. A failure is remembered and not retried.
    static const bool ready = [] {
        ::pthread_atfork(LockBeforeFork, UnlockAfterFork, UnlockAfterFork);
        return OPENSSL_init_ssl(0, nullptr) == 1;
    }();
    if (!ready) {
        why = "the TLS library could not be initialised";
    }
    return ready;
}

// The mutex stays locked until the destructor, so a second OpenSslCall in the same thread would
// block forever.
OpenSslCall::OpenSslCall() : m_bUsable(true) { g_openSsl.lock(); }

OpenSslCall::~OpenSslCall() { g_openSsl.unlock(); }

bool OpenSslCall::Usable() const { return m_bUsable; }

std::string TlsSettingsProblem(const tag_http_Request& request)
{
    if (!request.strClientKeyFile.empty() && request.strClientCertFile.empty()) {
        return "a client key file needs a client certificate file";
    }
    const struct {
        const char* what;
        const std::string* name;
    } files[] = {{"CA file", &request.strCAFile},
                 {"client certificate file", &request.strClientCertFile},
                 {"client key file", &request.strClientKeyFile}};
    for (const auto& file : files) {
        if (!file.name->empty()) {
            std::string problem = FileProblem(file.what, *file.name);
            if (!problem.empty()) {
                return problem;
            }
        }
    }
    if (!request.strCAPath.empty()) {
        // O_DIRECTORY makes the open fail when the path is something other than a directory.
        const int fd = ::open(request.strCAPath.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
        if (fd < 0) {
            return CannotBeRead("CA directory", request.strCAPath, errno);
        }
        ::close(fd);
        bool bHashed = false;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(request.strCAPath, error)) {
            const std::string name = entry.path().filename().string();
            // OpenSSL finds a CA in a directory by file name: eight hex digits of the subject
            // hash, a dot and a number, such as "0a1b2c3d.0". Without such a name no CA would be
            // found, and the fault would only surface as a failed handshake. Only the name is
            // checked here, not the content.
            bHashed = bHashed || (name.size() >= 10 && name[8] == '.' &&
                                  name.find_first_not_of("0123456789abcdef") == 8);
        }
        if (!bHashed) {
            return "the CA directory " + request.strCAPath +
                   " holds no certificate file named by its hash (as openssl rehash names them)";
        }
    }
    return "";
}

std::unique_ptr<TlsContext> TlsContext::Make(const tag_http_Request& request, std::string& why)
{
    why = TlsSettingsProblem(request);
    if (!why.empty()) {
        return nullptr;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        why = "no TLS context could be made";
        return nullptr;
    }
    // From here the object owns ctx, so each early return below frees it.
    std::unique_ptr<TlsContext> made(new TlsContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_passwd_cb(ctx, GivenPhrase);
    // OpenSSL keeps this pointer without copying the string, so the request must outlive the
    // loading of the key. It is reset before a finished context is returned.
    SSL_CTX_set_default_passwd_cb_userdata(
        ctx, const_cast<std::string*>(&request.strClientKeyPassphrase));
    // A CA file or directory replaces the system's trust store rather than adding to it.
    const bool trustGiven = !request.strCAFile.empty() || !request.strCAPath.empty();
    const int trusted =
        trustGiven ? SSL_CTX_load_verify_locations(
                         ctx, request.strCAFile.empty() ? nullptr : request.strCAFile.c_str(),
                         request.strCAPath.empty() ? nullptr : request.strCAPath.c_str())
                   : SSL_CTX_set_default_verify_paths(ctx);
    if (trusted != 1) {
        why = "the CA file " + request.strCAFile + " holds no certificate";
        return nullptr;
    }
    if (!request.strClientCertFile.empty()) {
        // With no key file given, the key is expected in the certificate's own PEM file.
        const std::string& key =
            request.strClientKeyFile.empty() ? request.strClientCertFile : request.strClientKeyFile;
        if (SSL_CTX_use_certificate_chain_file(ctx, request.strClientCertFile.c_str()) != 1) {
            why = "the client certificate file " + request.strClientCertFile +
                  " holds no certificate";
            return nullptr;
        }
        // The certificate has to be loaded first, since the second check compares the key with it.
        if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            why = "the client key file " + key + " cannot be used";
            return nullptr;
        }
    }
    // The pass phrase is not needed past loading the key.
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    // OpenSSL's error queue belongs to the thread, and SSL_get_error looks at it, so leftovers
    // from loading could make a later call seem to have failed.
    ERR_clear_error();
    return made;
}

TlsContext::~TlsContext() { SSL_CTX_free(m_ctx); }

// Must run before the handshake. An IP address is matched against the certificate's address
// entries and sent without a server name, as SNI carries only host names. A host name is used both
// for the match and for SNI. For IPv6 the host comes without brackets.
bool TlsContext::PrepareSession(ssl_st* ssl, const std::string& host, bool bHostIsIp)
{
    if (bHostIsIp) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    return SSL_set1_host(ssl, host.c_str()) == 1 &&
           SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

std::string HandshakeFailureText(ssl_st* ssl, unsigned long error, const std::string& host,
                                 const tag_http_Request& request)
{
    // The verification result is more telling than the library's error code, so it is looked at
    // first. X509_V_OK is also the value when no certificate was checked, so the handshake error
    // is reported in that case.
    const long verified = SSL_get_verify_result(ssl);
    const std::string of = "the certificate of " + host;
    switch (verified) {
        case X509_V_OK:
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return of + " is for other names";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return of + " expired on a date before now";
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            // When both a CA file and a directory were given, only the file is named.
            return of + " is not signed by " +
                   (!request.strCAFile.empty()   ? "the CA file " + request.strCAFile
                    : !request.strCAPath.empty() ? "a CA of the directory " + request.strCAPath
                                                 : std::string("a CA of the system's trust store"));
        default:
            return of + " did not pass verification (check " + std::to_string(verified) + ")";
    }
    return "the handshake with " + host + " failed (error " + std::to_string(error) + ")";
}

}  // namespace tamsu_http
