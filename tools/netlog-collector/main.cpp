// SPDX-License-Identifier: MIT
// netlog-collector: prints what log servers would receive.
#include "Collector.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>

namespace {

const char* const kUsage =
    "Usage: netlog-collector [--host ADDRESS] [--port PORT] [--out FILE] [--quiet]\n"
    "Prints one line per log record that it receives, as a log server would get it.\n"
    "\n"
    "  --host ADDRESS  address to listen on (default 127.0.0.1)\n"
    "  --port PORT     port to listen on (default 8765; 0 picks a free one)\n"
    "  --out FILE      append every record as one JSON line to FILE\n"
    "  --quiet         print no line per record\n"
    "  -h, --help      print this help and exit\n"
    "\n"
    "Takes POST on any path ending in /api/unloadlog; stops on SIGINT or SIGTERM.\n";

enum class Command { kRun, kHelp, kBadUsage };

bool ParsePort(const char* text, int& port)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > 65535) {
        return false;
    }
    port = static_cast<int>(value);
    return true;
}

// Reads the arguments in order: the first that asks for help, or the first
// that is wrong, decides.
Command ParseArguments(int argc, char** argv, CollectorOptions& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--help" || argument == "-h") {
            return Command::kHelp;
        } else if (argument == "--host" && hasValue) {
            options.host = argv[++i];
        } else if (argument == "--port" && hasValue) {
            if (!ParsePort(argv[++i], options.port)) {
                return Command::kBadUsage;
            }
        } else if (argument == "--out" && hasValue) {
            options.jsonLinesFile = argv[++i];
        } else if (argument == "--quiet") {
            options.quiet = true;
        } else {
            return Command::kBadUsage;
        }
    }
    return Command::kRun;
}

}  // namespace

int main(int argc, char** argv)
{
    CollectorOptions options;
    switch (ParseArguments(argc, argv, options)) {
        case Command::kHelp:
            std::cout << kUsage;
            return 0;
        case Command::kBadUsage:
            std::cerr << kUsage;
            return 2;
        case Command::kRun:
            break;
    }
    // The signals are taken by one thread with sigwait, so the server's
    // threads never run a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    try {
        CollectorServer server(options, std::cout);
        std::cout << "netlog-collector listening on http://" << options.host << ":" << server.Port()
                  << std::endl;
        std::thread stopper([&] {
            int signal = 0;
            sigwait(&stopSignals, &signal);
            server.Stop();
        });
        server.Run();
        pthread_kill(stopper.native_handle(), SIGTERM);  // wakes it if Run ended by itself
        stopper.join();
        std::cout << "netlog-collector stopped: " << server.Records() << " records in "
                  << server.Batches() << " batches" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "netlog-collector: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
