// SPDX-License-Identifier: MIT
// What the host passes in, through the shipped library to real loopback
// servers: messages longer than the buffer, every control byte, invalid
// UTF-8, many conversions, empty and null texts, levels far outside the
// enumeration, and addresses that are no http or https URL. Each has a
// defined outcome: nothing crashes, no request leaves for another scheme,
// nothing lands in a file, and servers registered beside carry on.
#include "Tamsu_NetLog.h"

#include "support/Delivery.h"
#include "support/HostProgram.h"
#include "support/LoopbackServer.h"
#include "support/RawPeer.h"
#include "support/Utf8.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A fresh directory under /tmp, removed with what the test put there.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        // A writable array, not a pointer to a literal, because mkdtemp replaces the six X
        // characters in place.
        char path[] = "/tmp/tamsu_bad_input_XXXXXX";
        if (::mkdtemp(path) == nullptr) {
            // Throwing from the constructor means the destructor does not run, so it never sees an
            // empty m_path.
            throw std::runtime_error("no temporary directory");
        }
        m_path = path;
    }
    ~TemporaryDirectory()
    {
        // Removes in reverse order of making, because rmdir takes empty directories only: one made
        // inside another has to go first.
        for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) {
            ::rmdir(it->c_str());
        }
        ::rmdir(m_path.c_str());
    }
    // A copy would hold the same path, and the first of the two to be destroyed would take the
    // directory from under the other.
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& Path() const { return m_path; }
    std::string MakeDirectory(const std::string& name)
    {
        // mkdir makes the last part of a path only, so a nested name needs its parent made first.
        // The path is put together the same way as in List, which finds made directories by
        // comparing the strings.
        const std::string path = m_path + "/" + name;
        ::mkdir(path.c_str(), 0755);
        m_made.push_back(path);
        return path;
    }
    // Names of everything below the directory, made directories excluded.
    std::vector<std::string> Unexpected() const
    {
        std::vector<std::string> found;
        List(m_path, found);
        return found;
    }

private:
    void List(const std::string& directory, std::vector<std::string>& found) const
    {
        DIR* dir = ::opendir(directory.c_str());
        if (dir == nullptr) {
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            // Goes down only into directories the test made itself. Any other directory is
            // reported by its own path without being opened, so one created by the library counts
            // as unexpected even when empty.
            const std::string path = directory + "/" + name;
            if (std::find(m_made.begin(), m_made.end(), path) != m_made.end()) {
                List(path, found);
            } else {
                found.push_back(path);
            }
        }
        ::closedir(dir);
    }

    std::string m_path;
    std::vector<std::string> m_made;
};

// --- messages ----------------------------------------------------------------

struct MessageCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits or
    // underscores.
    const char* name;
    // The call itself is stored, not its arguments, because each case passes a variadic list of
    // its own, which a table of plain values could not hold.
    std::function<void(Tamsu_NetLog&)> write;
    // This and the next two are what the server should receive, not what was passed in: 10000
    // bytes of x go in and 4094 are expected here.
    std::string module;
    std::string func;
    std::string content;
};

// GoogleTest finds this by argument-dependent lookup and prints the name, where it would otherwise
// dump the bytes of the struct.
void PrintTo(const MessageCase& message, std::ostream* out) { *out << message.name; }

// Both ends are included. The counter is an int, so a range up to 0xFF would still end.
std::string Bytes(int from, int to)
{
    std::string bytes;
    for (int byte = from; byte <= to; ++byte) {
        bytes.push_back(static_cast<char>(byte));
    }
    return bytes;
}

// Starts at 0x01 because the texts are passed as C strings, which a NUL would end. With 0x7F added
// it holds 32 bytes, none of them a percent sign, so it can serve as a format too.
const std::string kControl = Bytes(0x01, 0x1F) + "\x7F";
// In order: a lead byte without its continuation, two continuations without a lead, NUL in two
// bytes, a surrogate, a five-byte form, a value above U+10FFFF, and two bytes that UTF-8 never
// uses. The spaces keep the groups apart.
const std::string kInvalidUtf8 =
    "caf\xC3 \x80\xBF \xC0\x80 \xED\xA0\x80 \xF8\x88\x80\x80\x80 \xF4\x90\x80\x80 \xFF\xFE";

// The host's own formats and texts, taken as they come: these calls are
// meant to be what a careless host writes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
const MessageCase kMessages[] = {
    {"LongerThanTheBuffer",
     [](Tamsu_NetLog& log) {
         // The temporary string lives until the end of the full expression, so the pointer from
         // c_str stays valid throughout the call.
         log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%s", std::string(10000, 'x').c_str());
     },
     "m", "f", std::string(4094, 'x')},
    {"FormatLongerThanTheBuffer",
     [](Tamsu_NetLog& log) {
         // Here the format itself is too long and has no conversion in it, so the limit is met by
         // literal text instead of by an argument.
         log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", std::string(6000, 'y').c_str());
     },
     "m", "f", std::string(4094, 'y')},
    {"ConversionWiderThanTheBuffer",
     [](Tamsu_NetLog& log) { log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%9000d", 7); }, "m", "f",
     std::string(4094, ' ')},
    {"CutInsideAUtf8Sequence",
     [](Tamsu_NetLog& log) {
         log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%s",
                      (std::string(4093, 'a') + "\xC3\xA9").c_str());
     },
     "m", "f", std::string(4093, 'a')},  // cut before the character, not inside it
    {"EveryControlByte",
     [](Tamsu_NetLog& log) {
         // Module, function and content all carry the control bytes, so each of the three has to
         // come through whole. Here they arrive as an argument of "%s"; the next case uses them as
         // the format.
         log.WriteLog(ZLOG_LEVEL_ERROR, kControl.c_str(), ("f" + kControl).c_str(), "%s",
                      kControl.c_str());
     },
     kControl, "f" + kControl, kControl},
    {"ControlBytesInTheFormat",
     [](Tamsu_NetLog& log) { log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", kControl.c_str()); }, "m",
     "f", kControl},
    {"InvalidUtf8",
     [](Tamsu_NetLog& log) {
         log.WriteLog(ZLOG_LEVEL_ERROR, "\xFF\xFE", "\xC0\x80", "%s", kInvalidUtf8.c_str());
     },
     "\xFF\xFE", "\xC0\x80", kInvalidUtf8},
    {"ManyConversions",
     [](Tamsu_NetLog& log) {
         // Each star takes an int of its own before the value: 6, 7 print 7 in six columns, 3, 8
         // print 8 left-justified in three, and 4, "abcdef" print "abcd". "%%" takes no argument.
         // Adding or removing a conversion means moving the arguments and the expected text in
         // step.
         log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f",
                      "%d|%i|%u|%x|%X|%o|%c|%s|%5s|%-5s|%.3s|%ld|%lld|%hhd|%hd|%zu|%.2e|%.3f|%g|%%|"
                      "%*d|%-*d|%.*s|%+d|% d|%#x|%#o|%08.3f|%s",
                      -1, 2, 3u, 255u, 255u, 8u, 'c', "str", "ab", "ab", "abcdef", -4L, 1LL << 40,
                      127, -32768, static_cast<std::size_t>(42), 12345.678, 3.14159, 0.0001, 6, 7,
                      3, 8, 4, "abcdef", 5, 5, 255u, 8u, 3.14159, "end");
     },
     "m", "f",
     "-1|2|3|ff|FF|10|c|str|   ab|ab   |abc|-4|1099511627776|127|-32768|42|1.23e+04|3.142|0.0001|"
     "%|     7|8  |abcd|+5| 5|0xff|010|0003.142|end"},
    {"ArgumentsBeyondTheConversions",
     [](Tamsu_NetLog& log) { log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%d", 1, 2, "three"); }, "m",
     "f", "1"},
    {"PercentSignsOnly",
     [](Tamsu_NetLog& log) { log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "%%%%%%"); }, "m", "f",
     "%%%"},
    {"EmptyTexts", [](Tamsu_NetLog& log) { log.WriteLog(ZLOG_LEVEL_ERROR, "", "", ""); }, "", "",
     ""},
    {"NullTexts",
     [](Tamsu_NetLog& log) {
         const char* none = nullptr;
         // The format is null as well. The record is expected to arrive with three empty texts,
         // not to be dropped.
         log.WriteLog(ZLOG_LEVEL_ERROR, none, none, none);
     },
     "", "", ""},
    {"NullTextsWithAFileName",
     [](Tamsu_NetLog& log) {
         const char* none = nullptr;
         // The file name is null too, and the record must still reach the server.
         log.WriteLogWithFileName(none, ZLOG_LEVEL_ERROR, none, none, none);
     },
     "", "", ""},
};
#pragma GCC diagnostic pop

class Message : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Message, ArrivesAsDefined)
{
    const MessageCase& message = GetParam();
    // Declared before the log, so it is destroyed after it: whatever the log still sends while it
    // is being destroyed finds the server there.
    LoopbackServer server;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    message.write(log);
    // A plain record after the odd one shows that the log still works, that the odd one became
    // exactly one record, and that their order held.
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "next");
    ASSERT_TRUE(WaitForContents(server, 2));
    std::vector<DecodedRecord> records;
    // The two records may come in one request or in two, so the batches are joined before they are
    // counted.
    for (const auto& batch : Batches(server)) {
        records.insert(records.end(), batch.begin(), batch.end());
    }
    // An ASSERT, because the lines below index both records and must not run with fewer.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, ZLOG_LEVEL_ERROR);
    // Both sides are escaped alike, so a failure prints readable text in place of raw control
    // bytes.
    EXPECT_EQ(BodyDecoder::Escape(records[0].module), BodyDecoder::Escape(message.module));
    EXPECT_EQ(BodyDecoder::Escape(records[0].func), BodyDecoder::Escape(message.func));
    EXPECT_EQ(BodyDecoder::Escape(records[0].content), BodyDecoder::Escape(message.content));
    EXPECT_EQ(records[1].content, "next");
}

INSTANTIATE_TEST_SUITE_P(BadInput, Message, ::testing::ValuesIn(kMessages),
                         [](const ::testing::TestParamInfo<MessageCase>& testCase) {
                             return std::string(testCase.param.name);
                         });

// Each of the three texts is cut after 4094 bytes for the servers, or just
// before a UTF-8 character that the cut would split; shorter ones arrive
// whole. Every body is strict UTF-8, as a strict JSON server demands.
TEST(BadInput, EveryTextIsCutAfter4094BytesOnTheWire)
{
    // kept is the number of bytes of text that should arrive; it is never more than the text
    // holds.
    struct Length {
        std::string text;
        std::size_t kept;
    };
    const std::string euro = "\xE2\x82\xAC";
    const std::string smile = "\xF0\x9F\x98\x80";
    std::vector<Length> lengths;
    // One-byte characters can be cut anywhere, so the expected length is simply the smaller of the
    // length and 4094.
    for (const std::size_t length : {0u, 1u, 4093u, 4094u, 4095u, 4096u, 100000u}) {
        lengths.push_back({std::string(length, 'x'), std::min<std::size_t>(length, 4094)});
    }
    // Characters placed around the cut: 4091 + 4 bytes reach 4095, so the whole character goes and
    // 4091 stay; 4090 + 4 end exactly at 4094, so it stays and only the x after it is lost.
    lengths.push_back({std::string(4093, 'x') + "\xC3\xA9", 4093});
    lengths.push_back({std::string(4092, 'x') + euro, 4092});
    lengths.push_back({std::string(4093, 'x') + euro, 4093});
    lengths.push_back({std::string(4091, 'x') + smile, 4091});
    lengths.push_back({std::string(4092, 'x') + smile + "x", 4092});
    lengths.push_back({std::string(4090, 'x') + smile + "x", 4094});
    std::string euros;
    for (int i = 0; i < 2000; ++i) {
        euros += euro;
    }
    // 6000 bytes in all; 1364 whole characters make 4092, and the next would end at 4095.
    lengths.push_back({euros, 4092});
    LoopbackServer server;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    std::vector<DecodedRecord> expected;
    for (const Length& length : lengths) {
        // Each text is sent three times, once in each field with short texts in the other two, so
        // a limit missing from one field cannot hide behind the others.
        for (int which = 0; which < 3; ++which) {
            const std::string& text = length.text;
            DecodedRecord record;
            record.module = which == 0 ? text : "m";
            record.func = which == 1 ? text : "f";
            record.content = which == 2 ? text : "c";
            // The record is logged with its full text first; only afterwards is it shortened into
            // the expected one. The other way round, the library would never see a long text.
            log.WriteLog(ZLOG_LEVEL_ERROR, record.module.c_str(), record.func.c_str(), "%s",
                         record.content.c_str());
            // Picks the field that was given the long text, so the two short ones are left as they
            // are.
            std::string* const cut = which == 0   ? &record.module
                                     : which == 1 ? &record.func
                                                  : &record.content;
            cut->resize(length.kept);
            expected.push_back(record);
        }
    }
    ASSERT_TRUE(WaitForContents(server, expected.size()));
    std::vector<DecodedRecord> received;
    for (const auto& request : server.Requests()) {
        // Checked on the raw body before decoding, so the whole JSON text is held to it and not
        // just the three fields.
        EXPECT_TRUE(IsStrictUtf8(request.body));
        const auto batch = RecordsOf(request.body);
        received.insert(received.end(), batch.begin(), batch.end());
    }
    ASSERT_EQ(received.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The index leads back to the case: i / 3 is the entry in lengths and i % 3 the field.
        // Record 31 is entry 10, 4091 bytes and a four-byte character, in the function name.
        const std::string which = "record " + std::to_string(i);
        EXPECT_EQ(received[i].module, expected[i].module) << which;
        EXPECT_EQ(received[i].func, expected[i].func) << which;
        EXPECT_EQ(received[i].content, expected[i].content) << which;
    }
}

TEST(BadInput, LevelsFarOutsideTheEnumerationPassUnchanged)
{
    LoopbackServer debug;
    LoopbackServer lowest;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(debug.BaseUrl(), ZLOG_LEVEL_DEBUG);
    // The lowest possible threshold lets every level through, so this server shows what was sent
    // and the other one what its threshold kept.
    log.AddHTTPServerAddress(lowest.BaseUrl(), static_cast<log_level>(INT_MIN));
    // 19 and 20 lie on either side of the debug server's threshold, and the extremes would show a
    // level that was narrowed or wrapped on its way.
    const std::vector<int> levels{INT_MIN, INT_MIN + 1, -1, 0, 19, 20, 121, 1000, INT_MAX};
    for (const int level : levels) {
        log.WriteLog(static_cast<log_level>(level), "m", "f", "%d", level);
    }
    ASSERT_TRUE(WaitForContents(lowest, levels.size()));
    ASSERT_TRUE(WaitForContents(debug, 4));
    const auto levelsOf = [](LoopbackServer& server) {
        std::vector<long long> received;
        for (const auto& batch : Batches(server)) {
            for (const auto& record : batch) {
                // The content is the level printed by the caller, so a level changed in transit no
                // longer matches the text beside it.
                EXPECT_EQ(record.content, std::to_string(record.level));
                received.push_back(record.level);
            }
        }
        return received;
    };
    // The vectors are compared whole, so the order of the records is checked along with their
    // levels.
    EXPECT_EQ(levelsOf(lowest), std::vector<long long>(levels.begin(), levels.end()));
    EXPECT_EQ(levelsOf(debug), (std::vector<long long>{20, 121, 1000, INT_MAX}));
}

TEST(BadInput, FileNamesThatCannotBeWrittenLeaveNoFileAndStillReachTheServers)
{
    TemporaryDirectory directory;
    const std::string existingDirectory = directory.MakeDirectory("a directory");
    LoopbackServer server;
    Tamsu_NetLog log;
    log.AddHTTPServerAddress(server.BaseUrl(), ZLOG_LEVEL_DEBUG);
    const std::string inMissingDirectory = directory.Path() + "/missing/file";
    // Four ways to fail: no name, an empty one, a name that is already a directory, and one whose
    // parent does not exist. The last two point into strings that have to outlive the loop.
    const char* const names[] = {nullptr, "", existingDirectory.c_str(),
                                 inMissingDirectory.c_str()};
    for (const char* name : names) {
        log.WriteLogWithFileName(name, ZLOG_LEVEL_ERROR, "m", "f", "%s", "record");
    }
    ASSERT_TRUE(WaitForContents(server, 4));
    EXPECT_EQ(Contents(server), std::vector<std::string>(4, "record"));
    // This would also report the "missing" directory if the library had created it, because it is
    // not among those the test made.
    EXPECT_TRUE(directory.Unexpected().empty());
}

// --- addresses ---------------------------------------------------------------

TEST(BadAddress, NothingLeavesForAnotherSchemeNothingIsWrittenLiveServersCarryOn)
{
    RawPeer trap(RawPeer::CloseWithoutAnswer());  // any connection to it counts
    LoopbackServer live;
    TemporaryDirectory directory;
    directory.MakeDirectory("api");  // so that file://<dir>/api/unloadlog could be made
    const std::string host = "127.0.0.1:" + std::to_string(trap.Port());
    // The address with a NUL inside is built with an explicit length of 4; without it the string
    // would end at "/a" and be an ordinary address that reaches the trap.
    const std::vector<std::string> addresses{
        "",
        "not a url",
        "ftp://" + host,
        "file://" + directory.Path(),
        "file://" + directory.Path() + "/",
        "FILE://" + directory.Path(),
        "gopher://" + host,
        "dict://" + host,
        "telnet://" + host,
        "ldap://" + host,
        "smtp://" + host,
        "mqtt://" + host,
        "//" + host,  // no scheme, and no host either
        "http://" + host + "/a b",
        " http://" + host,
        "http://" + host + " ",
        "http://" + host + "\t",
        "http://" + host + "/\r\nX-Injected: 1",
        "http://" + host + "/\x01",
        "http://" + host + "/\x7F",
        std::string("http://") + host + std::string("/a\0b", 4),
        "http://" + host + "/" + std::string(9 * 1024 * 1024, 'a'),  // beyond any URL limit
    };
    // The counterpart to the oversized address: a path of 100 KiB is long but valid, so it must be
    // accepted and may deliver to the live server.
    const std::string longButValid = live.BaseUrl() + "/" + std::string(100 * 1024, 'b');

    Tamsu_NetLog log;
    for (const auto& address : addresses) {
        // Only the first 80 bytes go into the message, since one of the addresses is 9 MiB long.
        EXPECT_NO_THROW(log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG))
            << BodyDecoder::Escape(address.substr(0, 80));
    }
    log.AddHTTPServerAddress(longButValid, ZLOG_LEVEL_DEBUG);
    log.AddHTTPServerAddress(live.BaseUrl(), ZLOG_LEVEL_DEBUG);
    for (int i = 0; i < 3; ++i) {
        log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "r%d", i);
        std::this_thread::sleep_for(150ms);  // several batches, so several attempts each
    }
    ASSERT_TRUE(WaitUntil([&] {
        std::vector<std::string> atLive;
        for (const auto& request : live.Requests()) {
            // The long address delivers the same three records to this server under a longer path.
            // Without the exact match they would be counted twice and the comparison below could
            // not hold.
            if (request.path == "/api/unloadlog") {
                for (const auto& record : RecordsOf(request.body)) {
                    atLive.push_back(record.content);
                }
            }
        }
        return atLive == std::vector<std::string>{"r0", "r1", "r2"};
    }));
    // Removal joins each writer, so every attempt it made has ended.
    for (const auto& address : addresses) {
        // This has to come before the trap is read: while a writer is running, a count of zero
        // could still change.
        log.RemoveHTTPServerAddress(address);
    }
    log.RemoveHTTPServerAddress(longButValid);
    std::string reached;
    // Collects the first line of each request at the trap, so that a failure tells which address
    // got through.
    for (const auto& request : trap.Requests()) {
        reached += BodyDecoder::Escape(request.head.substr(0, request.head.find("\r\n"))) + "\n";
    }
    EXPECT_EQ(trap.Connections(), 0u) << reached;
    EXPECT_TRUE(directory.Unexpected().empty());
    for (const auto& request : live.Requests()) {
        // 13 is the length of "api/unloadlog": its first occurrence has to be the end of the path,
        // for the plain address as for the long one.
        EXPECT_EQ(request.path.find("api/unloadlog"), request.path.size() - 13) << request.path;
    }
}

// An address whose scheme is not followed by "//" and a host gets no
// request at all: with the upload path appended as it stands, each of these
// would name a host (the trap, here) that the host never registered. The
// status says why; the scheme-less host:port form still delivers.
TEST(BadAddress, AnAddressThatNamesNoHostGetsNoRequest)
{
    RawPeer trap(RawPeer::CloseWithoutAnswer());  // any connection to it counts
    LoopbackServer live;
    const std::string hostAndPort = "127.0.0.1:" + std::to_string(trap.Port());
    // The trap's port is in each address that has room for one, so a reading that takes the wrong
    // part for the host would show up as a connection.
    const std::vector<std::string> addresses{
        "http:/" + hostAndPort,
        "HTTP:/" + hostAndPort,
        "https:/" + hostAndPort,
        "http:///" + hostAndPort,
        "https:///" + hostAndPort,
        "http://:" + std::to_string(trap.Port()),
        "http://user@:" + std::to_string(trap.Port()),
        "http:",
        "http://",
        "https:",
    };
    Tamsu_NetLog log;
    for (const auto& address : addresses) {
        log.AddHTTPServerAddress(address, ZLOG_LEVEL_DEBUG);
    }
    const std::string schemeless = "127.0.0.1:" + std::to_string(live.Port());
    log.AddHTTPServerAddress(schemeless, ZLOG_LEVEL_DEBUG);
    log.WriteLog(ZLOG_LEVEL_ERROR, "m", "f", "only for the live one");
    // False is expected although one server gets its record, because the ten other addresses
    // deliver nothing.
    EXPECT_FALSE(log.Flush(10000));
    for (const auto& address : addresses) {
        tag_NetLogServerStatus status;
        // The status is read before the address is removed at the end of the round, and an ASSERT
        // guards it because the checks below would otherwise read an unfilled struct.
        ASSERT_TRUE(log.GetHTTPServerStatus(address, status));
        // One record was logged, so each address must count exactly one failure: it is neither
        // lost silently nor counted again for a further attempt.
        EXPECT_EQ(status.dwRecordsFailed, 1u) << address;
        EXPECT_NE(status.strLastError.find("names no host"), std::string::npos)
            << address << ": " << status.strLastError;
        log.RemoveHTTPServerAddress(address);
    }
    tag_NetLogServerStatus delivered;
    ASSERT_TRUE(log.GetHTTPServerStatus(schemeless, delivered));
    EXPECT_EQ(delivered.dwRecordsDelivered, 1u);
    // Read after the failing addresses are removed. The one still registered points at the live
    // server and cannot add to this count.
    EXPECT_EQ(trap.Connections(), 0u);
    EXPECT_EQ(Contents(live), std::vector<std::string>{"only for the live one"});
}

// The same where the upload path would become the host "api" or "x": a
// program in a mount namespace of its own, whose /etc/hosts makes them
// this machine, listens on their ports and sees no connection.
TEST(BadAddress, NoRequestReachesTheHostTheUploadPathWouldName)
{
    HostProgram host(TAMSU_NO_HOST_ADDRESS_HOST,
                     {"http:", "http:/", "http://", "https:", "http:/x", "https:///x", "http:///"});
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(host.WaitForExit()) << host.Output();
    const std::string output = host.Output();
    // Exit code 77 means that the program could not set up what it needs. It is handled before the
    // check for 0, which would otherwise turn a machine without those rights into a failure.
    if (host.ExitedWith(77)) {
        GTEST_SKIP() << "needs a private mount namespace and ports 80 and 443 (root): "
                     << ValueOf(output, "skip");
    }
    ASSERT_TRUE(host.ExitedWith(0)) << host.HowItEnded() << "\n" << output;
    // The count covers all seven addresses passed to the program, while the loop below looks at
    // the reported status of six of them.
    EXPECT_EQ(ValueOf(output, "connections"), "0") << output;
    for (const char* address : {"http:", "http:/", "http://", "https:", "http:/x", "https:///x"}) {
        EXPECT_NE(ValueOf(output, address).find("names no host"), std::string::npos)
            << address << "\n"
            << output;
    }
}

}  // namespace
