// SPDX-License-Identifier: MIT
// netlog-collector: prints what log servers would receive.
#include "Collector.h"
#include "Merge.h"
#include "tamsu_netlog_version.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/resource.h>

namespace {

// Turns the command line into a single command and carries it out: print the help or version,
// report a wrong option, merge earlier output files, or run the collector until a signal stops it.
// ParseArguments writes the settings into a CollectorOptions and returns a Parsed, and main
// switches on its command. When the collector runs, main's thread stays inside the server's Run
// while a watcher thread waits for signals and asks for summaries or the stop. The signals have to
// be blocked before either the server or the watcher exists, and the watcher has to be joined
// before the server goes away.
const char* const kName = "netlog-collector";

// The defaults and option names in this text are written by hand, not taken from CollectorOptions
// or kCountOptions, so a change there has to be made here too.
const char* const kUsage =
    "Usage: netlog-collector [OPTION]...\n"
    "  or:  netlog-collector --merge FILE...\n"
    "Takes the batches that the TamsuNetLog logger posts and prints one line per\n"
    "record, as a log server would get it.\n"
    "\n"
    "  --host ADDRESS  address to listen on (default 127.0.0.1; ::1 for IPv6;\n"
    "                  0.0.0.0 or :: for all of the machine's)\n"
    "  --port PORT     port to listen on (default 8765; 0 picks a free one)\n"
    "  --out FILE      append every record as one JSON line to FILE\n"
    "  --quiet         print no line per record\n"
    "  --strict        answer 400 to a batch whose body is not strict UTF-8, as a\n"
    "                  strict JSON server does, and neither print, write nor count\n"
    "                  its records\n"
    "  --request-timeout SECONDS\n"
    "                  close a request whose head or body stops coming for this\n"
    "                  long (default 10)\n"
    "  --idle-timeout SECONDS\n"
    "                  close a connection with no request under way after this\n"
    "                  long without a byte (default 15); a proxy that keeps\n"
    "                  connections to it must close its idle ones sooner\n"
    "  --max-connections N\n"
    "                  close, with a line printed, each connection past N open\n"
    "                  (default 1000)\n"
    "  --threads N     threads that serve all connections (default 4)\n"
    "  --merge FILE... print the counts of the --out files of several collectors\n"
    "                  as if one had received every batch, and exit\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "Takes POST on any path ending in /api/unloadlog and prints the address to\n"
    "register once it listens; anything else is answered 404 or 405, with a line.\n"
    "A body may be as large as the largest batch the logger sends. From the\n"
    "headers X-NetLog-Stream, X-NetLog-Sequence and X-NetLog-Host of each batch\n"
    "it counts, per stream, the records received, those missing (numbers not\n"
    "received up to the highest) and duplicates, in whatever order batches come;\n"
    "a JSON line carries its record's stream and seq, host, path, batch and time\n"
    "of receipt. SIGUSR1 prints the counts and carries on; SIGINT or SIGTERM\n"
    "prints them and stops. A batch whose body is not strict UTF-8 is reported\n"
    "with its first offending byte and counted per stream, taken or, with\n"
    "--strict, refused.\n"
    "\n"
    "Exit status: 0 once stopped by a signal, or once --merge has printed; 1 when\n"
    "it cannot listen or open FILE, or --merge cannot read one; 2 for a wrong\n"
    "option.\n";

enum class Command { kRun, kMerge, kHelp, kVersion, kBadUsage };

// What was wrong with the command line, for standard error.
struct Parsed {
    // Stays kRun when the arguments hold nothing but valid options, or there are none.
    Command command = Command::kRun;
    std::string why;
    std::vector<std::string> files;  // of --merge
};

Parsed Wrong(const std::string& why) { return Parsed{Command::kBadUsage, why, {}}; }

// A whole number from 1 to most.
bool ParseCount(const std::string& text, unsigned most, unsigned& count)
{
    // The digit check comes first because strtoul itself would take leading blanks and a sign.
    // Nine digits at most, 999999999, fit an unsigned long of 32 bits, so the conversion cannot
    // overflow. Leading zeros count towards the nine: "007" gives 7, but "0000000010" is refused
    // for its ten characters.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
    // Zero is refused here. Whenever the result is false, count keeps the value it had.
    if (value < 1 || value > most) {
        return false;
    }
    count = static_cast<unsigned>(value);
    return true;
}

// The options that take a whole number, with their bounds.
struct CountOption {
    const char* name;
    unsigned most;
    // A pointer to member, so that a row can name the field it sets before there is a
    // CollectorOptions to set it in.
    unsigned CollectorOptions::*value;
};

// A new row is enough for the parser to take another counted option. Its bound must stay within
// the nine digits that ParseCount reads.
const CountOption kCountOptions[] = {
    {"--request-timeout", 86400, &CollectorOptions::requestTimeoutSeconds},
    {"--idle-timeout", 86400, &CollectorOptions::idleTimeoutSeconds},
    {"--max-connections", 1000000, &CollectorOptions::maxConnections},
    {"--threads", 256, &CollectorOptions::threads},
};

// The result points into the constant table, so it stays valid for the whole run; null means that
// the option, if it is one, takes no count.
const CountOption* CountOptionNamed(const std::string& name)
{
    for (const auto& option : kCountOptions) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

bool ParsePort(const std::string& text, int& port)
{
    // Unlike ParseCount this lets 0 through, which asks for a free port. Five digits reach 99999,
    // so the bound below is still needed: "65535" passes and "65536" does not.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > 65535) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// Reads the arguments in order: the first that asks for help or the
// version, or the first that is wrong, decides. An option's value comes
// after it ("--port 0") or after an equals sign ("--port=0").
Parsed ParseArguments(int argc, char** argv, CollectorOptions& options)
{
    Parsed parsed;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        bool hasValue = false;
        // Split at the first equals sign only, so "--out=a=b" names the file "a=b". An argument
        // without the two dashes is left whole.
        const std::size_t equals = argument.find('=');
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = argument.substr(equals + 1);
            argument.resize(equals);
            hasValue = true;
        }
        const CountOption* counted = CountOptionNamed(argument);
        const bool takesValue = argument == "--host" || argument == "--port" ||
                                argument == "--out" || counted != nullptr;
        // The next argument is taken as the value whatever it looks like, and the loop's index
        // moves past it, so "--port 0" uses up two arguments. With "--port=" the value is present
        // but empty, and it is left to the option's own check below.
        if (takesValue && !hasValue) {
            if (i + 1 >= argc) {
                return Wrong(argument + " needs a value");
            }
            value = argv[++i];
            hasValue = true;
        }
        // Catches such forms as "--quiet=1" and "--merge=FILE" before the branches below, which do
        // not look at the value.
        if (!takesValue && hasValue) {
            return Wrong(argument + " takes no value");
        }
        if (argument == "--help" || argument == "-h") {
            return Parsed{Command::kHelp, "", {}};
        } else if (argument == "--version") {
            return Parsed{Command::kVersion, "", {}};
        } else if (argument == "--merge") {
            // The rest are its files; a later --help still decides.
            parsed.command = Command::kMerge;
            // Uses up all that is left, so the outer loop ends after it. Apart from the help and
            // version options, whatever follows --merge is a file name, even one that begins with
            // a dash.
            for (++i; i < argc; ++i) {
                const std::string file = argv[i];
                if (file == "--help" || file == "-h") {
                    return Parsed{Command::kHelp, "", {}};
                }
                if (file == "--version") {
                    return Parsed{Command::kVersion, "", {}};
                }
                if (file.empty()) {
                    return Wrong("--merge needs file names, not an empty one");
                }
                parsed.files.push_back(file);
            }
            if (parsed.files.empty()) {
                return Wrong("--merge needs the --out files to merge");
            }
        } else if (counted != nullptr) {
            // The member pointer picks the field of options, and ParseCount writes it in place
            // only when the text is valid. An option given twice keeps its last value.
            if (!ParseCount(value, counted->most, options.*(counted->value))) {
                return Wrong(argument + " takes a whole number from 1 to " +
                             std::to_string(counted->most) + ", not '" + value + "'");
            }
        } else if (argument == "--host") {
            // A bracketed IPv6 address, as a URL writes it, is taken too.
            if (value.size() > 2 && value.front() == '[' && value.back() == ']') {
                // "[::1]" becomes "::1"; "[]" is too short for the test above and stays as it is.
                value = value.substr(1, value.size() - 2);
            }
            if (value.empty()) {
                return Wrong("--host needs an address or host name, not an empty one");
            }
            options.host = value;
        } else if (argument == "--port") {
            if (!ParsePort(value, options.port)) {
                return Wrong("--port takes a number from 0 to 65535, not '" + value + "'");
            }
        } else if (argument == "--out") {
            if (value.empty()) {
                return Wrong("--out needs a file name, not an empty one");
            }
            options.jsonLinesFile = value;
        } else if (argument == "--quiet") {
            options.quiet = true;
        } else if (argument == "--strict") {
            options.strict = true;
        } else if (!argument.empty() && argument[0] == '-') {
            return Wrong("unknown option '" + argument + "'");
        } else {
            return Wrong("unexpected argument '" + argument + "': it takes options only");
        }
    }
    return parsed;
}

// Returns the exit status. The counts go to standard output and every complaint to standard error,
// so the counts can be piped on by themselves. Skipped lines are reported but leave the status at
// 0.
int Merge(const std::vector<std::string>& files, std::size_t maxStreams)
{
    MergedCounts merged(maxStreams);
    std::string why;
    if (!MergeJsonLines(files, merged, why)) {
        std::cerr << kName << ": " << why << "\n";
        return 1;
    }
    for (const auto& file : merged.skipped) {
        std::cerr << kName << ": " << file.first << ": skipped "
                  << Plural(file.second, "line that is", "lines that are")
                  << " not a collector's record\n";
    }
    std::cout << SummaryHeading(std::string(kName) + " merged:", merged.records, merged.batches)
              << merged.counts.Lines();
    return 0;
}

// Room for every connection the collector takes, and its own descriptors:
// the soft limit is raised as far as the hard one allows.
void RaiseDescriptorLimit(unsigned connections)
{
    rlimit limit{};
    // Raising the limit is an attempt only: if it cannot be read or set, the collector starts with
    // the one it has.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    // Widened before the addition, so that the sum is not made in unsigned. The default of 1000
    // connections asks for 1064.
    const rlim_t wanted = static_cast<rlim_t>(connections) + 64;
    // Only ever raises the limit. With 1064 wanted, a soft limit of 256 and a hard one of 1024
    // give 1024; a soft limit of 4096 is left alone.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    CollectorOptions options;
    const Parsed parsed = ParseArguments(argc, argv, options);
    switch (parsed.command) {
        case Command::kHelp:
            std::cout << kUsage;
            return 0;
        case Command::kVersion:
            std::cout << kName << " (TamsuNetLog) " << TAMSU_NETLOG_VERSION << "\n"
                      << "Copyright 2026 The TamsuNetLog authors. MIT licence.\n";
            return 0;
        case Command::kBadUsage:
            std::cerr << kName << ": " << parsed.why << "\n"
                      << "Try '" << kName << " --help' for more information.\n";
            return 2;
        case Command::kMerge:
            // No option sets maxStreams, so a merge follows as many streams as a collector does by
            // default.
            return Merge(parsed.files, options.maxStreams);
        case Command::kRun:
            break;
    }
    RaiseDescriptorLimit(options.maxConnections);
    // The signals are taken by one thread with sigwait, so the server's
    // threads never run a handler.
    sigset_t signals;
    // A new thread inherits the signal mask of the one that creates it, so blocking comes before
    // the server and the watcher are made. Left unblocked in some thread, a signal could take its
    // default action there and end the process without a summary.
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        CollectorServer server(options, std::cout);
        // The port is asked of the server, not of options, because port 0 leaves the choice to the
        // system. The flush lets a script reading through a pipe see the address at once.
        std::cout << kName << " listening on " << AddressToRegister(options.host, server.Port())
                  << std::endl;
        // Holds server and signals by reference, so both must outlive the join below.
        std::thread watcher([&] {
            int signal = 0;
            // Each SIGUSR1 prints a summary and waits again; SIGINT, SIGTERM or a failed sigwait
            // leaves the loop and stops the server.
            while (sigwait(&signals, &signal) == 0 && signal == SIGUSR1) {
                server.PrintSummary(std::string(kName) + " so far:");
            }
            server.Stop();
        });
        std::string failed;
        // An exception from Run is kept as text until the watcher is joined: destroying a
        // std::thread that is still joinable would terminate the program.
        try {
            server.Run();
        } catch (const std::exception& error) {
            failed = error.what();
        }
        // Sent to the watcher alone, where the signal is blocked and so waits for sigwait. The
        // handle stays valid until the join, even if the watcher has already finished.
        pthread_kill(watcher.native_handle(), SIGTERM);  // wakes it if Run ended by itself
        watcher.join();
        if (!failed.empty()) {
            std::cerr << kName << ": " << failed << "\n";
            return 1;
        }
        // Printed after the join, so that it cannot mix with a summary from the watcher.
        server.PrintSummary(std::string(kName) + " stopped:");
    } catch (const std::exception& error) {
        // Reached when the server cannot be set up, before there is a watcher to join.
        std::cerr << kName << ": " << error.what() << "\n";
        return 1;
    }
    return 0;
}
