// SPDX-License-Identifier: MIT
// The address as netlog-probe shows it: a password in it is never printed,
// and a mistyped IPv6 address gets a hint.
#pragma once

#include <string>

class ProbeAddress {
public:
    explicit ProbeAddress(std::string address);

    // A URL or address with the password of its "user:password@" as "***".
    static std::string WithoutPassword(const std::string& url);

    // Any other text (an error, a header) with every occurrence of this
    // address's password as "***".
    std::string Scrubbed(const std::string& text) const;

    // How to write an IPv6 address that lacks its brackets ("http://::1:8080"
    // gives "http://[::1]:8080", "::1" gives "[::1]"), without its password;
    // empty when the host part is not an IPv6 address, with or without a
    // port after it.
    std::string BracketHint() const;

private:
    std::string m_address;
    std::string m_password;  // empty: none
};
