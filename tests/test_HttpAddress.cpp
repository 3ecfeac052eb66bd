// SPDX-License-Identifier: MIT
// The one parser of addresses: the parts it gives the client (those the wire
// carries, as the client sent them over libcurl before), the problems it
// names with the offset of the byte at fault, and the names no host can
// have, which are refused before any look-up. This program's own
// getaddrinfo() counts every call: no name of these tables may reach a
// resolver, neither from the parser nor from a registered server.
#include "HttpAddress.h"
#include "Tamsu_NetLog.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex g_lookupsMutex;
std::vector<std::string> g_lookups;

std::vector<std::string> Lookups()
{
    std::lock_guard<std::mutex> lock(g_lookupsMutex);
    return g_lookups;
}

}  // namespace

// Exported (the program is linked with its symbols exported), so the HTTP
// client's resolver calls this one instead of the C library's.
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char*,
                                                                  const addrinfo*, addrinfo**)
{
    std::lock_guard<std::mutex> lock(g_lookupsMutex);
    g_lookups.emplace_back(node == nullptr ? "(null)" : node);
    return EAI_FAIL;
}

namespace {

const char* const kNothingSent = "; nothing is sent for it";

struct Parsed {
    const char* url;
    bool tls;
    const char* host;
    bool ip;
    uint16_t port;
    const char* hostHeader;
    const char* path;
    bool credentials;
    const char* user;
    const char* password;
};

// The Host headers are those libcurl sent for these addresses (default port
// left out, the port in decimal, IPv6 in its shortest form without a zone),
// and the Basic credentials those it encoded.
const Parsed kParsed[] = {
    {"http://127.0.0.1:8080", false, "127.0.0.1", true, 8080, "127.0.0.1:8080", "/", false, "", ""},
    {"https://127.0.0.1:8443/tenant-a", true, "127.0.0.1", true, 8443, "127.0.0.1:8443",
     "/tenant-a", false, "", ""},
    {"HtTpS://localhost", true, "localhost", false, 443, "localhost", "/", false, "", ""},
    {"http://localhost/", false, "localhost", false, 80, "localhost", "/", false, "", ""},
    {"HTTP://LocalHost:18185", false, "LocalHost", false, 18185, "LocalHost:18185", "/", false, "",
     ""},
    {"127.0.0.1:8080", false, "127.0.0.1", true, 8080, "127.0.0.1:8080", "/", false, "", ""},
    {"localhost:8080/x", false, "localhost", false, 8080, "localhost:8080", "/x", false, "", ""},
    {"http:8080", false, "http", false, 8080, "http:8080", "/", false, "", ""},
    {"http://[::1]:8080/x", false, "::1", true, 8080, "[::1]:8080", "/x", false, "", ""},
    {"http://[0:0::1]:18191/z", false, "0:0::1", true, 18191, "[::1]:18191", "/z", false, "", ""},
    {"http://[fe80::1%25lo]:80/", false, "fe80::1%lo", true, 80, "[fe80::1]", "/", false, "", ""},
    {"https://[::1%lo]/", true, "::1%lo", true, 443, "[::1]", "/", false, "", ""},
    {"http://user:pass@127.0.0.1:8080/", false, "127.0.0.1", true, 8080, "127.0.0.1:8080", "/",
     true, "user", "pass"},
    {"http://u:p:q@127.0.0.1/", false, "127.0.0.1", true, 80, "127.0.0.1", "/", true, "u", "p:q"},
    {"http://u%41:p%3Aq%40@127.0.0.1:18183/%7e/..//x", false, "127.0.0.1", true, 18183,
     "127.0.0.1:18183", "/%7e/..//x", true, "uA", "p:q@"},
    {"http://u%zz:p%2@127.0.0.1/", false, "127.0.0.1", true, 80, "127.0.0.1", "/", true, "u%zz",
     "p%2"},
    {"http://u@127.0.0.1/", false, "127.0.0.1", true, 80, "127.0.0.1", "/", true, "u", ""},
    {"http://@127.0.0.1/a", false, "127.0.0.1", true, 80, "127.0.0.1", "/a", true, "", ""},
    {"http://:p@[::1]:81", false, "::1", true, 81, "[::1]:81", "/", true, "", "p"},
    {"http://127.0.0.1:/", false, "127.0.0.1", true, 80, "127.0.0.1", "/", false, "", ""},
    {"http://127.0.0.1:00080/", false, "127.0.0.1", true, 80, "127.0.0.1", "/", false, "", ""},
    {"http://127.0.0.1:018186", false, "127.0.0.1", true, 18186, "127.0.0.1:18186", "/", false, "",
     ""},
    {"http://127.0.0.1:443/a", false, "127.0.0.1", true, 443, "127.0.0.1:443", "/a", false, "", ""},
    {"https://127.0.0.1:80/a", true, "127.0.0.1", true, 80, "127.0.0.1:80", "/a", false, "", ""},
    {"http://127.0.0.1:65535", false, "127.0.0.1", true, 65535, "127.0.0.1:65535", "/", false, "",
     ""},
    {"http://xn--bcher-kva.example/tenant", false, "xn--bcher-kva.example", false, 80,
     "xn--bcher-kva.example", "/tenant", false, "", ""},
    {"http://127.0.0.1/a\\b/\xc3\xa9/%zz/{}|^`<>\"", false, "127.0.0.1", true, 80, "127.0.0.1",
     "/a\\b/\xc3\xa9/%zz/{}|^`<>\"", false, "", ""},
    {"http://127.0.0.1//api/unloadlog", false, "127.0.0.1", true, 80, "127.0.0.1",
     "//api/unloadlog", false, "", ""},
};

TEST(HttpAddress, GivesEveryPartAsTheWireCarriesIt)
{
    for (const Parsed& c : kParsed) {
        HttpAddress a;
        EXPECT_EQ(ParseHttpAddress(c.url, a), "") << c.url;
        EXPECT_EQ(a.bTls, c.tls) << c.url;
        EXPECT_EQ(a.strHost, c.host) << c.url;
        EXPECT_EQ(a.bHostIsIp, c.ip) << c.url;
        EXPECT_EQ(a.nPort, c.port) << c.url;
        EXPECT_EQ(a.strHostHeader, c.hostHeader) << c.url;
        EXPECT_EQ(a.strPath, c.path) << c.url;
        EXPECT_EQ(a.bCredentials, c.credentials) << c.url;
        EXPECT_EQ(a.strUser, c.user) << c.url;
        EXPECT_EQ(a.strPassword, c.password) << c.url;
        EXPECT_EQ(AddressProblem(c.url), "") << c.url;
    }
    EXPECT_TRUE(Lookups().empty());
}

struct Refused {
    std::string address;
    std::string problem;  // without "; nothing is sent for it"
};

// The texts the status and netlog-probe show, each with the offset of the
// byte at fault.
const std::vector<Refused> kRefused = {
    {"", "the address is empty"},
    {"http://127.0.0.1:65536", "port 65536 at offset 17 is out of range (1 to 65535)"},
    {"http://127.0.0.1:99999", "port 99999 at offset 17 is out of range (1 to 65535)"},
    {"http://127.0.0.1:0", "port 0 at offset 17 is out of range (1 to 65535)"},
    {"http://127.0.0.1:8a/", "the port 8a at offset 17 is not a number"},
    {"http://127.0.0.1:+8/", "the port +8 at offset 17 is not a number"},
    {"http://127.0.0.1:80:81/",
     "the host and port hold a second ':' at offset 19 (an IPv6 address goes in brackets, as in "
     "http://[::1]:8080)"},
    {"http://::1:8080/", "the address names no host before the ':' at offset 7"},
    {"http://127.0.0.1:8080 ", "the address holds a space at offset 21"},
    {" http://127.0.0.1", "the address holds a space at offset 0"},
    {"http://a b/", "the address holds a space at offset 8"},
    {"http://127.0.0.1/a b", "the address holds a space at offset 18"},
    {"http://us er@127.0.0.1/", "the address holds a space at offset 9"},
    {"http://127.0.0.1/\t", "the address holds a control byte 0x09 at offset 17"},
    {"http://127.0.0.1/\x7f", "the address holds a control byte 0x7f at offset 17"},
    {std::string("http://127.0.0.1/\0", 18), "the address holds a control byte 0x00 at offset 17"},
    {"http://127.0.0.1/a?b",
     "the address holds a '?' at offset 18, which would move the upload path after it"},
    {"http://127.0.0.1/a#b",
     "the address holds a '#' at offset 18, which would cut off the upload path after it"},
    {"http://a@b@127.0.0.1/", "the address holds a second '@' at offset 10"},
    {"http://u%00@127.0.0.1/",
     "the address's user or password holds an escaped NUL (%00) at offset 8"},
    {"http://u:%00@127.0.0.1/",
     "the address's user or password holds an escaped NUL (%00) at offset 9"},
    {"http://[::1/", "the IPv6 address opened by '[' has no ']' at offset 7"},
    {"http://[zz]:80/", "the host [zz] is not an IPv6 address at offset 7"},
    {"http://[::1]x:80/",
     "the IPv6 address is followed by a 'x' instead of ':' and a port at offset 12"},
    {"ftp://127.0.0.1/", "the scheme ftp is not http or https"},
    {"ht-tp://127.0.0.1/", "the scheme ht-tp is not http or https"},
    {"//127.0.0.1/", "the address names no host"},
    {"http:///x", "the address names no host"},
    {"https:///127.0.0.1", "the address names no host"},
    {"http://u@:80/", "the address names no host before the ':' at offset 9"},
    {"127.0.0.1:", "the port after ':' is empty at offset 9"},
    {"http:/x",
     "the address names no host: its scheme is not followed by \"//\" and a host, so the upload "
     "path would name one"},
    {"http:\\\\127.0.0.1/",
     "the address names no host: its scheme is not followed by \"//\" and a host, so the upload "
     "path would name one"},
    {"http://h\xc3\xa9/", "the host holds the byte 0xc3 at offset 8"},
};

TEST(HttpAddress, RefusesInItsOwnWordsWithTheOffset)
{
    for (const Refused& c : kRefused) {
        HttpAddress a;
        a.strHost = "left over";
        EXPECT_EQ(ParseHttpAddress(c.address, a), c.problem + kNothingSent) << c.address;
        EXPECT_EQ(a.strHost, "") << c.address;
        EXPECT_EQ(AddressProblem(c.address), c.problem + kNothingSent) << c.address;
    }
    EXPECT_TRUE(Lookups().empty());
}

// Between two letters of a name, only '-' and '.' may stand; every other
// byte is named at its offset. ('/', '?', '#', '@', ':', '[' and ']' end or
// split the host and are the tables' cases.)
TEST(HttpAddress, AHostHoldsLettersDigitsHyphensAndDotsOnly)
{
    for (int byte = 0x21; byte < 0x7F; ++byte) {
        if (std::string("/?#@:[]").find(static_cast<char>(byte)) != std::string::npos) {
            continue;
        }
        const std::string address = std::string("http://a") + static_cast<char>(byte) + "b:1/";
        const std::string problem = AddressProblem(address);
        if (std::isalnum(byte) != 0 || byte == '-' || byte == '.') {
            EXPECT_EQ(problem, "") << address;
        } else {
            EXPECT_EQ(problem, std::string("the host holds a '") + static_cast<char>(byte) +
                                   "' at offset 8" + kNothingSent)
                << address;
        }
    }
}

struct Name {
    std::string name;
    std::string reason;  // empty: a name a host can have
    std::size_t offset;  // in the name
};

const std::string k63(63, 'a');

const std::vector<Name> kNames = {
    {"localhost", "", 0},
    {"a", "", 0},
    {"EXAMPLE.com", "", 0},
    {"a-b.example", "", 0},
    {"a--b.example", "", 0},
    {"xn--bcher-kva.example", "", 0},
    {"1a.example", "", 0},
    {"example.123a", "", 0},
    {"0.0.0.0", "", 0},
    {"255.255.255.255", "", 0},
    {k63 + ".example", "", 0},
    {k63 + "." + k63 + "." + k63 + "." + std::string(61, 'b'), "", 0},  // 253 bytes
    {"-bad-", "the host's label starts with '-'", 0},
    {"bad-", "the host's label ends with '-'", 3},
    {"a.-b.example", "the host's label starts with '-'", 2},
    {"a.b-.example", "the host's label ends with '-'", 3},
    {"a..b", "the host has an empty label", 2},
    {".a", "the host has an empty label", 0},
    {"a.", "the host has an empty label", 1},
    {"a" + k63 + ".example", "the host's label is longer than 63 bytes", 0},
    {"x." + k63 + "a", "the host's label is longer than 63 bytes", 2},
    {k63 + "." + k63 + "." + k63 + "." + std::string(62, 'b'),
     "the host name is longer than 253 bytes", 0},
    {"1.2.3.4.5", "is neither a name (its last label is all digits)", 0},
    {"999.1.1.1", "is neither a name (its last label is all digits)", 0},
    {"1.2.3", "is neither a name (its last label is all digits)", 0},
    {"127.1", "is neither a name (its last label is all digits)", 0},
    {"2130706433", "is neither a name (its last label is all digits)", 0},
    {"010.0.0.1", "is neither a name (its last label is all digits)", 0},
    {"0x7f.0.0.1", "is neither a name (its last label is all digits)", 0},
    {"logs.example.42", "is neither a name (its last label is all digits)", 0},
    {"a_b.example", "the host holds a '_'", 1},
    {"a~b", "the host holds a '~'", 1},
    {"a|b", "the host holds a '|'", 1},
    {"a%41b", "the host holds a '%'", 1},
    {"b\xc3\xbc"
     "cher.example",
     "the host holds the byte 0xc3", 1},
};

std::string Url(const Name& c) { return "http://" + c.name + ":1/"; }

// None of these names reaches a resolver: AddressProblem looks nothing up,
// and a registered server whose name no host can have says why in its
// status and never posts.
TEST(HttpAddress, NamesNoHostCanHaveAreRefusedBeforeAnyLookUp)
{
    // The client would call this program's getaddrinfo, not the C library's.
    ASSERT_EQ(::dlsym(RTLD_DEFAULT, "getaddrinfo"), reinterpret_cast<void*>(&getaddrinfo));
    const std::size_t kPrefix = std::string("http://").size();
    std::vector<std::string> refused;
    for (const Name& c : kNames) {
        const std::string problem = AddressProblem(Url(c));
        if (c.reason.empty()) {
            EXPECT_EQ(problem, "") << c.name;
            continue;
        }
        refused.push_back(Url(c));
        EXPECT_NE(problem.find(c.reason), std::string::npos) << c.name << ": " << problem;
        EXPECT_NE(problem.find("at offset " + std::to_string(kPrefix + c.offset)),
                  std::string::npos)
            << c.name << ": " << problem;
    }
    {
        Tamsu_NetLog log;
        for (const std::string& url : refused) {
            log.AddHTTPServerAddress(url, ZLOG_LEVEL_DEBUG);
        }
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "for nobody");
        EXPECT_FALSE(log.Flush(10000));
        for (const std::string& url : refused) {
            tag_NetLogServerStatus status;
            ASSERT_TRUE(log.GetHTTPServerStatus(url, status)) << url;
            EXPECT_EQ(status.strLastError, AddressProblem(url)) << url;
            EXPECT_EQ(status.dwRecordsFailed, 1u) << url;
            log.RemoveHTTPServerAddress(url);
        }
    }
    EXPECT_EQ(Lookups(), std::vector<std::string>{});
}

}  // namespace
