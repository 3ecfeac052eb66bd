// SPDX-License-Identifier: MIT
// Where a text is cut for the servers: after 4094 bytes, never inside a
// well-formed UTF-8 character, and bytes that are no UTF-8 where they stand.
#include "TextCut.h"

#include "support/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the table. kept counts bytes, not characters: "abc" keeps 3, and a lone U+00E9 would
// keep 2.
struct CutCase {
    const char* name;
    std::string text;
    std::size_t kept;
};

// Appends whole pieces until at least that many bytes are there, so a piece is never split but the
// result can run over: a three-byte piece asked for 4 bytes gives 6. The piece must not be empty,
// or the loop would not end.
std::string Repeat(const std::string& piece, std::size_t bytes)
{
    std::string text;
    while (text.size() < bytes) {
        text += piece;
    }
    return text;
}

const std::string kTwo = "\xC3\xA9";             // U+00E9
const std::string kThree = "\xE2\x82\xAC";       // U+20AC
const std::string kFour = "\xF0\x9F\x98\x80";    // U+1F600
const std::string kSurrogate = "\xED\xA0\x80";   // U+D800, not UTF-8
const std::string kOverlong = "\xE0\x80\x80";    // NUL in three bytes, not UTF-8
const std::string kBeyond = "\xF4\x90\x80\x80";  // U+110000, not UTF-8

class Cut : public ::testing::TestWithParam<CutCase> {};

TEST_P(Cut, KeepsWhatTheTableSays)
{
    const CutCase& c = GetParam();
    EXPECT_EQ(CutForServers(c.text.data(), c.text.size()), c.kept);
    // Both forms can take the same text because no row holds a NUL byte; one would end this form
    // early.
    EXPECT_EQ(CutForServers(c.text.c_str()), c.kept);  // the terminated form agrees
    const std::string kept = c.text.substr(0, c.kept);
    // Ill-formed text has no strict prefix to promise, so the kept part is held to strictness just
    // where the whole text was strict.
    if (IsStrictUtf8(c.text)) {
        EXPECT_TRUE(IsStrictUtf8(kept));
    }
}

// The rows sit around the limit: 4091 + 3 bytes end exactly at 4094 and stay, while 4092 + 3 reach
// 4095, so the cut falls back to 4092. In the runs, 4094 bytes are 2047 twos, but 1364 threes and
// 1023 fours both stop at 4092.
INSTANTIATE_TEST_SUITE_P(
    Texts, Cut,
    ::testing::Values(
        CutCase{"Empty", "", 0}, CutCase{"Short", "abc", 3},
        CutCase{"AsciiAtTheCut", std::string(4094, 'a'), 4094},
        CutCase{"AsciiBeyond", std::string(4095, 'a'), 4094},
        CutCase{"TwoBytesAcross", std::string(4093, 'a') + kTwo, 4093},
        CutCase{"TwoBytesEndingAtTheCut", std::string(4092, 'a') + kTwo + "b", 4094},
        CutCase{"ThreeBytesOneIn", std::string(4093, 'a') + kThree, 4093},
        CutCase{"ThreeBytesTwoIn", std::string(4092, 'a') + kThree, 4092},
        CutCase{"ThreeBytesEndingAtTheCut", std::string(4091, 'a') + kThree + "b", 4094},
        CutCase{"FourBytesOneIn", std::string(4093, 'a') + kFour, 4093},
        CutCase{"FourBytesTwoIn", std::string(4092, 'a') + kFour, 4092},
        CutCase{"FourBytesThreeIn", std::string(4091, 'a') + kFour, 4091},
        CutCase{"FourBytesFitting", std::string(4090, 'a') + kFour, 4094},
        CutCase{"RunOfTwoByteCharacters", Repeat(kTwo, 6000), 4094},
        CutCase{"RunOfThreeByteCharacters", Repeat(kThree, 6000), 4092},
        CutCase{"RunOfFourByteCharacters", Repeat(kFour, 6000), 4092},
        // Not UTF-8: cut where the bytes stand, as written.
        CutCase{"LoneContinuationBytes", std::string(4093, 'a') + "\x80\x80\x80", 4094},
        CutCase{"ContinuationOnly", std::string(5000, '\x80'), 4094},
        CutCase{"LeadWithoutItsBytes", std::string(4093, 'a') + "\xE2\x82" + "b", 4094},
        CutCase{"Surrogate", std::string(4093, 'a') + kSurrogate, 4094},
        CutCase{"Overlong", std::string(4093, 'a') + kOverlong, 4094},
        CutCase{"BeyondTheLastCodePoint", std::string(4092, 'a') + kBeyond, 4094},
        CutCase{"Latin1", std::string(4093, 'a') + "\xE9\xE9", 4094}),
    [](const ::testing::TestParamInfo<CutCase>& testCase) {
        return std::string(testCase.param.name);
    });

}  // namespace
