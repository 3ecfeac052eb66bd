// SPDX-License-Identifier: MIT
// A host program whose system trust store holds the test CA alone: in a
// private mount namespace a folder is put over /etc/ssl/certs (as
// private_ca_host does). It makes three of the client's TLS contexts, with
// no CA given (the system's store, which trusts the server), with OTHER_CA
// and with OTHER_CA_DIRECTORY, each of which names another CA, and
// handshakes with a server of its own that shows CERTIFICATE, printing
// "system=", "file=" and "directory=" with "ok" or the client's words.
//
//   tls_context_trust_host TRUST_STORE CERTIFICATE KEY OTHER_CA OTHER_CA_DIRECTORY
//
// Exit status: 0 done; 77 the namespace cannot be set up (the test skips);
// 2 bad arguments.
#include "PrivateMounts.h"
#include "TlsContext.h"

#include "support/TlsHandshake.h"

#include <cstdio>
#include <string>

namespace {

std::string Outcome(const TlsServerSettings& server, const std::string& caFile,
                    const std::string& caPath)
{
    tag_http_Request request;
    request.strCAFile = caFile;
    request.strCAPath = caPath;
    std::string why;
    const auto context = tamsu_http::TlsContext::Make(request, why);
    if (!context) {
        return "no context: " + why;
    }
    const HandshakeOutcome outcome = Handshake(server, *context, "localhost", false, request);
    return outcome.ok ? "ok" : outcome.failure;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        return 2;
    }
    if (const char* refused = EnterPrivateMounts()) {
        return Skip(refused);
    }
    if (!BindOver(argv[1], "/etc/ssl/certs")) {
        return Skip("bind mount over /etc/ssl/certs");
    }
    TlsServerSettings server;
    server.certificate = ServerCertificate{argv[2], argv[3]};
    std::printf("system=%s\n", Outcome(server, "", "").c_str());
    std::printf("file=%s\n", Outcome(server, argv[4], "").c_str());
    std::printf("directory=%s\n", Outcome(server, "", argv[5]).c_str());
    return 0;
}
