// SPDX-License-Identifier: MIT
// A record's message formatted once: the whole text for the local log and
// the servers' cut, for lengths around the thread's first buffer, the cut,
// the most a thread keeps and beyond, growing and then shrinking again, and
// after a conversion that fails.
#include "FormattedMessage.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <iterator>
#include <string>
#include <vector>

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
    const std::size_t first = FormattedMessage::kFirstBytes;
    const std::size_t kept = tamsu_process::ThreadStorage::kKeptMax;
    const std::size_t growing[] = {0,    1,    first - 2, first - 1, first, first + 1, 4094,
                                   4095, 4096, kept - 2,  kept - 1,  kept,  kept + 1,  3 * kept};
    // The same lengths again after the longest, and then growing once more,
    // so that a thread's buffer is reused and regrown.
    std::vector<std::size_t> lengths;
    for (const std::size_t length : growing) {
        lengths.push_back(length);
    }
    for (std::size_t i = std::size(growing); i-- > 0;) {
        lengths.push_back(growing[i]);
    }
    for (const std::size_t length : growing) {
        lengths.push_back(length);
    }
    for (const std::size_t length : lengths) {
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
