// SPDX-License-Identifier: MIT
#include "ProbeAddress.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool Empty() const { return begin >= end; }
};

// The authority ("user:password@host:port"). An address without a scheme is
// taken as http, so then it begins at the start.
Span AuthorityOf(const std::string& address)
{
    const std::size_t scheme = address.find("://");
    Span authority;
    authority.begin = scheme == std::string::npos ? 0 : scheme + 3;
    authority.end = std::min(address.find('/', authority.begin), address.size());
    return authority;
}

// Everything after the first ':' of the user part up to the last '@' of the
// authority: the password, whichever '@' a parser splits at.
Span PasswordOf(const std::string& address)
{
    const Span authority = AuthorityOf(address);
    const std::size_t at = address.rfind('@', authority.end == 0 ? 0 : authority.end - 1);
    const std::size_t colon = address.find(':', authority.begin);
    if (at == std::string::npos || at < authority.begin || colon == std::string::npos ||
        colon > at) {
        return Span{};
    }
    return Span{colon + 1, at};
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with)
{
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

bool IsPort(const std::string& text)
{
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// A zone ("fe80::1%eth0") is not part of the address itself.
bool IsIpv6(const std::string& text)
{
    const std::string address = text.substr(0, text.find('%'));
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

ProbeAddress::ProbeAddress(std::string address) : m_address(std::move(address))
{
    const Span password = PasswordOf(m_address);
    m_password = m_address.substr(password.begin, password.end - password.begin);
}

std::string ProbeAddress::WithoutPassword(const std::string& url)
{
    const Span password = PasswordOf(url);
    if (password.Empty()) {
        return url;
    }
    std::string shown = url;
    shown.replace(password.begin, password.end - password.begin, "***");
    return shown;
}

std::string ProbeAddress::Scrubbed(const std::string& text) const
{
    std::string scrubbed = text;
    if (!m_password.empty()) {
        ReplaceAll(scrubbed, m_password, "***");
    }
    return scrubbed;
}

std::string ProbeAddress::BracketHint() const
{
    const Span authority = AuthorityOf(m_address);
    const std::size_t at = m_address.rfind('@', authority.end == 0 ? 0 : authority.end - 1);
    const std::size_t hostBegin =
        at == std::string::npos || at < authority.begin ? authority.begin : at + 1;
    const std::string host = m_address.substr(hostBegin, authority.end - hostBegin);
    if (host.empty() || host[0] == '[' || std::count(host.begin(), host.end(), ':') < 2) {
        return std::string();
    }
    // The last group is taken for the port when it looks like one and what
    // stays before it is an IPv6 address; else the whole host must be one
    // ("::1" is, and ":" is not: it gets no "[:]:1").
    const std::size_t lastColon = host.rfind(':');
    const std::string last = host.substr(lastColon + 1);
    std::string bracketed;
    if (IsPort(last) && IsIpv6(host.substr(0, lastColon))) {
        bracketed = "[" + host.substr(0, lastColon) + "]:" + last;
    } else if (IsIpv6(host)) {
        bracketed = "[" + host + "]";
    } else {
        return std::string();
    }
    std::string suggested = m_address;
    suggested.replace(hostBegin, host.size(), bracketed);
    return WithoutPassword(suggested);
}
