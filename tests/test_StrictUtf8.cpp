// SPDX-License-Identifier: MIT
// The collector's strict UTF-8 check: what it takes, where it says the
// first bad sequence begins, and that it agrees with the test oracle,
// which decodes each value instead of checking byte ranges.
#include "StrictUtf8.h"

#include "support/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::size_t kWhole = std::string::npos;

struct Utf8Case {
    const char* name;
    std::string text;
    std::size_t offending;  // kWhole: well-formed throughout
};

const Utf8Case kCases[] = {
    {"Empty", "", kWhole},
    {"AsciiWithNulAndDel", std::string("a\0b\x7F", 4), kWhole},
    {"LeastOfTwoBytes", "\xC2\x80", kWhole},
    {"MostOfTwoBytes", "\xDF\xBF", kWhole},
    {"LeastOfThreeBytes", "\xE0\xA0\x80", kWhole},
    {"BelowTheSurrogates", "\xED\x9F\xBF", kWhole},
    {"AboveTheSurrogates", "\xEE\x80\x80", kWhole},
    {"MostOfThreeBytes", "\xEF\xBF\xBF", kWhole},
    {"LeastOfFourBytes", "\xF0\x90\x80\x80", kWhole},
    {"TheLastValue", "\xF4\x8F\xBF\xBF", kWhole},
    {"AMix", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!", kWhole},

    {"Latin1EAcute", "caf\xE9 au lait", 3},
    {"AContinuationByteAlone", "ab\x80", 2},
    {"OneContinuationTooMany", "\xC3\xA9\xA9", 2},
    {"OverlongNulInTwoBytes", "\xC0\x80", 0},
    {"Overlong7FInTwoBytes", "\xC1\xBF", 0},
    {"Overlong7FFInThreeBytes", "x\xE0\x9F\xBF", 1},
    {"OverlongFFFFInFourBytes", "\xF0\x8F\xBF\xBF", 0},
    {"TheFirstSurrogate", "\xED\xA0\x80", 0},
    {"TheLastSurrogate", "\xED\xBF\xBF", 0},
    {"BeyondTheLastValue", "\xF4\x90\x80\x80", 0},
    {"LeadF5", "\xF5\x80\x80\x80", 0},
    {"AFiveByteForm", "\xF8\x88\x80\x80\x80", 0},
    {"ByteFF", "ok\xFF", 2},
    {"TwoBytesCutAtTheEnd", "ab\xC3", 2},
    {"ThreeBytesCutAtTheEnd", "\xE2\x82", 0},
    {"FourBytesCutAtTheEnd", "\xC3\xA9\xF0\x9F\x98", 2},
    {"TwoBytesCutByAscii", "\xC3(", 0},
    {"ThreeBytesCutByAscii", "\xE2\x82(", 0},
    {"FourBytesCutAtTheThird", "\xF0\x9F(\x80", 0},
    {"ANewLeadInsideASequence", "\xE2\xC3\xA9", 0},
};

class StrictUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(StrictUtf8, FindsTheFirstSequenceThatIsNotWellFormed)
{
    const Utf8Case& c = GetParam();
    EXPECT_EQ(FirstNotStrictUtf8(c.text), c.offending);
    EXPECT_EQ(IsStrictUtf8(c.text), c.offending == kWhole);  // the table itself is right
}

INSTANTIATE_TEST_SUITE_P(Table, StrictUtf8, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Utf8Case>& caseInfo) {
                             return std::string(caseInfo.param.name);
                         });

TEST(StrictUtf8Report, NamesTheByteInHexAndItsOffset)
{
    EXPECT_EQ(OffendingByte("caf\xE9", 3), "byte 0xe9 at offset 3");
    EXPECT_EQ(OffendingByte("\x80", 0), "byte 0x80 at offset 0");
}

// Every lead byte with every second byte, and the bytes around each limit
// after that, against the oracle: the same verdict, and the offset given
// is where the well-formed part ends: the bytes before it decode, and no
// character of any length begins at it.
bool EndsTheWellFormedPart(const std::string& text, std::size_t offset)
{
    if (offset >= text.size() || !IsStrictUtf8(text.substr(0, offset))) {
        return false;
    }
    for (std::size_t length = 1; length <= 4 && offset + length <= text.size(); ++length) {
        if (IsStrictUtf8(text.substr(offset, length))) {
            return false;
        }
    }
    return true;
}

TEST(StrictUtf8Report, AgreesWithTheOracleOnEverySecondByteOfEveryLead)
{
    const unsigned char after[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                   0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    std::size_t disagreements = 0;
    const auto check = [&](const std::string& text) {
        const std::size_t offending = FirstNotStrictUtf8(text);
        const bool agrees =
            offending == kWhole ? IsStrictUtf8(text) : EndsTheWellFormedPart(text, offending);
        if (!agrees && ++disagreements <= 10) {
            ADD_FAILURE() << ::testing::PrintToString(text) << ": offset " << offending;
        }
    };
    for (int lead = 0; lead < 256; ++lead) {
        check(std::string(1, static_cast<char>(lead)));
        for (int second = 0; second < 256; ++second) {
            std::string text{static_cast<char>(lead), static_cast<char>(second)};
            check(text);
            for (const unsigned char third : after) {
                text.resize(2);
                text += static_cast<char>(third);
                check(text);
                for (const unsigned char fourth : after) {
                    text.resize(3);
                    text += static_cast<char>(fourth);
                    check(text);
                }
            }
        }
    }
    EXPECT_EQ(disagreements, 0u);
}

}  // namespace
