// SPDX-License-Identifier: MIT
#include "TlsFiles.h"

#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string CannotBeRead(const char* what, const std::string& name, int error)
{
    char buffer[128] = {};
    // The GNU form: it returns the text, which need not be in buffer.
    const char* reason = ::strerror_r(error, buffer, sizeof buffer);
    return std::string("the ") + what + " " + name + " cannot be read: " + reason;
}

// Opened without blocking (a FIFO at that name would hold the request) and
// closed at once.
std::string FileProblem(const char* what, const std::string& name)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return CannotBeRead(what, name, errno);
    }
    struct stat found {};
    const int error = ::fstat(fd, &found) != 0 ? errno : 0;
    const bool regular = error == 0 && S_ISREG(found.st_mode);
    ::close(fd);
    if (error != 0) {
        return CannotBeRead(what, name, error);
    }
    return regular ? std::string() : std::string("the ") + what + " " + name + " is not a file";
}

std::string DirectoryProblem(const std::string& name)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) {
        return CannotBeRead("CA directory", name, errno);
    }
    ::close(fd);
    return std::string();
}

// libcurl installs OpenSSL's key-log callback, which appends every
// connection's secrets to the file that SSLKEYLOGFILE names, before it calls
// this: cleared here, so the environment cannot have them written anywhere.
CURLcode OnTlsContext(CURL*, void* context, void*)
{
    SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(context), nullptr);
    return CURLE_OK;
}

}  // namespace

std::string TlsFilesProblem(const tag_http_Request& request)
{
    // libcurl reads a file name only up to a NUL byte: another file's.
    for (const std::string* name : {&request.strCAFile, &request.strCAPath,
                                    &request.strClientCertFile, &request.strClientKeyFile}) {
        if (name->find('\0') != std::string::npos) {
            return "a TLS file name holds a NUL byte";
        }
    }
    if (!request.strClientKeyFile.empty() && request.strClientCertFile.empty()) {
        return "a client key file needs a client certificate file";
    }
    std::string problem;
    if (!request.strCAFile.empty()) {
        problem = FileProblem("CA file", request.strCAFile);
    }
    if (problem.empty() && !request.strCAPath.empty()) {
        problem = DirectoryProblem(request.strCAPath);
    }
    if (problem.empty() && !request.strClientCertFile.empty()) {
        problem = FileProblem("client certificate file", request.strClientCertFile);
    }
    if (problem.empty() && !request.strClientKeyFile.empty()) {
        problem = FileProblem("client key file", request.strClientKeyFile);
    }
    return problem;
}

void SetTlsOptions(OptionSetter& options, const tag_http_Request& request)
{
    options.Set(CURLOPT_SSL_VERIFYPEER, 1L);
    options.Set(CURLOPT_SSL_VERIFYHOST, 2L);
    options.Set(CURLOPT_SSL_CTX_FUNCTION, OnTlsContext);
    // Both defaults are the system's (CURLINFO_CAINFO, CURLINFO_CAPATH): the
    // one not given is set to no path at all. A test whose system store
    // trusts the server pins that neither applies then.
    if (!request.strCAFile.empty() || !request.strCAPath.empty()) {
        options.Set(CURLOPT_CAINFO,
                    request.strCAFile.empty() ? nullptr : request.strCAFile.c_str());
        options.Set(CURLOPT_CAPATH,
                    request.strCAPath.empty() ? nullptr : request.strCAPath.c_str());
    }
    if (!request.strClientCertFile.empty()) {
        options.Set(CURLOPT_SSLCERT, request.strClientCertFile.c_str());
        options.Set(CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!request.strClientKeyFile.empty()) {
        options.Set(CURLOPT_SSLKEY, request.strClientKeyFile.c_str());
        options.Set(CURLOPT_SSLKEYTYPE, "PEM");
    }
}

std::string TlsFilesKey(const tag_http_Request& request)
{
    std::string key;
    for (const std::string* name : {&request.strCAFile, &request.strCAPath,
                                    &request.strClientCertFile, &request.strClientKeyFile}) {
        key += *name;
        key += '\0';
    }
    return key;
}
