// SPDX-License-Identifier: MIT
#include "TlsContext.h"

#include "OpenSslLife.h"
#include "TlsFile.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace tamsu_http {
namespace {

// Turns a request's TLS settings into an SSL_CTX and puts failed handshakes into words.
// MakeProblem prepares OpenSSL, reads the files into TlsBytes and then, inside an OpenSslCall, has
// Build fill the context; Make keeps that context, TlsSettingsProblem only the message. Along this
// path an empty string means success, and the first problem met is the one told. PrepareSession
// sets the name check on each session, and HandshakeFailureText later reads that session's
// verification result and the mark OnCertificateRequested may have left on it.
struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeX509 {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeContext {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using BioPtr = std::unique_ptr<BIO, FreeBio>;
using X509Ptr = std::unique_ptr<X509, FreeX509>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using ContextPtr = std::unique_ptr<SSL_CTX, FreeContext>;

// A key file's bytes, wiped when they go.
class SecretBytes {
public:
    SecretBytes() = default;
    ~SecretBytes()
    {
        if (!m_bytes.empty()) {
            // A plain memset just before the memory is freed could be optimised away;
            // OPENSSL_cleanse is not.
            OPENSSL_cleanse(&m_bytes[0], m_bytes.size());
        }
    }
    // This makes TlsBytes, which holds one, impossible to copy as well: pass it by reference.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    std::string& Bytes() { return m_bytes; }

private:
    std::string m_bytes;
};

// What every PEM read is given instead of OpenSSL's default, which would
// prompt on the terminal: the request's pass phrase, or a refusal. Notes
// that one was asked for, which is how an encrypted key shows.
struct PassphraseAsk {
    const std::string* phrase = nullptr;  // null or empty: none given
    bool bAsked = false;
};

int GivePassphrase(char* buffer, int size, int, void* user)
{
    // The return value is the number of bytes put in buffer, with no terminating NUL; -1 makes the
    // PEM read fail.
    auto* ask = static_cast<PassphraseAsk*>(user);
    // Build sets a null user pointer on the context, so a PEM read that OpenSSL makes through the
    // context is refused here.
    if (ask == nullptr) {
        return -1;
    }
    // Set before any refusal, so that the caller can tell an encrypted key from a missing one even
    // when no phrase is given.
    ask->bAsked = true;
    // A phrase longer than the buffer is refused, not cut short: a cut phrase would only fail
    // later as a wrong one.
    if (ask->phrase == nullptr || ask->phrase->empty() || size < 0 ||
        ask->phrase->size() > static_cast<std::size_t>(size)) {
        return -1;
    }
    std::memcpy(buffer, ask->phrase->data(), ask->phrase->size());
    return static_cast<int>(ask->phrase->size());
}

BioPtr ReadingBio(const std::string& bytes)
{
    // The BIO reads the string's own memory without copying it, so bytes must stay alive and
    // unchanged until the BIO is freed.
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The certificates of a PEM text, in order. False when a block that is
// one cannot be parsed; other blocks (a key) are passed over.
bool ParseCertificates(const std::string& pem, std::vector<X509Ptr>& out)
{
    const BioPtr bio = ReadingBio(pem);
    if (!bio) {
        return false;
    }
    for (;;) {
        // No phrase is set here, so an encrypted certificate block fails the read instead of
        // prompting.
        PassphraseAsk refuse;
        X509* certificate = PEM_read_bio_X509_AUX(bio.get(), nullptr, GivePassphrase, &refuse);
        if (certificate == nullptr) {
            // The read that runs off the end of the text also queues an error. It is looked at,
            // then cleared, so that it is not taken for the failure of a later call.
            const unsigned long error = ERR_peek_last_error();
            ERR_clear_error();
            // No further start line is the normal end, so a text without a single certificate
            // gives true and an empty out; callers that need one check for that. On false, the
            // certificates before the bad block stay in out.
            return ERR_GET_LIB(error) == ERR_LIB_PEM &&
                   ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
        }
        out.emplace_back(certificate);
    }
}

std::string Named(const char* what, const std::string& name)
{
    return std::string("the ") + what + " " + name;
}

// Adds a CA file's certificates to the store: "" or why not.
std::string TrustCertificates(X509_STORE* store, const char* what, const std::string& name,
                              const std::string& pem, bool bMustHoldOne)
{
    std::vector<X509Ptr> certificates;
    if (!ParseCertificates(pem, certificates)) {
        return Named(what, name) + " holds a certificate that cannot be parsed";
    }
    // A CA file must hold a certificate. Files of a CA directory are passed with false, so one
    // without any adds nothing and is no problem.
    if (certificates.empty() && bMustHoldOne) {
        return Named(what, name) + " holds no certificate";
    }
    for (const X509Ptr& certificate : certificates) {
        // The store takes a reference of its own, so the X509Ptr still frees ours.
        if (X509_STORE_add_cert(store, certificate.get()) != 1) {
            ERR_clear_error();
            return Named(what, name) + " cannot be used: no memory";
        }
    }
    return std::string();
}

// The bytes a context is made from, read before any OpenSSL call.
struct TlsBytes {
    std::string strCAFile;
    // One entry for each file read; Build parses each as a PEM text of its own.
    std::vector<std::string> vrCADirectory;
    std::vector<std::string> vrSystemFiles;  // the system's store, when used
    // The client's own certificate first, then its chain; also the key, when no key file is named.
    std::string strCertificate;
    SecretBytes key;  // empty when the key is in the certificate file
};

std::vector<std::string> SystemDirectories()
{
    std::vector<std::string> directories;
    // The default may be a list parted by colons: "/a::/b" gives "/a" and "/b", the empty piece
    // between them being skipped.
    const std::string list = X509_get_default_cert_dir();
    std::size_t begin = 0;
    while (begin <= list.size()) {
        // Without a further colon find gives npos, which min turns into the end of the list. The
        // last begin is then one past the size and ends the loop.
        const std::size_t end = std::min(list.find(':', begin), list.size());
        if (end > begin) {
            directories.push_back(list.substr(begin, end - begin));
        }
        begin = end + 1;
    }
    return directories;
}

// The system's store as OpenSSL's defaults name it (the build's paths, not
// the environment's): its bundle file and its hashed directory. What cannot
// be read is left out, as OpenSSL leaves it out.
void ReadSystemStore(std::vector<std::string>& files)
{
    std::string bundle;
    // ReadTlsFile returns the problem, so empty means it was read. The text of a problem is
    // dropped here, as is ReadCaDirectory's result below.
    if (ReadTlsFile("CA file", X509_get_default_cert_file(), bundle).empty()) {
        files.push_back(std::move(bundle));
    }
    for (const std::string& directory : SystemDirectories()) {
        std::vector<std::string> hashed;
        ReadCaDirectory(directory, hashed, true);
        for (std::string& file : hashed) {
            files.push_back(std::move(file));
        }
    }
}

std::string ReadBytes(const tag_http_Request& request, bool bWithSystemStore, TlsBytes& bytes)
{
    // Checked before any file is opened: C file calls stop at a NUL, so such a name could open a
    // file other than the one written.
    for (const std::string* name : {&request.strCAFile, &request.strCAPath,
                                    &request.strClientCertFile, &request.strClientKeyFile}) {
        if (name->find('\0') != std::string::npos) {
            return "a TLS file name holds a NUL byte";
        }
    }
    // The reverse is allowed: with a certificate file alone, the key is looked for in that same
    // file.
    if (!request.strClientKeyFile.empty() && request.strClientCertFile.empty()) {
        return "a client key file needs a client certificate file";
    }
    std::string problem;
    if (!request.strCAFile.empty()) {
        problem = ReadTlsFile("CA file", request.strCAFile, bytes.strCAFile);
    }
    if (problem.empty() && !request.strCAPath.empty()) {
        problem = ReadCaDirectory(request.strCAPath, bytes.vrCADirectory, false);
        // A directory that gives nothing is a problem even when a CA file is set too, since the
        // setting would otherwise have no effect unnoticed.
        if (problem.empty() && bytes.vrCADirectory.empty()) {
            problem = Named("CA directory", request.strCAPath) +
                      " holds no certificate file named by its hash (as openssl rehash names "
                      "them)";
        }
    }
    if (problem.empty() && !request.strClientCertFile.empty()) {
        problem =
            ReadTlsFile("client certificate file", request.strClientCertFile, bytes.strCertificate);
    }
    if (problem.empty() && !request.strClientKeyFile.empty()) {
        problem = ReadTlsFile("client key file", request.strClientKeyFile, bytes.key.Bytes());
    }
    // Either CA setting replaces the system's store altogether. An empty system store is not
    // reported here: the context is still made, and it is the server's verification that then
    // fails.
    if (problem.empty() && bWithSystemStore && request.strCAFile.empty() &&
        request.strCAPath.empty()) {
        ReadSystemStore(bytes.vrSystemFiles);
    }
    return problem;
}

// The request's client certificate (with its chain) and key on ctx.
std::string UseClientCertificate(SSL_CTX* ctx, const tag_http_Request& request,
                                 const TlsBytes& bytes, SecretBytes& keyBytes)
{
    const std::string& certName = request.strClientCertFile;
    std::vector<X509Ptr> chain;
    if (!ParseCertificates(bytes.strCertificate, chain)) {
        return Named("client certificate file", certName) +
               " holds a certificate that cannot be parsed";
    }
    // The parse succeeds on a file without certificates, and chain.front() below needs at least
    // one.
    if (chain.empty()) {
        return Named("client certificate file", certName) + " holds no certificate";
    }
    const bool bOwnKeyFile = !request.strClientKeyFile.empty();
    // Messages about the key name the file it was looked for in, which may be the certificate
    // file.
    const std::string keyName = bOwnKeyFile ? Named("client key file", request.strClientKeyFile)
                                            : Named("client certificate file", certName);
    PassphraseAsk ask;
    ask.phrase = &request.strClientKeyPassphrase;
    KeyPtr key;
    {
        // The PEM reader passes over blocks that are not private keys, so a key may stand before
        // or after the certificates in a shared file.
        const BioPtr bio = ReadingBio(bOwnKeyFile ? keyBytes.Bytes() : bytes.strCertificate);
        if (bio) {
            key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, GivePassphrase, &ask));
        }
        ERR_clear_error();
    }
    if (!key) {
        // The callback was not run, so no encrypted key was met. Once it was, an empty phrase
        // means it refused, and a set one means the phrase did not open the key.
        if (!ask.bAsked) {
            return keyName + " holds no private key";
        }
        if (request.strClientKeyPassphrase.empty()) {
            return keyName + " is encrypted and no pass phrase is set";
        }
        return keyName + " cannot be decrypted with the pass phrase set";
    }
    // The first certificate must be the client's own. A file that starts with a CA's is told here
    // as a mismatch, even if the right one follows.
    if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
        ERR_clear_error();
        return keyName + " does not match the certificate file " + certName;
    }
    // The context takes its own references to the certificate and the key, so the local owners may
    // free theirs on return.
    bool bUsed = SSL_CTX_use_certificate(ctx, chain.front().get()) == 1 &&
                 SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
    // Starts at 1 because the first certificate is already in use as the client's own. The add1
    // form takes its own reference, so chain still frees each one.
    for (std::size_t i = 1; bUsed && i < chain.size(); ++i) {
        bUsed = SSL_CTX_add1_chain_cert(ctx, chain[i].get()) == 1;
    }
    if (!bUsed) {
        ERR_clear_error();
        return Named("client certificate file", certName) + " cannot be used with its key";
    }
    return std::string();
}

// Marks a session whose server asked for a client certificate while none
// was set: OpenSSL calls this only then.
const char kRequested = 1;

// The session's slot for that mark, taken once for the process.
int RequestedIndex()
{
    // A function's static is initialised once even when threads race here. OpenSSL gives -1 on
    // failure, which is kept, so users of the index check for it.
    static const int s_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return s_index;
}

int OnCertificateRequested(SSL* ssl, X509**, EVP_PKEY**)
{
    const int index = RequestedIndex();
    if (index >= 0) {
        // Only whether the slot is null matters. It points at a constant, and no free callback was
        // registered with the index, so nothing is freed with the session.
        SSL_set_ex_data(ssl, index, const_cast<char*>(&kRequested));
    }
    return 0;  // go on without one
}

// Made inside the caller's OpenSslCall.
ContextPtr Build(const tag_http_Request& request, TlsBytes& bytes, std::string& why)
{
    ContextPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        ERR_clear_error();
        why = "TLS cannot be set up: no memory";
        return nullptr;
    }
    // Together with the null user data this replaces OpenSSL's own terminal prompt by a refusal.
    SSL_CTX_set_default_passwd_cb(ctx.get(), GivePassphrase);
    SSL_CTX_set_default_passwd_cb_userdata(ctx.get(), nullptr);
    SSL_CTX_set_keylog_callback(ctx.get(), nullptr);
    // Without a callback nothing overrides the outcome of the chain check, and a server that fails
    // it ends the handshake.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Called for its effect: the slot is taken now rather than first inside a handshake.
    RequestedIndex();
    SSL_CTX_set_client_cert_cb(ctx.get(), OnCertificateRequested);
    // A CA file may name an intermediate CA, as the files given to the
    // transfer library before could.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
        ERR_clear_error();
        why = "TLS cannot be set up: no TLS 1.2";
        return nullptr;
    }
    // Borrowed: the store belongs to the context and must not be freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    if (!request.strCAFile.empty()) {
        why = TrustCertificates(store, "CA file", request.strCAFile, bytes.strCAFile, true);
    }
    // Does nothing when the CA file already failed, and stops at the first bad file. The message
    // names the directory, not the file in it.
    for (std::size_t i = 0; why.empty() && i < bytes.vrCADirectory.size(); ++i) {
        why = TrustCertificates(store, "CA directory", request.strCAPath, bytes.vrCADirectory[i],
                                false);
    }
    for (const std::string& file : bytes.vrSystemFiles) {
        std::vector<X509Ptr> certificates;
        // The result is ignored on purpose: certificates ahead of a bad block are still added, and
        // one bad system file does not stop the others.
        ParseCertificates(file, certificates);  // what parses, as OpenSSL takes it
        for (const X509Ptr& certificate : certificates) {
            X509_STORE_add_cert(store, certificate.get());
        }
        ERR_clear_error();
    }
    if (why.empty() && !request.strClientCertFile.empty()) {
        why = UseClientCertificate(ctx.get(), request, bytes, bytes.key);
    }
    // SSL_get_error looks at the thread's error queue, so an entry left here could make a later,
    // healthy call look failed.
    ERR_clear_error();
    // Returning null lets ctx free the half-filled context.
    if (!why.empty()) {
        return nullptr;
    }
    return ctx;
}

std::string MakeProblem(const tag_http_Request& request, bool bWithSystemStore, ContextPtr* made)
{
    std::string why;
    // Comes first, since everything after it may use OpenSSL.
    if (!PrepareOpenSsl(why)) {
        return "TLS cannot be used: " + why;
    }
    TlsBytes bytes;
    // The files are read before the OpenSslCall below opens, so the file reading is not done
    // inside that scope.
    why = ReadBytes(request, bWithSystemStore, bytes);
    if (!why.empty()) {
        return why;
    }
    OpenSslCall call;
    if (!call.Usable()) {
        return "TLS cannot be used: the process is ending";
    }
    // Declared after call, so it is destroyed first: a context that is not handed over is freed
    // while the scope is still open.
    ContextPtr ctx = Build(request, bytes, why);
    if (made != nullptr) {
        *made = std::move(ctx);
    }
    return why;
}

// --- what a failed handshake says --------------------------------------------

// At most this many of a certificate's names are told.
constexpr std::size_t kNamesShown = 5;
// Counted in bytes for each name; a longer one is cut without a mark.
constexpr std::size_t kNameBytesShown = 64;

// A name from the peer's certificate, printable only.
std::string Shown(const unsigned char* data, int length)
{
    std::string text;
    for (int i = 0; i < length && text.size() < kNameBytesShown; ++i) {
        const unsigned char c = data[i];
        text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    return text;
}

std::string IpText(const ASN1_OCTET_STRING* ip)
{
    // The length tells the kind: 4 bytes are IPv4, 16 are IPv6, and other lengths give "?".
    const unsigned char* bytes = ASN1_STRING_get0_data(ip);
    const int length = ASN1_STRING_length(ip);
    char text[64] = {};
    if (length == 4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        return text;
    }
    if (length == 16) {
        std::string six;
        for (int i = 0; i < 16; i += 2) {
            // Joins two bytes into one group, high byte first: 0x20 and 0x01 give "2001". Runs of
            // zeros are not shortened, so ::1 shows as "0:0:0:0:0:0:0:1".
            std::snprintf(text, sizeof text, "%s%x", i == 0 ? "" : ":",
                          static_cast<unsigned>(bytes[i] << 8 | bytes[i + 1]));
            six += text;
        }
        return six;
    }
    return "?";
}

// The names a certificate is for: its DNS names and addresses, else its
// common name.
std::string NamesOf(X509* certificate)
{
    std::vector<std::string> names;
    // Counts the DNS names and addresses found, while names stops at kNamesShown: with seven of
    // them, five are listed and the text ends in ", and 2 more".
    std::size_t count = 0;
    auto* general = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (general != nullptr) {
        for (int i = 0; i < sk_GENERAL_NAME_num(general); ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(general, i);
            if (name->type == GEN_DNS) {
                ++count;
                if (names.size() < kNamesShown) {
                    names.push_back(Shown(ASN1_STRING_get0_data(name->d.dNSName),
                                          ASN1_STRING_length(name->d.dNSName)));
                }
            } else if (name->type == GEN_IPADD) {
                ++count;
                if (names.size() < kNamesShown) {
                    names.push_back(IpText(name->d.iPAddress));
                }
            }
        }
        // The list was allocated for us by X509_get_ext_d2i; its names were copied into strings,
        // so it can go.
        GENERAL_NAMES_free(general);
    }
    // Tests the count of DNS names and addresses: a certificate with only other kinds, such as
    // e-mail addresses, still falls back to its common name.
    if (count == 0) {
        const X509_NAME* subject = X509_get_subject_name(certificate);
        // -1 starts the search at the first entry; a negative result means there is no common
        // name.
        const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
        if (at >= 0) {
            const ASN1_STRING* common = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
            names.push_back(Shown(ASN1_STRING_get0_data(common), ASN1_STRING_length(common)));
            count = 1;
        }
    }
    if (names.empty()) {
        return "no name";
    }
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    if (count > names.size()) {
        text += ", and " + std::to_string(count - names.size()) + " more";
    }
    return text;
}

std::string DateText(const ASN1_TIME* time)
{
    std::tm parts{};
    // The null test is needed: ASN1_TIME_to_tm takes null to mean the current time, which would
    // then be told as the certificate's date.
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
        return "an unreadable date";
    }
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

// Whom the request trusts, as a failed check says it.
std::string TrustedBy(const tag_http_Request& request)
{
    // The text completes "is not signed by", which is why the second part begins with "nor by".
    if (!request.strCAFile.empty() && !request.strCAPath.empty()) {
        return "the CA file " + request.strCAFile + " nor by a CA of the directory " +
               request.strCAPath;
    }
    if (!request.strCAFile.empty()) {
        return "the CA file " + request.strCAFile;
    }
    if (!request.strCAPath.empty()) {
        return "a CA of the directory " + request.strCAPath;
    }
    return "a CA of the system's trust store";
}

// The date check that failed, told of the certificate of the chain it
// failed for: the server's own, or a CA's it sent.
std::string DateFailure(STACK_OF(X509) * chain, const std::string& of, bool bExpired)
{
    const int count = chain == nullptr ? 0 : sk_X509_num(chain);
    // Goes from the server's own certificate at 0 upwards, so when several fail the date check,
    // the one nearest the server is told.
    for (int i = 0; i < count; ++i) {
        X509* certificate = sk_X509_value(chain, i);
        const ASN1_TIME* limit =
            bExpired ? X509_get0_notAfter(certificate) : X509_get0_notBefore(certificate);
        // Negative when the limit has passed, positive when it lies ahead, and 0 when it cannot be
        // read; 0 matches neither test below, so that certificate is skipped.
        const int compared = X509_cmp_current_time(limit);
        if (bExpired ? compared < 0 : compared > 0) {
            const std::string whose = i == 0 ? of : "the certificate of a CA above " + of;
            return bExpired ? whose + " expired on " + DateText(limit)
                            : whose + " is not valid before " + DateText(limit);
        }
    }
    // Reached when no certificate the server sent fails the check, for example when the expired
    // one is a CA's from our own store.
    return bExpired ? "a certificate of the chain of " + of + " has expired"
                    : "a certificate of the chain of " + of + " is not valid yet";
}

std::string VerifyFailure(SSL* ssl, long result, const std::string& host,
                          const tag_http_Request& request)
{
    // Borrowed from the session, so it is not freed here. It can be null, which leaf and
    // DateFailure allow for.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
    X509* leaf = chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
    const std::string of = "the certificate of " + host;
    switch (result) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return of + " is not signed by " + TrustedBy(request);
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return of + " is for other names (" +
                   (leaf != nullptr ? NamesOf(leaf) : std::string("unknown")) + ")";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return DateFailure(chain, of, true);
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return DateFailure(chain, of, false);
        case X509_V_ERR_CERT_REVOKED:
            return of + " is revoked";
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED:
            return of + " has a signature that does not verify";
        case X509_V_ERR_INVALID_CA:
            return of + " is signed by a certificate that is not a CA's";
        case X509_V_ERR_INVALID_PURPOSE:
            return of + " is not for a TLS server";
        case X509_V_ERR_EE_KEY_TOO_SMALL:
        case X509_V_ERR_CA_KEY_TOO_SMALL:
        case X509_V_ERR_CA_MD_TOO_WEAK:
            return of + " uses a key or digest weaker than this system's TLS policy admits";
        case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED:
            return of + " comes with a chain of CAs that is too long";
        default:
            return of + " cannot be verified (check " + std::to_string(result) + " failed)";
    }
}

bool IsCertificateAlert(int reason)
{
    // Some of these, such as the handshake failure alert, have other causes too. They point at the
    // client certificate only if one was set, which the caller tests first.
    switch (reason) {
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
            return true;
        default:
            return false;
    }
}

// OpenSSL's reasons for an alert the peer sent are this plus the alert's
// number.
constexpr int kAlertReasons = SSL_AD_REASON_OFFSET;

}  // namespace

std::unique_ptr<TlsContext> TlsContext::Make(const tag_http_Request& request, std::string& why)
{
    ContextPtr ctx;
    why = MakeProblem(request, true, &ctx);
    // The second test covers a null context without a reason, so that a null result comes with a
    // text in why.
    if (!why.empty() || !ctx) {
        if (why.empty()) {
            why = "TLS cannot be set up";
        }
        return nullptr;
    }
    // release passes ownership to the new object, whose destructor frees the context. The
    // constructor is private, so make_unique cannot call it.
    return std::unique_ptr<TlsContext>(new TlsContext(ctx.release()));
}

TlsContext::~TlsContext()
{
    const OpenSslCall call;
    // After OpenSSL's clean-up began its memory is no longer ours to free.
    if (call.Usable()) {
        SSL_CTX_free(m_ctx);
    }
}

bool TlsContext::PrepareSession(ssl_st* ssl, const std::string& host, bool bHostIsIp)
{
    // An empty name must not reach SSL_set1_host, which takes it as an order to drop the name
    // check. A NUL would cut the name short in c_str(), and a shorter name would be checked.
    if (host.empty() || host.find('\0') != std::string::npos) {
        return false;
    }
    bool bSet = false;
    if (bHostIsIp) {
        // The address is checked against the certificate's; no SNI names
        // an address.
        bSet = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        // A name written with the root's dot is the same name; neither the
        // certificate nor SNI carries that dot.
        std::string name = host;
        // "logs.example.com." becomes "logs.example.com". The size test keeps a lone "." from
        // becoming empty, which would switch the name check off.
        if (name.size() > 1 && name.back() == '.') {
            name.pop_back();
        }
        // A wildcard must be a whole label: "*.example.com" can still match, "w*.example.com"
        // cannot.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // Both must succeed: the first tells the server which name is wanted, the second makes
        // verification compare the certificate with it.
        bSet = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
               SSL_set1_host(ssl, name.c_str()) == 1;
    }
    if (!bSet) {
        ERR_clear_error();
    }
    return bSet;
}

std::string TlsSettingsProblem(const tag_http_Request& request)
{
    // Goes through the same steps as Make, so both give the same messages for the request's files;
    // the null pointer has the finished context dropped.
    return MakeProblem(request, false, nullptr);
}

std::string HandshakeFailureText(ssl_st* ssl, unsigned long error, const std::string& host,
                                 const tag_http_Request& request)
{
    const long result = SSL_get_verify_result(ssl);
    // Looked at before the error: a failed verification leaves only a general error in the queue,
    // while this result tells which check failed.
    if (result != X509_V_OK) {
        return VerifyFailure(ssl, result, host, request);
    }
    const bool bHaveCertificate = !request.strClientCertFile.empty();
    const int index = RequestedIndex();
    const bool bAsked = index >= 0 && SSL_get_ex_data(ssl, index) != nullptr;
    // Reason numbers have meaning only within their own library, so one from another library
    // counts as 0 here.
    const int reason = ERR_GET_LIB(error) == ERR_LIB_SSL ? ERR_GET_REASON(error) : 0;
    // TLS 1.3 has an alert of its own for a missing certificate. Earlier versions send a general
    // one, so there any alert after an unanswered request for a certificate is read that way.
    if (reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED ||
        (!bHaveCertificate && bAsked && reason >= kAlertReasons)) {
        return bHaveCertificate ? "the server refused the client certificate"
                                : "the server asked for a client certificate and none is set";
    }
    // Must come before the switch, which reads the handshake failure alert as having no cipher in
    // common; with a client certificate set, its refusal is told instead.
    if (bHaveCertificate && IsCertificateAlert(reason)) {
        return "the server refused the client certificate";
    }
    switch (reason) {
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
            return "the server at " + host + " offers no TLS version from 1.2 up";
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
            return "the server at " + host + " does not answer in TLS (plain http on that port?)";
        case SSL_R_NO_SHARED_CIPHER:
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
            return "the server at " + host + " and this system share no TLS cipher or version";
        case 0:  // nothing from OpenSSL: the connection itself ended
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            return "the server at " + host + " closed the connection during the TLS handshake";
        default:
            break;
    }
    // An alert number is one byte, hence 256. OpenSSL's offset is 1000, so reason 1080 is told as
    // alert 80.
    if (reason > kAlertReasons && reason < kAlertReasons + 256) {
        return "the TLS handshake with " + host + " failed: the server sent alert " +
               std::to_string(reason - kAlertReasons);
    }
    return "the TLS handshake with " + host + " failed";
}

}  // namespace tamsu_http
