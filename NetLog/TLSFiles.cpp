// SPDX-License-Identifier: MIT
#include "TLSFiles.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Why path cannot be read as what it is meant to be, or empty when it can.
// Opened and closed at once: nothing of it is read here.
std::string Unreadable(const char* what, const std::string& path, bool directory)
{
    if (path.empty()) {
        return std::string();
    }
    const std::string prefix = std::string("the ") + what + " " + path + " cannot be read: ";
    const int fd = ::open(
        path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (directory ? O_DIRECTORY : 0));
    if (fd < 0) {
        return prefix + std::strerror(errno);
    }
    struct stat found {};
    const bool fits =
        ::fstat(fd, &found) == 0 && (directory ? S_ISDIR(found.st_mode) : S_ISREG(found.st_mode));
    ::close(fd);
    if (!fits) {
        return prefix + (directory ? "not a directory" : "not a regular file");
    }
    return std::string();
}

}  // namespace

std::string TLSFilesProblem(const tag_NetLogServerTLS& tls)
{
    if (!tls.strClientKeyFile.empty() && tls.strClientCertFile.empty()) {
        return "a client key file is given without a client certificate file";
    }
    for (const std::string& problem :
         {Unreadable("CA file", tls.strCAFile, false),
          Unreadable("CA directory", tls.strCAPath, true),
          Unreadable("client certificate file", tls.strClientCertFile, false),
          Unreadable("client key file", tls.strClientKeyFile, false)}) {
        if (!problem.empty()) {
            return problem;
        }
    }
    return std::string();
}
