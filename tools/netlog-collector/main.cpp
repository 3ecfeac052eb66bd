// SPDX-License-Identifier: MIT
// netlog-collector: prints what log servers would receive.
#include "Collector.h"
#include "tamsu_netlog_version.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>

namespace {

// Runs the collector from the command line until a signal stops it. ParseArguments either fills
// the options or returns a command that ends the program at once. main then blocks the signals,
// creates the server and starts a watcher thread that waits for them: SIGUSR1 prints the counts,
// the other two call Stop, which lets Run return in the main thread. The watcher is joined before
// the final summary is printed.
const char* const kName = "netlog-collector";

const char* const kUsage =
    "Usage: netlog-collector [OPTION]...\n"
    "Takes the batches that the TamsuNetLog logger posts and prints one line per\n"
    "record, as a log server would get it.\n"
    "\n"
    "  --host ADDRESS  address to listen on (default 127.0.0.1; ::1 for IPv6)\n"
    "  --port PORT     port to listen on (default 8765; 0 picks a free one)\n"
    "  --out FILE      append every record as one JSON line to FILE\n"
    "  --quiet         print no line per record\n"
    "  --strict        answer 400 to a batch whose body is not strict UTF-8, as a\n"
    "                  strict JSON server does, and neither print, write nor count\n"
    "                  its records\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "Takes POST on any path ending in /api/unloadlog and prints the address to\n"
    "register once it listens. From the headers X-NetLog-Stream, X-NetLog-Sequence\n"
    "and X-NetLog-Host of each batch it counts, per stream, the records received\n"
    "and those missing; a JSON line carries its record's stream and seq. SIGUSR1\n"
    "prints the counts and carries on; SIGINT or SIGTERM prints them and stops.\n"
    "A batch whose body is not strict UTF-8 is reported with its first offending\n"
    "byte and counted per stream, taken or, with --strict, refused.\n"
    "\n"
    "Exit status: 0 once stopped by a signal, 1 when it cannot listen or open\n"
    "FILE, 2 for a wrong option.\n";

enum class Command { kRun, kHelp, kVersion, kBadUsage };

// What was wrong with the command line, for standard error.
struct Parsed {
    // Running is the default, so a plain Parsed{} at the end of ParseArguments means that no
    // argument was refused.
    Command command = Command::kRun;
    std::string why;
};

Parsed Wrong(const std::string& why) { return Parsed{Command::kBadUsage, why}; }

bool ParsePort(const std::string& text, int& port)
{
    // Five digits at most keep strtol from overflowing, and digits only rule out the sign and
    // leading spaces it would accept. "00080" passes as 80; "70000" gets past this test and fails
    // the range check below.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > 65535) {
        return false;
    }
    // Set only on success, so a refused text leaves the caller's port alone.
    port = static_cast<int>(value);
    return true;
}

// Reads the arguments in order: the first that asks for help or the
// version, or the first that is wrong, decides. An option's value comes
// after it ("--port 0") or after an equals sign ("--port=0").
Parsed ParseArguments(int argc, char** argv, CollectorOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        std::string value;
        bool hasValue = false;
        const std::size_t equals = argument.find('=');
        // Only an argument that begins with "--" is split, and at its first equals sign:
        // "--out=a=b" gives "--out" and "a=b".
        if (argument.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = argument.substr(equals + 1);
            argument.resize(equals);
            hasValue = true;
        }
        const bool takesValue = argument == "--host" || argument == "--port" || argument == "--out";
        if (takesValue && !hasValue) {
            if (i + 1 >= argc) {
                return Wrong(argument + " needs a value");
            }
            // The next argument is taken whatever it looks like, so "--out --quiet" names a file
            // "--quiet". Advancing i keeps the loop from reading it again as an option.
            value = argv[++i];
            hasValue = true;
        }
        // Refuses "--quiet=1". It comes before the names are compared, so an unknown option with
        // an equals sign gets this message too.
        if (!takesValue && hasValue) {
            return Wrong(argument + " takes no value");
        }
        if (argument == "--help" || argument == "-h") {
            return Parsed{Command::kHelp, ""};
        } else if (argument == "--version") {
            return Parsed{Command::kVersion, ""};
        } else if (argument == "--host") {
            // A bracketed IPv6 address, as a URL writes it, is taken too.
            if (value.size() > 2 && value.front() == '[' && value.back() == ']') {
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
    return Parsed{};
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
        case Command::kRun:
            break;
    }
    // The signals are taken by one thread with sigwait, so the server's
    // threads never run a handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // Must come before any thread starts, because new threads inherit the mask. sigwait also needs
    // its signals blocked: otherwise the default action of SIGINT would end the process with no
    // summary.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        CollectorServer server(options, std::cout);
        // The port is asked of the server, since with --port 0 the options hold no usable number.
        // std::endl flushes, so a script reading through a pipe gets the address at once.
        std::cout << kName << " listening on http://" << HostForUrl(options.host) << ":"
                  << server.Port() << std::endl;
        // The thread uses signals and server by reference; both outlive it because it is joined
        // before this block ends.
        std::thread watcher([&] {
            int signal = 0;
            // SIGUSR1 keeps the loop going; SIGINT, SIGTERM or a failing sigwait leaves it and
            // stops the server.
            while (sigwait(&signals, &signal) == 0 && signal == SIGUSR1) {
                server.PrintSummary(std::string(kName) + " so far:");
            }
            server.Stop();
        });
        server.Run();
        // Without this, join would wait forever when Run returns while the watcher is still in
        // sigwait. SIGTERM is blocked in that thread, so only sigwait can take it.
        pthread_kill(watcher.native_handle(), SIGTERM);  // wakes it if Run ended by itself
        watcher.join();
        // Printed after the join, so no SIGUSR1 summary can follow the final one.
        server.PrintSummary(std::string(kName) + " stopped:");
    } catch (const std::exception& error) {
        // A server that cannot bind or open its file throws from its constructor and ends here,
        // before the listening line is printed.
        std::cerr << kName << ": " << error.what() << "\n";
        return 1;
    }
    return 0;
}
