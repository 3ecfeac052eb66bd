// SPDX-License-Identifier: MIT
#include "StreamCounts.h"

#include "Printable.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

// Upper-case digits are turned down too, so a stream has one spelling only, and m_index can
// compare the text as it stands.
bool IsStream(const std::string& text)
{
    if (text.size() != 32) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Decimal digits only, no sign or space, and at most 2^64 - 1.
bool ReadNumber(const std::string& text, std::uint64_t& number)
{
    if (text.empty()) {
        return false;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // number is written as the digits are read, so after false it may hold part of a value; use it
    // only when the result is true.
    number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since the product itself could wrap. With number at
        // 1844674407370955161, a digit of 5 still fits and gives 2^64 - 1, while a 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (number > (kMax - digit) / 10) {
            return false;
        }
        number = number * 10 + digit;
    }
    return true;
}

// ", 2 batches not strict UTF-8", or nothing for none.
std::string NotStrictUtf8(std::uint64_t batches)
{
    return batches == 0 ? "" : ", " + Plural(batches, "batch", "batches") + " not strict UTF-8";
}

std::string TallyLine(const std::string& what, const BatchTally& tally)
{
    return "  " + what + ": " + Plural(tally.records, "record", "records") + " in " +
           Plural(tally.batches, "batch", "batches") + NotStrictUtf8(tally.notStrictUtf8) + "\n";
}

// A tally of refused batches only still gets its line.
bool IsEmpty(const BatchTally& tally) { return tally.batches == 0 && tally.notStrictUtf8 == 0; }

// Adds a batch to a BatchTally or a StreamCount; false when it was refused,
// so that its records count as not received.
template <typename Tally>
bool Count(std::uint64_t records, Intake intake, Tally& tally)
{
    // A batch that is not strict UTF-8 but not refused counts in notStrictUtf8 and in batches; a
    // refused one counts in notStrictUtf8 alone.
    if (intake != Intake::kTaken) {
        tally.notStrictUtf8 += 1;
    }
    if (intake == Intake::kRefusedNotStrictUtf8) {
        return false;
    }
    tally.records += records;
    tally.batches += 1;
    return true;
}

}  // namespace

std::string Plural(std::uint64_t count, const char* one, const char* many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string SummaryHeading(const std::string& heading, std::uint64_t records, std::uint64_t batches)
{
    return heading + " " + Plural(records, "record", "records") + " in " +
           Plural(batches, "batch", "batches") + "\n";
}

// One of the three headers is enough to make all three required; only a request with none of them
// is kNone. sequence is filled in only for kValid, and why is set only for kMalformed.
SequenceKind ReadSequence(const StreamHeaders& headers, std::size_t records,
                          BatchSequence& sequence, std::string& why)
{
    if (headers.stream.empty() && headers.sequence.empty() && headers.host.empty()) {
        return SequenceKind::kNone;
    }
    const struct {
        const char* name;
        const std::vector<std::string>& values;
    } each[] = {{"X-NetLog-Stream", headers.stream},
                {"X-NetLog-Sequence", headers.sequence},
                {"X-NetLog-Host", headers.host}};
    // The reads of element 0 further down rely on each header having exactly one value here.
    for (const auto& header : each) {
        if (header.values.size() != 1) {
            why =
                std::string(header.name) + (header.values.empty() ? " is missing" : " is repeated");
            return SequenceKind::kMalformed;
        }
    }
    if (!IsStream(headers.stream[0])) {
        why = "X-NetLog-Stream is not 32 lower-case hex digits";
        return SequenceKind::kMalformed;
    }
    const std::string& numbers = headers.sequence[0];
    const std::size_t dash = numbers.find('-');
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // The split is at the first dash, and ReadNumber turns down what is left over: "1-2-3" fails
    // on "2-3", and "5-" on its empty second half.
    if (dash == std::string::npos || !ReadNumber(numbers.substr(0, dash), first) ||
        !ReadNumber(numbers.substr(dash + 1), last)) {
        why = "X-NetLog-Sequence is not FIRST-LAST in decimal numbers of 64 bits";
        return SequenceKind::kMalformed;
    }
    // Numbers start at 1. ReceivedNumbers::Add computes first - 1, which would wrap for 0.
    if (first == 0 || first > last) {
        why = "X-NetLog-Sequence is not 1 <= FIRST <= LAST";
        return SequenceKind::kMalformed;
    }
    // With first >= 1, last - first + 1 cannot overflow.
    const std::uint64_t numbered = last - first + 1;
    // "5-7" numbers 3 records, so a body of 2 or 4 makes the headers malformed.
    if (numbered != static_cast<std::uint64_t>(records)) {
        why = "X-NetLog-Sequence numbers " + std::to_string(numbered) +
              " records, the body holds " + std::to_string(records);
        return SequenceKind::kMalformed;
    }
    sequence.stream = headers.stream[0];
    sequence.host = headers.host[0];
    sequence.first = first;
    sequence.last = last;
    return SequenceKind::kValid;
}

void StreamCounts::Take(const BatchSequence& batch, const std::string& path, Intake intake)
{
    // The count is taken from the numbers alone, so they must match the records held: ReadSequence
    // checks that for a request, and merging passes one consecutive run at a time.
    const std::uint64_t records = batch.last - batch.first + 1;
    auto found = m_index.find(batch.stream);
    if (found == m_index.end()) {
        // The limit holds back new streams only; those already followed go on being counted.
        // Batches beyond it are tallied without their numbers, so they show no duplicates or
        // missing records.
        if (m_streams.size() >= m_maxStreams) {
            Count(records, intake, m_beyond);
            return;
        }
        // The index stores the position that the new entries are about to take in both m_streams
        // and m_numbers, so the two vectors must grow together and keep their order. A refused
        // batch takes up a place as well.
        found = m_index.emplace(batch.stream, m_streams.size()).first;
        StreamCount fresh;
        fresh.stream = batch.stream;
        fresh.host = batch.host;
        fresh.path = path;
        m_streams.push_back(fresh);
        m_numbers.emplace_back();
    }
    StreamCount& count = m_streams[found->second];
    if (!Count(records, intake, count)) {
        return;  // a refused batch leaves the numbers received alone
    }
    count.duplicates += m_numbers[found->second].Add(batch.first, batch.last);
}

std::vector<StreamCount> StreamCounts::Streams() const
{
    // highest, missing, gaps and tooLate are worked out from m_numbers on this copy; the entries
    // in m_streams are not updated with them.
    std::vector<StreamCount> streams = m_streams;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const ReceivedNumbers& numbers = m_numbers[i];
        streams[i].highest = numbers.Highest();
        streams[i].missing = numbers.Missing();
        streams[i].gaps = numbers.Gaps();
        streams[i].tooLate = numbers.TooLate();
    }
    return streams;
}

// Returns how many of first..last count as duplicates. m_intervals maps the first number of each
// received run to its last; the runs lie above m_settled and neither overlap nor touch. With 1-3
// and 7-9 held, adding 3-7 finds 3 and 7 again, returns 2 and leaves the single run 1-9.
std::uint64_t ReceivedNumbers::Add(std::uint64_t first, std::uint64_t last)
{
    std::uint64_t again = 0;
    // Up to m_settled the single runs are no longer known, so such numbers count as duplicates and
    // as too late, even if they fill a gap. With m_settled at 10, adding 8-12 counts 3 and goes on
    // with 11-12.
    if (first <= m_settled) {
        const std::uint64_t late = std::min(last, m_settled);
        again += late - first + 1;
        m_tooLate += late - first + 1;
        if (late == last) {
            return again;
        }
        first = late + 1;
    }
    m_highest = std::max(m_highest, last);
    // The intervals that touch or overlap first..last are merged into it;
    // what they held of it had arrived before.
    auto at = m_intervals.upper_bound(first);
    // upper_bound gives the first run that starts after first, so the one before it may still
    // cover first or end just below it.
    if (at != m_intervals.begin()) {
        const auto before = std::prev(at);
        if (before->second >= first - 1) {
            at = before;
        }
    }
    // For the highest 64-bit number last + 1 would wrap to 0 and end the merging early, hence the
    // separate test.
    while (at != m_intervals.end() && (last == UINT64_MAX || at->first <= last + 1)) {
        const std::uint64_t low = std::max(at->first, first);
        const std::uint64_t high = std::min(at->second, last);
        // A run that only touches shares no number: 1-3 against 4-6 gives low 4 and high 3.
        if (low <= high) {
            again += high - low + 1;
        }
        first = std::min(first, at->first);
        last = std::max(last, at->second);
        at = m_intervals.erase(at);
    }
    m_intervals.emplace(first, last);
    // A call adds at most one run, so settling one is enough to get back to the limit.
    if (m_intervals.size() > kMaxIntervals) {
        Settle();
    }
    return again;
}

// Bounds the memory of a stream with many gaps by folding its lowest run into plain totals. If
// m_settled is 0 and that run is 5-9, one gap and 5 received numbers are added and m_settled
// becomes 9; 1-4 then stay missing for good. The gap test needs the old m_settled, so it comes
// first.
void ReceivedNumbers::Settle()
{
    const auto lowest = m_intervals.begin();
    if (lowest->first > m_settled + 1) {
        m_settledGaps += 1;
    }
    m_settledReceived += lowest->second - lowest->first + 1;
    m_settled = lowest->second;
    m_intervals.erase(lowest);
}

// Numbers start at 1, so whatever up to the highest was not received is missing: 1-3 and 7-9 give
// 9 - 6 = 3. Records lost after the highest number do not show.
std::uint64_t ReceivedNumbers::Missing() const
{
    std::uint64_t received = m_settledReceived;
    for (const auto& interval : m_intervals) {
        received += interval.second - interval.first + 1;
    }
    return m_highest - received;
}

std::uint64_t ReceivedNumbers::Gaps() const
{
    std::uint64_t gaps = m_settledGaps;
    std::uint64_t next = m_settled + 1;  // the lowest number not yet placed
    for (const auto& interval : m_intervals) {
        if (interval.first > next) {
            gaps += 1;
        }
        // This wraps to 0 only after a run that ends at the highest 64-bit number, and no run can
        // follow that one.
        next = interval.second + 1;
    }
    return gaps;
}

void StreamCounts::TakeWithoutHeaders(std::size_t records, Intake intake)
{
    Count(records, intake, m_without);
}

void StreamCounts::TakeMalformed(std::size_t records, Intake intake)
{
    Count(records, intake, m_malformed);
}

std::string StreamCounts::Lines() const
{
    std::string lines;
    for (const auto& count : Streams()) {
        // Host and path are header and request text, so they go through Printable; the stream has
        // passed IsStream and is plain hex.
        lines += "  stream " + count.stream + " from " + Printable(count.host) + " to " +
                 Printable(count.path) + ": " + Plural(count.records, "record", "records") +
                 " in " + Plural(count.batches, "batch", "batches") + ", numbers up to " +
                 std::to_string(count.highest) + ", " + std::to_string(count.missing) +
                 " missing in " + Plural(count.gaps, "gap", "gaps");
        if (count.duplicates != 0) {
            lines += ", " + Plural(count.duplicates, "duplicate", "duplicates");
        }
        // Shown within the duplicates because Add counts these numbers in both.
        if (count.tooLate != 0) {
            lines += " (" + std::to_string(count.tooLate) + " too late to place)";
        }
        lines += NotStrictUtf8(count.notStrictUtf8) + "\n";
    }
    if (!IsEmpty(m_without)) {
        lines += TallyLine("without stream headers", m_without);
    }
    if (!IsEmpty(m_malformed)) {
        lines += TallyLine("with malformed stream headers", m_malformed);
    }
    if (!IsEmpty(m_beyond)) {
        lines += TallyLine("of streams beyond the " + std::to_string(m_maxStreams) + " followed",
                           m_beyond);
    }
    return lines;
}
