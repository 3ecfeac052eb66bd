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

struct Figure {
    double nsPerItem = 0;  // wall time per item, all threads together
    std::map<std::string, double> counters;
};

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            Keep(run);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        PrintWriteTable();
        PrintWholeCallTable();
        PrintFileTable();
        PrintBodyTable();
        PrintDeliveryTable();
        PrintMemoryTable();
    }

private:
    using Key = std::pair<std::string, int64_t>;  // family name, threads

    // With repetitions the median stands for the run; without, the run.
    void Keep(const Run& run)
    {
        if (run.error_occurred) {
            return;
        }
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (run.run_type == Run::RT_Aggregate && !median) {
            return;
        }
        const Key key{run.run_name.function_name, run.threads};
        if (!median && m_fromMedian.count(key) != 0) {
            return;
        }
        Figure figure;
        for (const auto& counter : run.counters) {
            figure.counters[counter.first] = counter.second.value;
        }
        const auto items = figure.counters.find("items_per_second");
        figure.nsPerItem =
            items != figure.counters.end() && items->second > 0
                ? 1e9 / items->second
                : run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
        m_figures[key] = figure;
        if (median) {
            m_fromMedian[key] = true;
        }
    }

    const Figure* Find(const std::string& name, int64_t threads = 1) const
    {
        const auto found = m_figures.find({name, threads});
        return found == m_figures.end() ? nullptr : &found->second;
    }

    static std::string Number(double value, int decimals = 0, const char* suffix = "")
    {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f%s", decimals, value, suffix);
        return text;
    }

    static std::string Ratio(const Figure* numerator, const Figure* denominator)
    {
        if (numerator == nullptr || denominator == nullptr || denominator->nsPerItem <= 0) {
            return "-";
        }
        return Number(numerator->nsPerItem / denominator->nsPerItem, 2, "x");
    }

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
        if (Find(cases[1]) == nullptr) {
            return;
        }
        std::printf(
            "\nCaller cost of WriteLog, the library's own part (local log a no-op): ns of wall"
            " time per call, all threads together\n\n");
        std::printf(
            "| case | threads | library | naive floor | spdlog async | library / naive |"
            " library / spdlog | calls/s vs 1 thread |\n");
        std::printf("|---|---:|---:|---:|---:|---:|---:|---:|\n");
        for (const char* name : cases) {
            const Figure* single = Find(name, 1);
            for (int64_t threads : {1, 4, 8}) {
                const Figure* library = Find(name, threads);
                if (library == nullptr) {
                    continue;
                }
                const Figure* naive = Find("write/naive", threads);
                const Figure* spdlog = Find("write/spdlog", threads);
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

    void PrintFileTable() const
    {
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
            {"file/whole_one_server_looked_up",
             "WriteLogWithFileName, 1 server, name looked up per call"},
            {"file/local_log", "the shipped local log's file call alone"},
            {"file/local_log_looked_up", "the local log's file call, name looked up per call"},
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
        const Figure* hand = Find("body/hand_written");
        if (jsoncpp == nullptr || hand == nullptr) {
            return;
        }
        std::printf("\nBody of a 301-record batch (identical bytes checked first)\n\n");
        std::printf("| jsoncpp writer (us) | hand-written (us) | hand-written / jsoncpp |\n");
        std::printf("|---:|---:|---:|\n");
        std::printf("| %s | %s | %s |\n", Number(jsoncpp->nsPerItem / 1000, 1).c_str(),
                    Number(hand->nsPerItem / 1000, 1).c_str(), Ratio(hand, jsoncpp).c_str());
    }

    void PrintDeliveryTable() const
    {
        std::printf(
            "\nDelivery under a sustained flood (ceiling: 301 records per 100 ms,"
            " 3010/s per server)\n\n");
        std::printf(
            "| servers | records/s, slowest server | of the ceiling |"
            " client ports per server |\n");
        std::printf("|---:|---:|---:|---:|\n");
        for (const auto& row : {std::make_pair("delivery/one_server", 1),
                                std::make_pair("delivery/four_servers", 4)}) {
            const Figure* figure = Find(row.first);
            if (figure == nullptr) {
                continue;
            }
            std::printf("| %d | %s | %s | %s |\n", row.second,
                        Number(Counter(figure, "records_per_s")).c_str(),
                        Number(100 * Counter(figure, "of_ceiling"), 1, "%").c_str(),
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
        std::printf("| N = %s | %s | %s | %s |\n", Number(Counter(figure, "N")).c_str(),
                    Number(Counter(figure, "rss_N_kib")).c_str(),
                    Number(Counter(figure, "rss_10N_kib")).c_str(),
                    Number(Counter(figure, "rss_10N_kib") - Counter(figure, "rss_N_kib")).c_str());
    }

    std::map<Key, Figure> m_figures;
    std::map<Key, bool> m_fromMedian;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
