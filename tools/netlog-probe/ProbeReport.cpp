// SPDX-License-Identifier: MIT
#include "ProbeReport.h"

#include "ProbeBatch.h"

#include <string>

#include <strings.h>

namespace {

const char* const kUploadPath = "/api/unloadlog";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Header names are kept as sent, in any case.
std::string HeaderOf(const tag_http_response& response, const char* name)
{
    for (const auto& header : response.vrHeader) {
        if (::strcasecmp(header.first.c_str(), name) == 0) {
            return header.second;
        }
    }
    return std::string();
}

std::string WithThousands(std::size_t number)
{
    std::string digits = std::to_string(number);
    for (std::size_t at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, ",");
    }
    return digits;
}

// A URL from the server, which might repeat the address's password.
std::string Shown(const ProbeAddress& address, const std::string& url)
{
    return address.Scrubbed(ProbeAddress::WithoutPassword(url));
}

void ExplainRedirect(const tag_http_response& response, const ProbeAddress& address,
                     std::ostream& out)
{
    const std::string location = HeaderOf(response, "Location");
    out << "a redirect to " << (location.empty() ? "nowhere named" : Shown(address, location))
        << ", which writers do not follow: nothing was delivered\n";
    const std::string suffix = kUploadPath;
    if (EndsWith(location, suffix)) {
        out << "register the address it points to instead: "
            << Shown(address, location.substr(0, location.size() - suffix.size())) << "\n";
    }
}

// Every status that has no advice of its own still gets its meaning and
// what a writer does with it.
void ExplainOtherStatus(int32_t status, std::ostream& out)
{
    out << "the server did not take the batch";
    if (status == 400) {
        out << " (Bad Request): does the server at this path take a JSON array of records?";
    } else if (status == 408) {
        out << " (Request Timeout): it gave up waiting for the request";
    } else if (status == 415) {
        out << " (Unsupported Media Type): it does not take application/json";
    } else if (status == 429) {
        out << " (Too Many Requests): a writer posts at most once per 100 ms to each server";
    } else if (status == 500) {
        out << " (Internal Server Error): it failed on the batch; its own log says why";
    } else if (status == 501) {
        out << " (Not Implemented): it does not take POST";
    } else if (status >= 400 && status < 500) {
        out << " (HTTP " << status << ", an error it puts down to the request)";
    } else if (status >= 500 && status < 600) {
        out << " (HTTP " << status << ", an error of the server itself)";
    } else {
        out << " (HTTP " << status << ", not a status of success)";
    }
    out << "\nwriters count only a 2xx answer as delivered; a batch answered so is lost, "
           "not sent again\n";
}

void ExplainStatus(const ProbeOutcome& outcome, const ProbeAddress& address, std::ostream& out)
{
    const int32_t status = outcome.response.nRequestCode;
    if (status >= 300 && status < 400) {
        ExplainRedirect(outcome.response, address, out);
    } else if (status == 413) {
        out << "the body (" << WithThousands(outcome.bodyBytes)
            << " bytes) is larger than the server, or a proxy in front of it, takes; such a "
               "batch is lost\n"
            << "a batch can be up to " << WithThousands(kLargestBodyBytes)
            << " bytes; in nginx, set in the location for /api/unloadlog: "
               "client_max_body_size 22m;\n";
    } else if (status == 400 && outcome.response.strBody.find("HTTPS port") != std::string::npos) {
        out << "plain http to a port that takes https: begin the address with https://\n";
    } else if (status == 400 &&
               outcome.response.strBody.find("SSL certificate") != std::string::npos) {
        out << "the server requires a client certificate, and none was shown: give it with "
               "--cert FILE and --key FILE here, and to the host as tag_NetLogServerTLS's "
               "strClientCertFile and strClientKeyFile in SetHTTPServerTLS\n";
    } else if (status == 401) {
        out << "the server wants credentials: a user and password in the address "
               "(https://user:password@host), or the header it asks for, such as a token "
               "(--header 'Authorization: Bearer ...' here, SetHTTPServerHeaders for the "
               "host), over https only\n";
    } else if (status == 403) {
        out << "the server refuses posts from this host or user\n";
    } else if (status == 404 || status == 405) {
        out << "nothing takes posts at that path: is the address's path right? It is followed "
               "directly by /api/unloadlog\n";
    } else if (status == 414) {
        out << "the request target is longer than the server takes (URI Too Long): use an "
               "address with a shorter path; it is followed by /api/unloadlog\n";
    } else if (status == 502 || status == 503 || status == 504) {
        out << "a proxy in front of the log server could not reach it, or it failed\n";
    } else {
        ExplainOtherStatus(status, out);
    }
}

void ExplainUntrusted(bool ownCa, std::ostream& out)
{
    if (ownCa) {
        out << "the server's certificate is not trusted by the CA given with --cacert or "
               "--capath, dates and host name included, as a writer checks it with the same "
               "files given to SetHTTPServerTLS. The detail above says which check failed: "
               "a CA that did not issue the server's certificate (give the one that did), an "
               "expired certificate, or one for another host name (use the name it is for)\n";
        return;
    }
    out << "the server's certificate is not trusted: writers check it against this machine's "
           "system store (/etc/ssl/certs), dates and host name included, as this probe did, "
           "unless SetHTTPServerTLS gives the server a CA of its own. The detail above says "
           "which check failed: a CA the store lacks (a private CA: try it here with --cacert "
           "FILE or --capath DIR, and give the host the same file as tag_NetLogServerTLS's "
           "strCAFile or strCAPath in SetHTTPServerTLS), an expired certificate, or one for "
           "another host name (use the name it is for)\n";
}

void ExplainFailure(const ProbeOutcome& outcome, const std::string& error, std::ostream& out)
{
    const bool sent = outcome.result == Tamsu_HttpClient::kNoAnswerAfterSending;
    if (StartsWith(error, "could not resolve")) {
        out << "the host name is not known here: check its spelling and this machine's name "
               "service\n";
    } else if (StartsWith(error, "could not connect")) {
        out << "nothing takes connections at that host and port: is the server running, on "
               "this port, and reachable from here?\n";
    } else if (StartsWith(error, "timed out") && !sent) {
        out << "no answer within 3 s, the time-out of every post, before the request went out "
               "whole: a writer gives up as soon, and that batch is lost\n";
    } else if (StartsWith(error, "TLS verification failed")) {
        ExplainUntrusted(outcome.ownCa, out);
    } else if (StartsWith(error, "TLS handshake failed")) {
        out << "no TLS session came about: does the server speak https on that port, and "
               "does it want a client certificate (--cert and --key)?\n";
    } else if (StartsWith(error, "refused by the client") &&
               error.find(" file") != std::string::npos) {
        out << "SetHTTPServerTLS refuses the same files for a server, and its posts go on with "
               "the files they had\n";
    } else if (StartsWith(error, "bad URL") || StartsWith(error, "refused by the client")) {
        out << "writers make no request to this address either\n";
    } else if (StartsWith(error, "the server closed the connection without an answer")) {
        out << "the server closed the connection without answering: https to a plain http "
               "port, or a server that failed?\n";
    }
    if (sent) {
        out << "the request went out whole and no answer came (none within 3 s, the time-out "
               "of every post, or the connection closed first): the outcome is unknown, the "
               "server may have taken the batch. A writer counts such a batch neither delivered "
               "nor failed but of unknown outcome (dwRecordsUnknown in the status), and does "
               "not send it again\n";
    }
}

}  // namespace

void ReportNoRequest(const std::string& strAddress, const std::string& problem,
                     const std::string& hint, std::ostream& out)
{
    out << "no request is made for \"" << ProbeAddress::WithoutPassword(strAddress)
        << "\": " << problem << "\n";
    out << "writers send nothing for it either: no server gets the records logged for it\n";
    if (!hint.empty()) {
        out << "an IPv6 address goes in brackets, the port after them: " << hint << "\n";
    }
}

void ReportRequest(const std::string& strUrl, std::size_t records, std::size_t bodyBytes,
                   std::ostream& out)
{
    out << "POST " << ProbeAddress::WithoutPassword(strUrl) << " (" << records
        << (records == 1 ? " record, " : " records, ") << WithThousands(bodyBytes) << " bytes)\n";
}

void ReportSettings(const tag_NetLogServerTLS& tls, const ExtraHeaderList& headers,
                    std::ostream& out)
{
    for (const ExtraHeader& header : headers) {
        out << "  with the header " << MaskedHeader(header) << "\n";
    }
    if (!tls.strCAFile.empty()) {
        out << "  trusting the CA file " << tls.strCAFile << " instead of the system store\n";
    }
    if (!tls.strCAPath.empty()) {
        out << "  trusting the CA directory " << tls.strCAPath << " instead of the system store\n";
    }
    if (!tls.strClientCertFile.empty()) {
        out << "  showing the client certificate " << tls.strClientCertFile;
        if (!tls.strClientKeyFile.empty()) {
            out << " with the key " << tls.strClientKeyFile;
        }
        out << (tls.strClientKeyPassphrase.empty() ? "" : ", opened with the pass phrase given")
            << "\n";
    }
}

int ReportOutcome(const ProbeOutcome& outcome, const ProbeAddress& address, std::ostream& out)
{
    const bool answered = outcome.result == 0 && outcome.response.nRequestCode > 0;
    const int32_t status = outcome.response.nRequestCode;
    const bool taken = answered && status >= 200 && status < 300;
    if (answered) {
        out << "answered " << status << " in " << outcome.milliseconds << " ms";
        if (taken) {
            out << ": the server took the batch\n";
            return 0;
        }
        out << "\n";
        ExplainStatus(outcome, address, out);
    } else {
        const std::string error = address.Scrubbed(outcome.response.strError);
        out << "no answer after " << outcome.milliseconds << " ms: " << error << "\n";
        ExplainFailure(outcome, error, out);
    }
    const std::string hint = address.BracketHint();
    if (!hint.empty()) {
        out << "an IPv6 address goes in brackets, the port after them: " << hint << "\n";
    }
    return 1;
}
