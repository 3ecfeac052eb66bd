// SPDX-License-Identifier: MIT
// The check of the headers a host adds to a server's posts, which
// SetHTTPServerHeaders and netlog-probe share: what is refused and why,
// that a reason never shows a value, and how a command line's header is
// split.
#include "ExtraHeaders.h"
#include "NetLogLimits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// It carries no user:password@, so the rule against a second Authorization stays out of play; the
// two rows that test that rule give an address of their own.
const std::string kAddress = "http://127.0.0.1:8080/t";
// Every value below holds it, so that a reason showing a value is caught.
const std::string kSecret = "s3cr3t";

// One row of the table: the set handed to ExtraHeadersProblem and a piece of the reason it must
// give. The why field is matched as a substring, so a row can pin the whole reason or just its
// telling part; it must not be empty, since an empty string is found in any reason.
struct Refused {
    const char* name;
    std::string address;
    ExtraHeaderList headers;
    std::string why;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of Refused. Without it the struct would be shown as raw bytes.
void PrintTo(const Refused& refused, std::ostream* out) { *out << refused.name; }

// Holds no state; it ties the TEST_P body to the rows of INSTANTIATE_TEST_SUITE_P, and both must
// name this class.
class RefusedSet : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedSet, SaysWhyWithoutTheValue)
{
    const Refused& refused = GetParam();
    const std::string why = ExtraHeadersProblem(refused.address, refused.headers);
    // An accepted set gives an empty reason, in which no expected text is found, so a header
    // wrongly let through fails here.
    EXPECT_NE(why.find(refused.why), std::string::npos) << why;
    // Searches the whole reason, not just the part the row expects, so a value leaking before or
    // after that part is caught too.
    EXPECT_EQ(why.find(kSecret), std::string::npos) << why;
}

// One byte too long beside the five-byte name X-Big: with a limit of 8188 this is 8184 bytes, and
// 5 + 8184 = 8189.
const std::string kLongValue(kExtraHeaderBytesMax - 5 + 1, 'v');

// Offsets count from zero within the name or value: kSecret fills bytes 0 to 5, so what follows it
// is at offset 6. The name with a NUL is built with an explicit length of 5, as a plain literal
// would end at the NUL. TooMany repeats one name 33 times, so it also requires that the count is
// reported rather than the repeated name.
INSTANTIATE_TEST_SUITE_P(
    Headers, RefusedSet,
    ::testing::Values(
        // Injection: a line break in a value or a whole header in a name.
        Refused{"LineBreakInAValue",
                kAddress,
                {{"X-A", kSecret + "\r\nX-B: c"}},
                "header 1 (X-A): its value holds a control byte 0x0d at offset 6"},
        Refused{"LineFeedAlone",
                kAddress,
                {{"X-A", kSecret + "\nX-B: c"}},
                "a control byte 0x0a at offset 6"},
        Refused{"NulInAValue",
                kAddress,
                {{"X-A", kSecret + std::string(1, '\0') + "x"}},
                "a control byte 0x00 at offset 6"},
        Refused{
            "OtherControlByte", kAddress, {{"X-A", kSecret + "\x1b[1m"}}, "a control byte 0x1b"},
        Refused{"Delete", kAddress, {{"X-A", kSecret + "\x7f"}}, "a control byte 0x7f"},
        Refused{"WholeHeaderAsAName",
                kAddress,
                {{"Authorization: Bearer " + kSecret, "x"}},
                "header 1: its name holds a ':' at offset 13, which no header name may hold"},
        Refused{"SpaceInAName", kAddress, {{"X A", kSecret}}, "its name holds a space at offset 1"},
        Refused{"NulInAName",
                kAddress,
                {{std::string("X-A\0B", 5), kSecret}},
                "its name holds a control byte 0x00 at offset 3"},
        Refused{"NonAsciiName", kAddress, {{"X-\xc3\xa9", kSecret}}, "the byte 0xc3 at offset 2"},
        Refused{"EmptyName", kAddress, {{"", kSecret}}, "header 1: its name is empty"},
        Refused{"EmptyValue", kAddress, {{"X-A", ""}}, "header 1 (X-A): its value is empty"},
        Refused{"LeadingSpace", kAddress, {{"X-A", " " + kSecret}}, "begins with a space or tab"},
        Refused{"TrailingTab", kAddress, {{"X-A", kSecret + "\t"}}, "ends with a space or tab"},
        Refused{"SameNameInAnotherCase",
                kAddress,
                {{"X-Api-Key", kSecret}, {"x-api-key", kSecret}},
                "header 2 (x-api-key): the name of header 1 again"},
        Refused{"SameNameTwice",
                kAddress,
                {{"X-A", kSecret}, {"X-B", kSecret}, {"X-A", kSecret}},
                "header 3 (X-A): the name of header 1 again"},
        // The names the library sets, or that govern the framing.
        Refused{"Host", kAddress, {{"host", kSecret}}, "header 1 (host): the library sets it"},
        Refused{"ContentType", kAddress, {{"Content-Type", kSecret}}, "the library sets it"},
        Refused{"ContentLength", kAddress, {{"CONTENT-LENGTH", kSecret}}, "the library sets it"},
        Refused{"UserAgent", kAddress, {{"User-Agent", kSecret}}, "the library sets it"},
        Refused{"Accept", kAddress, {{"Accept", kSecret}}, "the library sets it"},
        Refused{"ContentEncoding", kAddress, {{"Content-Encoding", kSecret}}, "not encoded"},
        Refused{"TransferEncoding", kAddress, {{"Transfer-Encoding", kSecret}}, "framed"},
        Refused{"Connection", kAddress, {{"connection", kSecret}}, "framed"},
        Refused{"Expect", kAddress, {{"Expect", kSecret}}, "framed"},
        Refused{"Upgrade", kAddress, {{"Upgrade", kSecret}}, "framed"},
        Refused{"NetLogPrefix",
                kAddress,
                {{"x-netlog-stream", kSecret}},
                "the X-NetLog- headers are the library's own"},
        Refused{"NetLogPrefixOfAnyName", kAddress, {{"X-NETLOG-Tenant", kSecret}}, "own"},
        Refused{"AuthorizationBesideCredentials",
                "https://user:pw@logs.example/t",
                {{"Authorization", "Bearer " + kSecret}},
                "the address's user:password@ is sent as Authorization already"},
        Refused{"AuthorizationBesideAUserAlone",
                "user@logs.example:8080",
                {{"authorization", "Bearer " + kSecret}},
                "sent as Authorization already"},
        // Limits; a good header before a bad one does not pass either.
        Refused{"TooMany", kAddress, ExtraHeaderList(kExtraHeadersMax + 1, {"X-A", kSecret}),
                "33 headers, more than the 32 a set may hold"},
        Refused{"TooLong",
                kAddress,
                {{"X-Ok", kSecret}, {"X-Big", kLongValue}},
                "header 2 (X-Big): its name and value are 8189 bytes together, more than 8188"}),
    [](const ::testing::TestParamInfo<Refused>& refused) {
        // Becomes the last part of the test's name, as in
        // Headers/RefusedSet.SaysWhyWithoutTheValue/Host. GoogleTest needs these names to be
        // unique and free of spaces and dashes.
        return std::string(refused.param.name);
    });

TEST(ExtraHeaders, TakesTokensAndFieldValues)
{
    // The accepted side of the limits: no headers at all, a tab inside a value, punctuation
    // allowed in a name, bytes from 0x80 up in a value, and a name and value of exactly 5 + 8183 =
    // 8188 bytes.
    const std::vector<ExtraHeaderList> taken{
        {},
        {{"Authorization", "Bearer eyJhbGciOi.J9.x-_"}},
        {{"X-Api-Key", "a b\tc"}, {"!#$%&'*+-.^_`|~09AZaz", "~"}},
        {{"X-Utf8", "caf\xc3\xa9"}, {"X-Obs", "\x80\xff"}},
        {{"X-Big", std::string(kExtraHeaderBytesMax - 5, 'v')}},
    };
    for (const auto& headers : taken) {
        EXPECT_EQ(ExtraHeadersProblem(kAddress, headers), "") << headers.size();
    }
    // A set filled to the limit, X-H0 to X-H31. The number keeps the names distinct, as a repeated
    // name would be refused for that instead.
    ExtraHeaderList most;
    for (std::size_t i = 0; i < kExtraHeadersMax; ++i) {
        most.emplace_back("X-H" + std::to_string(i), "v");
    }
    EXPECT_EQ(ExtraHeadersProblem(kAddress, most), "");
    // Authorization is the host's own where the address carries no
    // credentials, also when a path holds an '@'.
    EXPECT_EQ(ExtraHeadersProblem("https://logs.example/a@b", {{"Authorization", "Bearer t"}}), "");
}

TEST(ExtraHeaders, AddsThemToTheRequestAsGiven)
{
    tag_http_Request request;
    // Set beforehand to show that adding the extra headers leaves those already in the request
    // alone.
    request.vrHeader["X-NetLog-Stream"] = "s";
    AddExtraHeaders(request, {{"Authorization", "Bearer t"}, {"x-api-key", "k"}});
    // Comparing the whole map also catches an entry lost or added, and shows that x-api-key keeps
    // the case it was given in.
    EXPECT_EQ(request.vrHeader,
              (std::map<std::string, std::string>{
                  {"Authorization", "Bearer t"}, {"X-NetLog-Stream", "s"}, {"x-api-key", "k"}}));
    // The name stays readable while the whole value, the Bearer scheme included, gives way to a
    // fixed mask that doesn't tell its length.
    EXPECT_EQ(MaskedHeader({"Authorization", "Bearer t"}), "Authorization: ***");
}

TEST(ExtraHeaders, ACommandLinesHeaderIsSplitAtTheFirstColon)
{
    // For a line that can't be split, header is left empty and isn't compared.
    struct Case {
        std::string line;
        bool ok;
        ExtraHeader header;
    };
    // Splitting doesn't judge. Spaces and tabs are trimmed around the value but not from the name,
    // so "X A : b" gives the name "X A " with its last space. An empty value or a line break
    // passes through as well, and it is ExtraHeadersProblem that refuses them.
    const std::vector<Case> cases{
        {"X-Api-Key: k", true, {"X-Api-Key", "k"}},
        {"X-Api-Key:k", true, {"X-Api-Key", "k"}},
        {"X-Api-Key: \t a: b \t ", true, {"X-Api-Key", "a: b"}},
        {"X-Empty:", true, {"X-Empty", ""}},
        {"X A : b", true, {"X A ", "b"}},
        {"X-A: b\r\nX-B: c", true, {"X-A", "b\r\nX-B: c"}},
        {"Bearer abc", false, {}},
        {"", false, {}},
    };
    for (const auto& test : cases) {
        // Fresh for each case, so a result left by an earlier line can't satisfy a later one.
        ExtraHeader header;
        std::string why;
        EXPECT_EQ(ParseHeaderLine(test.line, header, why), test.ok) << test.line;
        if (test.ok) {
            EXPECT_EQ(header, test.header) << test.line;
        } else {
            // Compared in full, not as a substring: the reason must not echo the line, which may
            // be a bare credential such as "Bearer abc" given without its name.
            EXPECT_EQ(why, "a header is given as 'Name: value', and this one has no ':'");
        }
    }
}

}  // namespace
