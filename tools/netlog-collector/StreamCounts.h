// SPDX-License-Identifier: MIT
// What the collector counts from the three headers that every post of the
// logger carries:
//     X-NetLog-Stream: 32 lower-case hex digits, one stream per reporter
//     X-NetLog-Sequence: FIRST-LAST, the numbers of the batch's records
//     X-NetLog-Host: the sender's host name
// A stream numbers its records from 1 and a batch holds consecutive ones.
// The numbers received are kept as a set of intervals per stream, so that
// batches may come in any order (two collectors behind one balancer, a
// post answered late): what is missing is every number up to the highest
// received that has not arrived, a late batch fills its gap, and numbers
// that arrive again are counted as duplicates.
//
// A batch whose body is not strict UTF-8, which a strict server refuses
// whole, is counted as such besides: taken all the same, or refused (the
// collector's --strict), when its records count as not received.
//
// Not thread-safe: the collector calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Every value of each header in one request, as received.
struct StreamHeaders {
    std::vector<std::string> stream;
    std::vector<std::string> sequence;
    std::vector<std::string> host;
};

struct BatchSequence {
    std::string stream;
    std::string host;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

enum class SequenceKind { kNone, kValid, kMalformed };

// Reads the headers of a batch of `records` records. kNone when none of the
// three is there; kValid with sequence filled when each is there once, the
// stream is 32 lower-case hex digits and FIRST-LAST are decimal numbers of
// 64 bits with 1 <= FIRST <= LAST and LAST - FIRST + 1 == records; else
// kMalformed, with why.
SequenceKind ReadSequence(const StreamHeaders& headers, std::size_t records,
                          BatchSequence& sequence, std::string& why);

// The numbers received of one stream, as disjoint intervals. To bound its
// memory it follows at most kMaxIntervals of them: past that the lowest gap
// is settled, counted missing for good, and numbers that still arrive at or
// below it are counted as too late to place.
class ReceivedNumbers {
public:
    static constexpr std::size_t kMaxIntervals = 1024;

    // Adds first..last; returns how many of them had arrived before, or
    // were too late to place.
    std::uint64_t Add(std::uint64_t first, std::uint64_t last);

    std::uint64_t Highest() const { return m_highest; }
    std::uint64_t Missing() const;  // numbers up to Highest not received
    std::uint64_t Gaps() const;     // the runs of them
    std::uint64_t TooLate() const { return m_tooLate; }

private:
    void Settle();

    std::map<std::uint64_t, std::uint64_t> m_intervals;  // first to last, above m_settled
    std::uint64_t m_settled = 0;                         // numbers up to it are no longer followed
    std::uint64_t m_settledReceived = 0;                 // of those
    std::uint64_t m_settledGaps = 0;
    std::uint64_t m_highest = 0;
    std::uint64_t m_tooLate = 0;
};

struct StreamCount {
    std::string stream;
    std::string host;           // of the stream's first batch
    std::string path;           // the request path of its first batch, as received
    std::uint64_t records = 0;  // received, duplicates included
    std::uint64_t batches = 0;
    std::uint64_t highest = 0;        // the highest number received
    std::uint64_t missing = 0;        // numbers up to highest not received
    std::uint64_t gaps = 0;           // the runs of them
    std::uint64_t duplicates = 0;     // records whose number had arrived before
    std::uint64_t tooLate = 0;        // of them, those at or below a settled gap
    std::uint64_t notStrictUtf8 = 0;  // batches, taken or refused
};

struct BatchTally {
    std::uint64_t records = 0;
    std::uint64_t batches = 0;
    std::uint64_t notStrictUtf8 = 0;  // batches, taken or refused
};

// What became of a batch. Only a taken one adds to the records and
// batches received.
enum class Intake { kTaken, kTakenNotStrictUtf8, kRefusedNotStrictUtf8 };

// "1 record", "2 records".
std::string Plural(std::uint64_t count, const char* one, const char* many);

// The first line of a summary: "<heading> 1 record in 2 batches", with its
// line feed.
std::string SummaryHeading(const std::string& heading, std::uint64_t records,
                           std::uint64_t batches);

class StreamCounts {
public:
    // Follows at most maxStreams streams: a sender that makes up a new
    // stream per batch costs that much memory and no more; the batches of
    // further streams are counted together.
    explicit StreamCounts(std::size_t maxStreams) : m_maxStreams(maxStreams) {}

    // path is the request's, as received; a stream keeps its first batch's.
    void Take(const BatchSequence& batch, const std::string& path, Intake intake);
    void TakeWithoutHeaders(std::size_t records, Intake intake);
    void TakeMalformed(std::size_t records, Intake intake);

    // In the order first seen.
    std::vector<StreamCount> Streams() const;
    BatchTally WithoutHeaders() const { return m_without; }
    BatchTally Malformed() const { return m_malformed; }
    BatchTally BeyondTheLimit() const { return m_beyond; }  // of streams past maxStreams

    // The summary: a line per stream, then one for each kind of batch
    // counted apart, if any; each line indented by two spaces and ended by
    // a line feed.
    std::string Lines() const;

private:
    std::size_t m_maxStreams;
    std::vector<StreamCount> m_streams;
    std::vector<ReceivedNumbers> m_numbers;      // beside m_streams
    std::map<std::string, std::size_t> m_index;  // stream to its place in m_streams
    BatchTally m_without;
    BatchTally m_malformed;
    BatchTally m_beyond;
};
