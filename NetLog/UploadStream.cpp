// SPDX-License-Identifier: MIT
#include "UploadStream.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kStreamBytes = 16;

uint64_t Mix(uint64_t value)
{
    value += 0x9E3779B97F4A7C15ULL;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

// Random bytes without waiting: a host that starts before the system's
// entropy pool is ready still logs. Without getrandom at all, the clock,
// the process and a counter still tell the streams apart.
void FillRandom(unsigned char (&bytes)[kStreamBytes])
{
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bytes)) {
        return;
    }
    static std::atomic<uint64_t> s_count{0};
    const auto now =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count() ^
                              std::chrono::system_clock::now().time_since_epoch().count());
    const uint64_t words[2] = {Mix(now ^ static_cast<uint64_t>(::getpid())), Mix(now + ++s_count)};
    std::memcpy(bytes, words, sizeof bytes);
}

// A header value must be printable: anything else in the host name becomes
// '?', and a host without a name is "unknown".
std::string HostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "unknown";
    }
    std::string text(name);
    for (char& c : text) {
        if (c <= ' ' || c > '~') {
            c = '?';
        }
    }
    return text;
}

}  // namespace

UploadStream UploadStream::New()
{
    unsigned char bytes[kStreamBytes];
    FillRandom(bytes);
    static const char kHex[] = "0123456789abcdef";
    UploadStream stream;
    stream.strStream.reserve(2 * kStreamBytes);
    for (const unsigned char byte : bytes) {
        stream.strStream += kHex[byte >> 4];
        stream.strStream += kHex[byte & 0x0F];
    }
    stream.strHost = HostName();
    return stream;
}
