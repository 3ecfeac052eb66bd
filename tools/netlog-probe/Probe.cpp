// SPDX-License-Identifier: MIT
#include "Probe.h"

#include "HttpAddress.h"
#include "ProbeAddress.h"
#include "ProbeBatch.h"
#include "ProbeReport.h"
#include "UploadRequest.h"

#include <unistd.h>

#include <chrono>

namespace {

// Posts one batch to a log server's address and reports what was sent and what came back. An
// address with a problem ends the run with 1 before any request is built. Otherwise the request
// and settings are reported first, then the post is timed, and ReportOutcome's result is returned.
std::string ThisHost()
{
    // Zeroed, with its last byte kept out of the call, so the name is terminated even when it is
    // cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return "this host";
    }
    return name;
}

}  // namespace

int RunProbe(const std::string& strAddress, const ProbeSettings& settings, std::ostream& out)
{
    const ProbeAddress address(strAddress);
    // What a writer would refuse gets no request from the probe either.
    const std::string problem = AddressProblem(strAddress);
    if (!problem.empty()) {
        ReportNoRequest(strAddress, address.Scrubbed(problem), address.BracketHint(), out);
        return 1;
    }
    const std::vector<tag_NetLogItem> batch =
        settings.largest ? LargestBatch()
                         : OneRecordBatch("netlog-probe test record from " + ThisHost());
    // A new stream numbered from 1, so a collector counts each run by itself.
    tag_http_Request request = UploadRequest(strAddress, UploadBody(batch), UploadStream::New(), 1,
                                             batch.size(), settings.tls);
    request.strClientKeyPassphrase = settings.tls.strClientKeyPassphrase;
    AddExtraHeaders(request, settings.headers);
    ReportRequest(request.strUrl, batch.size(), request.strBody.size(), out);
    ReportSettings(settings.tls, settings.headers, out);

    ProbeOutcome outcome;
    outcome.bodyBytes = request.strBody.size();
    // TLS made ready on this thread before the post, as the logger does.
    std::string tlsProblem;
    (void)Tamsu_HttpClient::PrepareHttps(tlsProblem);
    outcome.ownCa = !settings.tls.strCAFile.empty() || !settings.tls.strCAPath.empty();
    Tamsu_HttpClient client;
    // Started after the TLS preparation, which is therefore not in the time. A steady clock
    // ignores changes to the system's time.
    const auto start = std::chrono::steady_clock::now();
    outcome.result = client.DoHttp(request, outcome.response);
    outcome.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
    return ReportOutcome(outcome, address, out);
}
