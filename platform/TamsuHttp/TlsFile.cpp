// SPDX-License-Identifier: MIT
#include "TlsFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsu_http {
namespace {

// Loads certificate and key files into strings, returning failures as text and success as an empty
// string. ReadTlsFile opens one path; ReadCaDirectory first lists a directory, then opens the
// matching entries relative to it. Both pass the open descriptor to ReadOpened, which checks and
// reads through that same descriptor, so a file swapped in at the path meanwhile changes nothing.
// Descriptor closes what was opened on whichever return is taken.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

std::string SystemReason(int error)
{
    char buffer[128] = {};
    // The GNU form: it returns the text, which need not be in buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

std::string Named(const char* what, const std::string& name)
{
    return std::string("the ") + what + " " + name;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }
    // Hands the descriptor over: the destructor then closes nothing, and the new owner must.
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Reads what fd holds, a regular file of at most kMaxTlsFileBytes.
std::string ReadOpened(const char* what, const std::string& name, int fd, std::string& bytes)
{
    struct stat found {};
    if (::fstat(fd, &found) != 0) {
        return Named(what, name) + " cannot be read: " + SystemReason(errno);
    }
    if (!S_ISREG(found.st_mode)) {
        return Named(what, name) + " is not a file";
    }
    // Tested before any room is allocated. Exactly 16777216 bytes pass, 16777217 do not.
    if (static_cast<unsigned long long>(found.st_size) > kMaxTlsFileBytes) {
        return Named(what, name) + " is larger than " +
               std::to_string(kMaxTlsFileBytes / (1024 * 1024)) + " MiB";
    }
    bytes.clear();
    // Room for the byte past the end too: growing the buffer would give back
    // one that still holds what was read (a key) without wiping it.
    bytes.reserve(std::min(static_cast<std::size_t>(found.st_size) + 4096, kMaxTlsFileBytes + 1));
    bytes.resize(static_cast<std::size_t>(found.st_size));
    std::size_t done = 0;
    // A file that grows meanwhile is read up to the bound, one byte past
    // it telling that it went beyond.
    for (;;) {
        // The buffer is full but the end is not yet seen. A 100-byte file fills 100 bytes, grows
        // to 4196 and ends with a read that returns 0. One of 16777216 bytes grows by a single
        // byte, and if that is filled the next pass refuses the file. A reported size of 0 also
        // grows first, as a read of zero bytes would look like the end.
        if (done == bytes.size()) {
            if (bytes.size() > kMaxTlsFileBytes) {
                return Named(what, name) + " is larger than " +
                       std::to_string(kMaxTlsFileBytes / (1024 * 1024)) + " MiB";
            }
            bytes.resize(std::min(bytes.size() + 4096, kMaxTlsFileBytes + 1));
        }
        const ssize_t got = ::read(fd, &bytes[done], bytes.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return Named(what, name) + " cannot be read: " + SystemReason(errno);
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    // Cuts off the unfilled tail, also when the file shrank after fstat.
    bytes.resize(done);
    return std::string();
}

}  // namespace

// bytes counts only with an empty result: a failed open or check leaves its old content, a failed
// read leaves part of the file.
std::string ReadTlsFile(const char* what, const std::string& name, std::string& bytes)
{
    const Descriptor fd(::open(name.c_str(), kOpenFlags));
    if (fd.Get() < 0) {
        return Named(what, name) + " cannot be read: " + SystemReason(errno);
    }
    return ReadOpened(what, name, fd.Get(), bytes);
}

bool IsHashedCertificateName(const std::string& entry)
{
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); };
    // The size test comes first because it guarantees that entry[8] and a digit after it exist.
    // "3513523f.0" passes with exactly 10 characters; "3513523f.r0", the form for revocation
    // lists, fails on its r, and upper-case digits fail too.
    return entry.size() >= 10 && entry[8] == '.' &&
           std::all_of(entry.begin(), entry.begin() + 8, isHex) &&
           std::all_of(entry.begin() + 9, entry.end(), isDigit);
}

std::string ReadCaDirectory(const std::string& name, std::vector<std::string>& files,
                            bool bSkipUnreadable)
{
    files.clear();
    Descriptor fd(::open(name.c_str(), kOpenFlags | O_DIRECTORY));
    if (fd.Get() < 0) {
        return Named("CA directory", name) + " cannot be read: " + SystemReason(errno);
    }
    // The number is kept because fdopendir takes the descriptor over only on success. On failure
    // it is closed by hand below; on success closer closes it with the stream, so it stays valid
    // for openat until the function returns.
    const int dirFd = fd.Get();
    DIR* directory = ::fdopendir(fd.Release());
    if (directory == nullptr) {
        const int error = errno;
        ::close(dirFd);
        return Named("CA directory", name) + " cannot be read: " + SystemReason(error);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(directory, ::closedir);
    std::vector<std::string> entries;
    for (;;) {
        // readdir returns null both at the end and on failure, and only a failure sets errno: an
        // older value would be mistaken for one.
        errno = 0;
        // This stream is ours alone: readdir's buffer is per stream.
        const dirent* entry = ::readdir(directory);  // NOLINT(concurrency-mt-unsafe)
        if (entry == nullptr) {
            if (errno != 0) {
                return Named("CA directory", name) + " cannot be read: " + SystemReason(errno);
            }
            break;
        }
        if (IsHashedCertificateName(entry->d_name)) {
            // Tested before adding, so 4096 names are accepted and one more match fails the call,
            // whatever bSkipUnreadable says.
            if (entries.size() == kMaxCaDirectoryFiles) {
                return Named("CA directory", name) + " holds more than " +
                       std::to_string(kMaxCaDirectoryFiles) + " certificate files";
            }
            entries.emplace_back(entry->d_name);
        }
    }
    // readdir promises no order. This one is by text: ".10" comes before ".2".
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) {
        const Descriptor file(::openat(dirFd, entry.c_str(), kOpenFlags));
        const std::string path = name + "/" + entry;
        std::string bytes;
        std::string problem =
            file.Get() < 0 ? Named("CA file", path) + " cannot be read: " + SystemReason(errno)
                           : ReadOpened("CA file", path, file.Get(), bytes);
        // Skipping also covers an entry that is too large or not a regular file. Without it the
        // first problem ends the call, and files keeps what was read before.
        if (!problem.empty()) {
            if (bSkipUnreadable) {
                continue;
            }
            return problem;
        }
        files.push_back(std::move(bytes));
    }
    return std::string();
}

}  // namespace tamsu_http
