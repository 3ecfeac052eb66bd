// SPDX-License-Identifier: MIT
// The shipped library's dynamic symbol table holds the members of
// Tamsu_NetLog and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

// Lines read "<value> <type> <demangled name>"; names may hold spaces.
std::vector<std::string> DefinedDynamicSymbols(const std::string& library)
{
    // Only the dynamic table is listed, without the symbols the library imports, and demangled so
    // that names can be compared as C++ spells them.
    const std::string command = "nm -D --defined-only -C '" + library + "'";
    std::vector<std::string> names;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return names;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        // Skips the space, the type letter and the next space: in "0000000000001a20 T
        // Tamsu_NetLog::Instance()" the first space is at 16, so the name starts at 19. The size
        // check keeps substr from throwing on a shorter line.
        const auto afterValue = text.find(' ');
        if (afterValue != std::string::npos && afterValue + 3 <= text.size()) {
            names.push_back(text.substr(afterValue + 3));
        }
    }
    // A failing nm fails the test here, though the names read so far are still returned.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return names;
}

TEST(Exports, OnlyTheMembersOfTheOneClass)
{
    const auto symbols = DefinedDynamicSymbols(TAMSU_NETLOG_LIBRARY);
    ASSERT_FALSE(symbols.empty());
    std::set<std::string> members;
    for (const auto& symbol : symbols) {
        // Searching backwards from 0 can match only at the start, so "typeinfo for Tamsu_NetLog"
        // is reported too.
        EXPECT_EQ(symbol.rfind("Tamsu_NetLog::", 0), 0u) << "unexpected export: " << symbol;
        // Cutting at the parenthesis folds overloads and repeated constructor symbols into one
        // entry.
        members.insert(symbol.substr(0, symbol.find('(')));
    }
    const std::set<std::string> expected{"Tamsu_NetLog::Tamsu_NetLog",
                                         "Tamsu_NetLog::~Tamsu_NetLog",
                                         "Tamsu_NetLog::Instance",
                                         "Tamsu_NetLog::AddHTTPServerAddress",
                                         "Tamsu_NetLog::RemoveHTTPServerAddress",
                                         "Tamsu_NetLog::WriteLog",
                                         "Tamsu_NetLog::WriteLogWithFileName",
                                         "Tamsu_NetLog::WriteLogV",
                                         "Tamsu_NetLog::WriteLogWithFileNameV",
                                         "Tamsu_NetLog::GetHTTPServerStatus",
                                         "Tamsu_NetLog::SetHTTPServerTLS",
                                         "Tamsu_NetLog::SetHTTPServerHeaders",
                                         "Tamsu_NetLog::Flush"};
    // Equality works both ways: a member that is no longer exported fails as well.
    EXPECT_EQ(members, expected);
}

}  // namespace
