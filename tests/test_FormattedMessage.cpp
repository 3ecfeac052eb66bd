// SPDX-License-Identifier: MIT
// A record's message formatted once: the whole text for the local log and
// the servers' cut, for lengths around the stack buffer's size and beyond,
// and after a conversion that fails.
#include "FormattedMessage.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace {

struct Formatted {
    std::string whole;
    std::string forServers;
};

Formatted Format(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const FormattedMessage message(format, args);
    va_end(args);
    return {message.Whole(), std::string(message.ForServers(), message.ServerLength())};
}

TEST(FormattedMessage, TheWholeTextAndTheServersCutAtEveryLength)
{
    const std::size_t stack = FormattedMessage::kStackBytes;
    for (const std::size_t length :
         {0ul, 1ul, 4094ul, 4095ul, 4096ul, stack - 2, stack - 1, stack, stack + 1, 3 * stack}) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text.push_back(static_cast<char>('a' + i % 26));
        }
        const Formatted formatted = Format("%s", text.c_str());
        EXPECT_EQ(formatted.whole, text) << length;
        EXPECT_EQ(formatted.forServers, text.substr(0, 4094)) << length;
        // From a conversion as well as from a text.
        EXPECT_EQ(Format("%.*s", static_cast<int>(length), text.c_str()).whole, text) << length;
    }
}

TEST(FormattedMessage, AFailedConversionGivesTheLocalLogNothingAndTheServersWhatCameBefore)
{
    const Formatted formatted = Format("ab%lsc", L"\u00e9");
    EXPECT_EQ(formatted.whole, "");
    EXPECT_EQ(formatted.forServers, "ab");
}

}  // namespace
