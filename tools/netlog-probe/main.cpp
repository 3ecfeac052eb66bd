// SPDX-License-Identifier: MIT
// netlog-probe: posts one test batch to a log server exactly as a writer
// would, and says why records do not arrive.
#include "Probe.h"
#include "tamsu_netlog_version.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

const char* const kName = "netlog-probe";

const char* const kUsage =
    "Usage: netlog-probe [OPTION]... ADDRESS\n"
    "Posts one test record to ADDRESS followed by /api/unloadlog, as a writer of\n"
    "the TamsuNetLog logger does, and says what happened and what to change.\n"
    "\n"
    "  ADDRESS       the address as the host registers it, e.g. https://logs.example.com\n"
    "  --worst-case  post the largest batch a writer can send instead of one record\n"
    "  -h, --help    print this help and exit\n"
    "  --version     print the version and exit\n"
    "\n"
    "Exit status: 0 when the server answered 2xx, 1 otherwise (no answer, another\n"
    "status, or an address that writers send nothing to), 2 for a wrong option.\n";

int BadUsage(const std::string& why)
{
    std::cerr << kName << ": " << why << "\n"
              << "Try '" << kName << " --help' for more information.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    bool largest = false;
    std::vector<std::string> addresses;
    bool optionsEnd = false;
    // The first argument that asks for help or the version, or the first
    // that is wrong, decides; "--" ends the options.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnd || argument.empty() || argument[0] != '-') {
            addresses.push_back(argument);
        } else if (argument == "--") {
            optionsEnd = true;
        } else if (argument == "--worst-case") {
            largest = true;
        } else if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (argument == "--version") {
            std::cout << kName << " (TamsuNetLog) " << TAMSU_NETLOG_VERSION << "\n"
                      << "Copyright 2026 The TamsuNetLog authors. MIT licence.\n";
            return 0;
        } else {
            return BadUsage("unknown option '" + argument + "'");
        }
    }
    if (addresses.empty()) {
        return BadUsage("no address given: name the address the host registers");
    }
    if (addresses.size() > 1) {
        return BadUsage("one address only, not " + std::to_string(addresses.size()) +
                        " (the second is '" + addresses[1] + "')");
    }
    try {
        return RunProbe(addresses[0], largest, std::cout);
    } catch (const std::exception& error) {
        std::cout << kName << ": " << error.what() << "\n";
        return 1;
    }
}
