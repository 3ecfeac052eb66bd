// SPDX-License-Identifier: MIT
// Runs every benchmark, then prints the figures that matter as Markdown
// tables with their ratios against the baselines measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Records in the batch that the body cases write, used to turn time per batch into time per
// record. It must agree with the 301 in that table's heading. A double, so that no division by it
// drops the fraction.
constexpr double kFullBatch = 301;

// What is kept of one benchmark at one thread count: the time that the tables compare, and the raw
// counters by name for the cases that report figures of their own.
struct Figure {
    double nsPerItem = 0;  // wall time per item, all threads together
    std::map<std::string, double> counters;
};

// Shows the usual console output while the benchmarks run and keeps one Figure for each name and
// thread count. The tables wait until Finalize, because a ratio needs two benchmarks that may run
// in either order. They find their figures by the exact names used at registration, so renaming a
// benchmark without changing the names here silently empties its rows.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The base class prints the ordinary lines; without this call the run would show nothing
        // until the tables.
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            Keep(run);
        }
    }

    void Finalize() override
    {
        // Lets the console output end first, so that the tables follow it. Every table but the
        // last returns early when the case it depends on has no figure, so a filtered run prints
        // just the tables it has data for.
        ConsoleReporter::Finalize();
        PrintWriteTable();
        PrintWholeCallTable();
        PrintAcceptingTable();
        PrintFloorTable();
        PrintLongMessageTable();
        PrintFileTable();
        PrintBodyTable();
        PrintWriterCpuTable();
        PrintDeliveryTable();
        PrintMemoryTable();
        PrintTargetTable();
    }

private:
    using Key = std::pair<std::string, int64_t>;  // family name, threads

    // With repetitions the median stands for the run; without, the run.
    void Keep(const Run& run)
    {
        // A run that was skipped with an error leaves no figure. Its row is then left out or its
        // ratio shown as a dash, rather than a time near zero entering a ratio.
        if (run.error_occurred) {
            return;
        }
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        // The other aggregates, such as mean and standard deviation, share the run's name and
        // would overwrite its figure if they got through.
        if (run.run_type == Run::RT_Aggregate && !median) {
            return;
        }
        // The function name comes without the suffixes that the library adds for arguments, real
        // time or threads, so "file/local_log" is found as it was registered. Runs that differ
        // only in their arguments share one key, and the last one kept wins.
        const Key key{run.run_name.function_name, run.threads};
        // A median already kept is not replaced by a single repetition; a later median still
        // replaces it.
        if (!median && m_fromMedian.count(key) != 0) {
            return;
        }
        Figure figure;
        for (const auto& counter : run.counters) {
            figure.counters[counter.first] = counter.second.value;
        }
        const auto items = figure.counters.find("items_per_second");
        // The item rate covers all threads together: 2,000,000 items per second gives 500 ns per
        // item. Without a usable rate the time per iteration is taken. It comes in the run's own
        // unit, and the multiplier is the number of those units in a second, so 5 us becomes 5 *
        // 1e9 / 1e6 = 5,000 ns.
        figure.nsPerItem =
            items != figure.counters.end() && items->second > 0
                ? 1e9 / items->second
                : run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        m_figures[key] = figure;
        // Set only after the figure is stored, and it makes the check above turn away single runs
        // for this key.
        if (median) {
            m_fromMedian[key] = true;
        }
    }

    // Null when that name was not run, or failed, at that thread count; callers test for it or
    // pass it to Ratio or Counter, which accept null. The pointer leads into m_figures and stays
    // good while the tables print, since nothing is added or erased then.
    const Figure* Find(const std::string& name, int64_t threads = 1) const
    {
        const auto found = m_figures.find({name, threads});
        return found == m_figures.end() ? nullptr : &found->second;
    }

    static std::string Number(double value, int decimals = 0, const char* suffix = "")
    {
        // Longer text would be cut to 63 characters, not overflow. Number(0.857, 2, "x") gives
        // "0.86x". The suffix goes through %s, so a percent sign in it is printed as it stands.
        char text[64];
        std::snprintf(text, sizeof text, "%.*f%s", decimals, value, suffix);
        // Returned by value: in the printf calls below, the temporary string lives until the whole
        // call has ended, which is what makes c_str() on it valid there.
        return text;
    }

    // Time over time, so below 1 the numerator is the faster: 450 ns against 500 ns gives "0.90x".
    // A missing figure, or a denominator of zero, gives a dash, which lets a table print its row
    // without its baseline.
    static std::string Ratio(const Figure* numerator, const Figure* denominator)
    {
        if (numerator == nullptr || denominator == nullptr || denominator->nsPerItem <= 0) {
            return "-";
        }
        return Number(numerator->nsPerItem / denominator->nsPerItem, 2, "x");
    }

    // A missing figure or counter reads as 0, which in a table looks the same as a measured 0.
    // Where the difference matters, the caller checks the figure first.
    double Counter(const Figure* figure, const char* name) const
    {
        if (figure == nullptr) {
            return 0;
        }
        const auto found = figure->counters.find(name);
        return found == figure->counters.end() ? 0 : found->second;
    }

    void PrintWriteTable() const
    {
        const char* const cases[] = {"write/library/no_server", "write/library/one_server",
                                     "write/library/filtered", "write/library/four_servers"};
        // The one-server case stands for the whole group: if it was filtered out, the table is not
        // printed even when other cases have figures.
        if (Find(cases[1]) == nullptr) {
            return;
        }
        std::printf(
            "\nCaller cost of WriteLog, the library's own part (local log off): ns of wall"
            " time per call, all threads together\n\n");
        std::printf(
            "| case | threads | library | naive floor | spdlog async | library / naive |"
            " library / spdlog | calls/s vs 1 thread |\n");
        std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
        for (const char* name : cases) {
            // The one-thread figure of the same case, the base of the last column; if it is
            // missing, that column shows dashes.
            const Figure* single = Find(name, 1);
            for (int64_t threads : {1, 4, 8}) {
                const Figure* library = Find(name, threads);
                // Thread counts that were not run give no row, while a missing baseline only gives
                // a dash in its column.
                if (library == nullptr) {
                    continue;
                }
                const Figure* naive = Find("write/naive", threads);
                const Figure* spdlog = Find("write/spdlog", threads);
                // sizeof counts the closing null, so 15 - 1 = 14 characters are skipped and
                // "write/library/one_server" is printed as "one_server". The last ratio has the
                // single thread on top on purpose: 400 ns alone against 100 ns with four threads
                // is 4.00x the calls per second.
                std::printf("| %s | %lld | %s | %s | %s | %s | %s | %s |\n",
                            name + sizeof "write/library/" - 1, static_cast<long long>(threads),
                            Number(library->nsPerItem).c_str(),
                            naive != nullptr ? Number(naive->nsPerItem).c_str() : "-",
                            spdlog != nullptr ? Number(spdlog->nsPerItem).c_str() : "-",
                            Ratio(library, naive).c_str(), Ratio(library, spdlog).c_str(),
                            Ratio(single, library).c_str());
            }
        }
    }

    void PrintWholeCallTable() const
    {
        const char* const cases[] = {"no_server", "one_server", "filtered", "four_servers"};
        if (Find("write/whole/one_server") == nullptr) {
            return;
        }
        std::printf(
            "\nCaller cost of the whole WriteLog, the shipped local log writing to /dev/null:"
            " ns of wall time per call, all threads together\n\n");
        std::printf(
            "| case | threads | whole call | library's own part | spdlog async, file sink on"
            " /dev/null | whole / spdlog | calls/s vs 1 thread |\n");
        std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
        for (const char* name : cases) {
            // The same case name under two prefixes pairs the whole call with the library's own
            // part. A case added to the list above needs both registrations to fill both columns.
            const std::string whole = std::string("write/whole/") + name;
            const std::string own = std::string("write/library/") + name;
            const Figure* single = Find(whole, 1);
            for (int64_t threads : {1, 4, 8}) {
                const Figure* figure = Find(whole, threads);
                if (figure == nullptr) {
                    continue;
                }
                const Figure* ownPart = Find(own, threads);
                const Figure* spdlog = Find("write/spdlog_dev_null", threads);
                std::printf("| %s | %lld | %s | %s | %s | %s | %s |\n", name,
                            static_cast<long long>(threads), Number(figure->nsPerItem).c_str(),
                            ownPart != nullptr ? Number(ownPart->nsPerItem).c_str() : "-",
                            spdlog != nullptr ? Number(spdlog->nsPerItem).c_str() : "-",
                            Ratio(figure, spdlog).c_str(), Ratio(single, figure).c_str());
            }
        }
    }

    // The whole call with servers that accept every post, as a host's are.
    void PrintAcceptingTable() const
    {
        const std::pair<const char*, const char*> rows[] = {
            {"write/whole/no_server", "no server"},
            {"write/accepting/one_server", "1 server that accepts"},
            {"write/accepting/eight_servers", "8 servers that accept"},
        };
        // Guarded by the second row, not the first: the no-server case belongs to another group
        // and is here only for comparison.
        if (Find(rows[1].first) == nullptr) {
            return;
        }
        std::printf(
            "\nThe whole WriteLog with servers that accept every post: ns of wall time per call,"
            " all threads together\n\n");
        std::printf(
            "| case | threads | whole call | spdlog async, file sink on /dev/null | whole / spdlog "
            "|"
            " write(2) of the line | whole / write(2) |\n");
        std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
        for (const auto& row : rows) {
            // The accepting cases run with 1 and 8 threads only, so the no-server row leaves out
            // its figure for 4.
            for (int64_t threads : {1, 8}) {
                const Figure* figure = Find(row.first, threads);
                if (figure == nullptr) {
                    continue;
                }
                const Figure* spdlog = Find("write/spdlog_dev_null", threads);
                // The floor is taken at the same thread count, so that both sides of the ratio
                // carry the same contention.
                const Figure* floor = Find("floor/write_dev_null", threads);
                std::printf("| %s | %lld | %s | %s | %s | %s | %s |\n", row.second,
                            static_cast<long long>(threads), Number(figure->nsPerItem).c_str(),
                            spdlog != nullptr ? Number(spdlog->nsPerItem).c_str() : "-",
                            Ratio(figure, spdlog).c_str(),
                            floor != nullptr ? Number(floor->nsPerItem).c_str() : "-",
                            Ratio(figure, floor).c_str());
            }
        }
    }

    void PrintFileTable() const
    {
        // May be null; the last column then shows dashes and the times are still printed.
        const Figure* spdlog = Find("file/spdlog_flushed");
        if (Find("file/local_log") == nullptr) {
            return;
        }
        std::printf("\nA line to a named file, one thread: ns of wall time per call\n\n");
        std::printf("| call | ns per line | against spdlog, flushed per line |\n");
        std::printf("|---|---:|---:|\n");
        const std::pair<const char*, const char*> rows[] = {
            {"file/whole_no_server", "WriteLogWithFileName, no server"},
            {"file/whole_one_server", "WriteLogWithFileName, 1 server"},
            {"file/whole_one_server_accepting", "WriteLogWithFileName, 1 server that accepts"},
            {"file/local_log", "the shipped local log's file call alone"},
            {"file/local_log_text", "the local log's file call, a text passed as %s"},
            {"file/local_log_below_level", "the local log's file call, below its level"},
            {"file/reopen_per_call", "the previous local log: opened and closed per call"},
            {"file/spdlog_flushed", "spdlog, file sink flushed after every line"},
        };
        for (const auto& row : rows) {
            const Figure* figure = Find(row.first);
            if (figure == nullptr) {
                continue;
            }
            std::printf("| %s | %s | %s |\n", row.second, Number(figure->nsPerItem).c_str(),
                        Ratio(figure, spdlog).c_str());
        }
    }

    void PrintBodyTable() const
    {
        const Figure* jsoncpp = Find("body/jsoncpp");
        const Figure* previous = Find("body/previous_jsoncpp");
        const Figure* hand = Find("body/hand_written");
        // Only the writer in use is required. The other two may be missing: their rows are skipped
        // below, and without the previous writer the last column shows dashes.
        if (jsoncpp == nullptr) {
            return;
        }
        std::printf(
            "\nBody of a 301-record batch, batch after batch (identical bytes checked first)\n\n");
        std::printf(
            "| writer | us per batch | us per record | against the previous jsoncpp writer |\n");
        std::printf("|---|---:|---:|---:|\n");
        const std::pair<const char*, const Figure*> rows[] = {
            {"jsoncpp, tree and buffer kept (in use)", jsoncpp},
            {"jsoncpp, a fresh tree per batch (previous)", previous},
            {"hand-written", hand},
        };
        for (const auto& row : rows) {
            if (row.second == nullptr) {
                continue;
            }
            // An item here is a whole batch, so the time is divided by 1,000 for microseconds and
            // by 301 again for one record: 602,000 ns is 602.0 us per batch and 2.00 us per
            // record.
            std::printf("| %s | %s | %s | %s |\n", row.first,
                        Number(row.second->nsPerItem / 1000, 1).c_str(),
                        Number(row.second->nsPerItem / 1000 / kFullBatch, 2).c_str(),
                        Ratio(row.second, previous).c_str());
        }
    }

    // One write(2) of the local log's line, against the calls that write it.
    void PrintFloorTable() const
    {
        const Figure* devNull = Find("floor/write_dev_null");
        // This one-thread figure only decides whether the table is printed; the loop looks up the
        // floor again for each thread count. Without it the file rows below are not printed
        // either.
        if (devNull == nullptr) {
            return;
        }
        std::printf(
            "\nThe floor: one write(2) of the local log's line, against the calls that write"
            " it: ns of wall time per call\n\n");
        std::printf("| call | threads | call | write(2) of the line | call / write(2) |\n");
        std::printf("|---|---:|---:|---:|---:|\n");
        for (const char* name : {"write/whole/no_server", "write/whole/one_server"}) {
            for (int64_t threads : {1, 4, 8}) {
                const Figure* call = Find(name, threads);
                const Figure* floor = Find("floor/write_dev_null", threads);
                // Both sides are needed here, because a row without its floor would have nothing
                // to compare.
                if (call == nullptr || floor == nullptr) {
                    continue;
                }
                std::printf("| %s, to /dev/null | %lld | %s | %s | %s |\n",
                            name + sizeof "write/whole/" - 1, static_cast<long long>(threads),
                            Number(call->nsPerItem).c_str(), Number(floor->nsPerItem).c_str(),
                            Ratio(call, floor).c_str());
            }
        }
        // The file calls have a floor of their own, a write to a file opened for appending. These
        // cases run on one thread, hence the fixed 1 in their rows.
        const Figure* file = Find("floor/write_file");
        const std::pair<const char*, const char*> rows[] = {
            {"file/whole_no_server", "WriteLogWithFileName, no server"},
            {"file/whole_one_server", "WriteLogWithFileName, 1 server"},
            {"file/local_log", "the local log's file call alone"},
        };
        for (const auto& row : rows) {
            const Figure* call = Find(row.first);
            if (call == nullptr || file == nullptr) {
                continue;
            }
            std::printf("| %s, to a file | 1 | %s | %s | %s |\n", row.second,
                        Number(call->nsPerItem).c_str(), Number(file->nsPerItem).c_str(),
                        Ratio(call, file).c_str());
        }
    }

    void PrintLongMessageTable() const
    {
        const Figure* fits = Find("write/whole/message_4000");
        if (fits == nullptr) {
            return;
        }
        std::printf(
            "\nThe whole call, 1 server, 1 thread, with a long message: ns of wall time per"
            " call\n\n");
        std::printf(
            "| message | ns per call | against 4,000 bytes | against the shorter of its pair |\n");
        std::printf("|---|---:|---:|---:|\n");
        const Figure* longerFits = Find("write/whole/message_8000");
        // Each row carries the figure it is compared with in the last column. A shorter message is
        // its own reference and shows 1.00x; the longer one shows the cost of passing the next
        // size. Null gives a dash: the two largest are not treated as a pair.
        const struct {
            const char* text;
            const Figure* figure;
            const Figure* shorter;
        } rows[] = {
            {"4,000 bytes", fits, fits},
            {"4,096 bytes", Find("write/whole/message_4096"), fits},
            {"8,000 bytes", longerFits, longerFits},
            {"8,192 bytes", Find("write/whole/message_8192"), longerFits},
            {"64,000 bytes, 1 server that accepts", Find("write/whole/message_64000"), nullptr},
            {"65,536 bytes, 1 server that accepts", Find("write/whole/message_65536"), nullptr},
        };
        for (const auto& row : rows) {
            if (row.figure == nullptr) {
                continue;
            }
            std::printf("| %s | %s | %s | %s |\n", row.text, Number(row.figure->nsPerItem).c_str(),
                        Ratio(row.figure, fits).c_str(), Ratio(row.figure, row.shorter).c_str());
        }
        // The two large sizes also have a spdlog case of the same length; the name is built from
        // the size, and the sentence is printed only if both sides were measured.
        for (const char* length : {"64000", "65536"}) {
            const Figure* large = Find(std::string("write/whole/message_") + length);
            const Figure* spdlog = Find(std::string("write/spdlog_dev_null/message_") + length);
            if (large != nullptr && spdlog != nullptr) {
                std::printf(
                    "\nA %s-byte message, a thread's later calls, against spdlog async with a"
                    " file sink on /dev/null: %s ns against %s ns, %s\n",
                    length, Number(large->nsPerItem).c_str(), Number(spdlog->nsPerItem).c_str(),
                    Ratio(large, spdlog).c_str());
            }
        }
    }

    void PrintWriterCpuTable() const
    {
        const Figure* figure = Find("writer/cpu");
        if (figure == nullptr) {
            return;
        }
        std::printf(
            "\nThe writer thread's CPU while one host thread floods a server that accepts"
            " every post\n\n");
        std::printf("| records counted | us of CPU per record | share of a core at 3010/s |\n");
        std::printf("|---:|---:|---:|\n");
        // The benchmark reports the share of a core as a fraction, so it is multiplied by 100:
        // 0.012 is printed as 1.20%.
        std::printf("| %s | %s | %s |\n", Number(Counter(figure, "records")).c_str(),
                    Number(Counter(figure, "us_per_record"), 2).c_str(),
                    Number(100 * Counter(figure, "core_at_ceiling"), 2, "%").c_str());
    }

    void PrintDeliveryTable() const
    {
        // Either case is enough for the heading; the loop then leaves out the one that is missing.
        if (Find("delivery/one_server") == nullptr && Find("delivery/four_servers") == nullptr) {
            return;
        }
        std::printf(
            "\nDelivery under a sustained flood (ceiling: 301 records per 100 ms,"
            " 3010/s per server)\n\n");
        std::printf(
            "| servers | records/s, slowest server | of the ceiling | records per batch |"
            " ms between posts beyond the pause | client ports per server |\n");
        std::printf("|---:|---:|---:|---:|---:|---:|\n");
        for (const auto& row : {std::make_pair("delivery/one_server", 1),
                                std::make_pair("delivery/four_servers", 4)}) {
            // The number in the pair is only the label of the first column; the figure is found by
            // the name, so the two must be kept in step.
            const Figure* figure = Find(row.first);
            if (figure == nullptr) {
                continue;
            }
            // The share of the ceiling is a fraction of 3010 records per second, that is 301
            // records every 100 ms: 0.985 is printed as 98.5%.
            std::printf("| %d | %s | %s | %s | %s | %s |\n", row.second,
                        Number(Counter(figure, "records_per_s")).c_str(),
                        Number(100 * Counter(figure, "of_ceiling"), 1, "%").c_str(),
                        Number(Counter(figure, "records_per_batch"), 1).c_str(),
                        Number(Counter(figure, "ms_beyond_pause"), 2).c_str(),
                        Number(Counter(figure, "client_ports")).c_str());
        }
    }

    void PrintMemoryTable() const
    {
        const Figure* figure = Find("memory/held_server");
        if (figure == nullptr) {
            return;
        }
        std::printf("\nResident size while flooding a server that never answers\n\n");
        std::printf("| records | RSS after N (KiB) | RSS after 10 N (KiB) | growth (KiB) |\n");
        std::printf("|---:|---:|---:|---:|\n");
        // Growth is the resident size after 10 N records less the size after N. A logger that kept
        // every record for the silent server would show it rising with the nine extra N.
        std::printf("| N = %s | %s | %s | %s |\n", Number(Counter(figure, "N")).c_str(),
                    Number(Counter(figure, "rss_N_kib")).c_str(),
                    Number(Counter(figure, "rss_10N_kib")).c_str(),
                    Number(Counter(figure, "rss_10N_kib") - Counter(figure, "rss_N_kib")).c_str());
    }

    // The targets that wall time measures, each with the figure of
    // this run; scripts/instructions prints those that instructions measure.
    void PrintTargetTable() const
    {
        // One row of the table. The text in target is only shown; the comparison itself is made
        // where the row is added, so a changed limit has to be changed in both places.
        struct Target {
            const char* what;
            std::string reached;
            const char* target;
            bool known;
            bool met;
        };
        std::vector<Target> targets;
        // Like Ratio, but as a number to compare with a limit. -1 marks a figure that is missing,
        // as no measured ratio is negative.
        const auto ratio = [](const Figure* numerator, const Figure* denominator) {
            return numerator != nullptr && denominator != nullptr && denominator->nsPerItem > 0
                       ? numerator->nsPerItem / denominator->nsPerItem
                       : -1.0;
        };
        const auto add = [&targets](const char* what, double value, const char* target, bool met,
                                    int decimals, const char* suffix) {
            // The sign is checked again here because the -1 of a missing figure would pass every
            // "at most" test: -1 <= 0.9 is true. Such a row shows a dash and is never counted as
            // met.
            targets.push_back({what, value >= 0 ? Number(value, decimals, suffix) : "-", target,
                               value >= 0, value >= 0 && met});
        };
        // Both sides are looked up at the same thread count, so 8 threads are compared with
        // spdlog's 8.
        const auto against = [&](const char* name, int64_t threads, const char* reference) {
            return ratio(Find(name, threads), Find(reference, threads));
        };
        const double acceptingOne =
            against("write/accepting/one_server", 1, "write/spdlog_dev_null");
        add("whole call, 1 server that accepts, 1 thread, against spdlog async with a file sink",
            acceptingOne, "<= 0.9x", acceptingOne <= 0.9, 2, "x");
        const double acceptingEight =
            against("write/accepting/one_server", 8, "write/spdlog_dev_null");
        add("whole call, 1 server that accepts, 8 threads, against spdlog", acceptingEight,
            "<= 1.0x", acceptingEight <= 1.0, 2, "x");
        const double noServerEight = against("write/whole/no_server", 8, "write/spdlog_dev_null");
        add("whole call, 0 servers, 8 threads, against spdlog", noServerEight, "<= 0.5x",
            noServerEight <= 0.5, 2, "x");
        const double eightServers =
            against("write/accepting/eight_servers", 8, "write/spdlog_dev_null");
        add("whole call, 8 servers that accept, 8 threads, against spdlog", eightServers, "<= 1.5x",
            eightServers <= 1.5, 2, "x");
        const double fileAccepting =
            against("file/whole_one_server_accepting", 1, "file/spdlog_flushed");
        add("WriteLogWithFileName, 1 server that accepts, against spdlog's file sink flushed per"
            " line",
            fileAccepting, "<= 1.3x", fileAccepting <= 1.3, 2, "x");
        // Each large message is held against spdlog with a message of the same length, not against
        // the short record of the rows above.
        const double large =
            against("write/whole/message_64000", 1, "write/spdlog_dev_null/message_64000");
        add("64,000-byte message, a thread's later calls, against spdlog", large, "<= 3.0x",
            large <= 3.0, 2, "x");
        const double largest =
            against("write/whole/message_65536", 1, "write/spdlog_dev_null/message_65536");
        add("65,536-byte message, a thread's later calls, against spdlog", largest, "<= 3.0x",
            largest <= 3.0, 2, "x");
        // The targets before these, still measured.
        const double wholeEight =
            ratio(Find("write/whole/one_server", 8), Find("write/spdlog_dev_null", 8));
        add("whole call, 1 server (closed port), 8 threads, against spdlog", wholeEight, "<= 1.0x",
            wholeEight <= 1.0, 2, "x");
        // One thread's time is on top, which makes this a ratio of calls per second where more is
        // better: 300 ns alone and 400 ns with eight threads give 0.75x, above the 0.6 asked for.
        const double ownEight =
            ratio(Find("write/library/one_server", 1), Find("write/library/one_server", 8));
        add("own part, 1 server, calls/s at 8 threads against 1 thread", ownEight, ">= 0.6x",
            ownEight >= 0.6, 2, "x");
        const double longMessage =
            ratio(Find("write/whole/message_4096"), Find("write/whole/message_4000"));
        add("whole call, 4,096-byte message against 4,000-byte (wall time)", longMessage, "<= 1.2x",
            longMessage <= 1.2, 2, "x");
        const double file = ratio(Find("file/whole_one_server"), Find("file/spdlog_flushed"));
        add("WriteLogWithFileName, 1 server, against spdlog's file sink flushed per line", file,
            "<= 1.1x", file <= 1.1, 2, "x");
        const Figure* writer = Find("writer/cpu");
        // The figure is checked before Counter is asked, since Counter would turn a missing one
        // into 0 and the row would read as met.
        const double writerUs = writer != nullptr ? Counter(writer, "us_per_record") : -1;
        add("writer CPU per record at full load", writerUs, "<= 4 us", writerUs <= 4, 2, " us");
        const Figure* delivery = Find("delivery/one_server");
        // Scaled to percent before the test, so the limit is 98 and not 0.98; -1 again stands for
        // not measured.
        const double ofCeiling = delivery != nullptr ? 100 * Counter(delivery, "of_ceiling") : -1;
        add("records/s delivered to one flooded server, of 3010/s", ofCeiling, ">= 98%",
            ofCeiling >= 98, 1, "%");
        std::printf("\nTargets measured by wall time, in this run\n\n");
        std::printf("| case | reached | target | |\n");
        std::printf("|---|---:|---:|---|\n");
        for (const Target& target : targets) {
            // Whether the row was measured is asked first, so a case left out by a filter reads
            // "not measured" and not "missed".
            std::printf("| %s | %s | %s | %s |\n", target.what, target.reached.c_str(),
                        target.target,
                        !target.known ? "not measured" : (target.met ? "met" : "missed"));
        }
    }

    // Ordered by name and then by thread count. Filled while the benchmarks run and only read once
    // the tables begin.
    std::map<Key, Figure> m_figures;
    // Only the presence of a key counts; the value stored is always true and is never read.
    std::map<Key, bool> m_fromMedian;
};

}  // namespace

int main(int argc, char** argv)
{
    // Takes the library's own flags out of argv, so whatever is left after it is unknown. It has
    // to come before the check below, which would otherwise reject valid flags too.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SummaryReporter reporter;
    // Runs what the other bench sources registered before main began, so a new one needs only to
    // be linked in. Passing the reporter puts it in place of the default console one, and its
    // Finalize prints the tables after the last run.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
