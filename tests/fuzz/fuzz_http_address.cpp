// SPDX-License-Identifier: MIT
// Fuzz target for the address parser: any bytes as an address. The parser
// must agree with AddressProblem; a refusal must say "nothing is sent",
// name an offset inside the address and leave no part behind; an address it
// takes must give parts that a request can be made of: a host of the
// allowed bytes (a name within the name system's bounds), a port, a Host
// header that begins with the host, and the address's own tail as the path.
#include "HttpAddress.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void Fault(const std::string& what, const std::string& url)
{
    std::fprintf(stderr, "address parser fault: %s\naddress (%zu bytes):", what.c_str(),
                 url.size());
    for (const char c : url) {
        std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
    }
    std::fprintf(stderr, "\n");
    std::abort();
}

bool IsNameByte(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

void CheckRefusal(const std::string& url, const std::string& problem, const HttpAddress& address)
{
    const std::string suffix = "; nothing is sent for it";
    if (problem.size() < suffix.size() ||
        problem.compare(problem.size() - suffix.size(), suffix.size(), suffix) != 0) {
        Fault("a refusal without \"" + suffix + "\": " + problem, url);
    }
    const std::size_t offset = problem.find(" at offset ");
    if (offset != std::string::npos) {
        const unsigned long at = std::strtoul(problem.c_str() + offset + 11, nullptr, 10);
        if (at >= url.size()) {
            Fault("an offset past the address: " + problem, url);
        }
    }
    if (!address.strHost.empty() || !address.strUser.empty() || !address.strPassword.empty() ||
        !address.strPath.empty() || address.nPort != 0 || address.bCredentials) {
        Fault("a refusal left parts behind: " + problem, url);
    }
}

void CheckParts(const std::string& url, const HttpAddress& address)
{
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7F || byte == '?' || byte == '#') {
            Fault("taken with a byte a request line cannot carry", url);
        }
    }
    if (address.strHost.empty() || address.nPort == 0) {
        Fault("taken without a host or a port", url);
    }
    if (address.strPath.empty() || address.strPath[0] != '/') {
        Fault("a path that does not start with '/': " + address.strPath, url);
    }
    if (address.strPath != "/" && (url.size() < address.strPath.size() ||
                                   url.compare(url.size() - address.strPath.size(),
                                               address.strPath.size(), address.strPath) != 0)) {
        Fault("a path that is not the address's tail: " + address.strPath, url);
    }
    const bool ipv6 = address.strHostHeader.compare(0, 1, "[") == 0;
    if (!ipv6) {
        if (address.strHostHeader.compare(0, address.strHost.size(), address.strHost) != 0) {
            Fault("a Host header that does not begin with the host: " + address.strHostHeader, url);
        }
        if (address.strHost.size() > 253) {
            Fault("a name longer than 253 bytes", url);
        }
        for (const char c : address.strHost) {
            if (!IsNameByte(static_cast<unsigned char>(c))) {
                Fault("a host byte outside letters, digits, '-' and '.'", url);
            }
        }
        if (address.strHost.front() == '.' || address.strHost.back() == '.' ||
            address.strHost.front() == '-' || address.strHost.back() == '-' ||
            address.strHost.find("..") != std::string::npos) {
            Fault("a name with an empty label or a '-' at its edge: " + address.strHost, url);
        }
    } else if (!address.bHostIsIp) {
        Fault("a bracketed host that is no IP address", url);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string url(reinterpret_cast<const char*>(data), size);
    HttpAddress address;
    const std::string problem = ParseHttpAddress(url, address);
    if (problem != AddressProblem(url)) {
        Fault("AddressProblem says otherwise: " + AddressProblem(url), url);
    }
    if (problem.empty()) {
        CheckParts(url, address);
    } else {
        CheckRefusal(url, problem, address);
    }
    return 0;
}
