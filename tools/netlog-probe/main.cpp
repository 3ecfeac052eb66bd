// SPDX-License-Identifier: MIT
// netlog-probe: posts one test batch to a log server exactly as a writer
// would, and says why records do not arrive.
#include "Probe.h"

#include <exception>
#include <iostream>
#include <string>

namespace {

const char* const kUsage =
    "usage: netlog-probe [--worst-case] ADDRESS\n"
    "  ADDRESS       the address as the host registers it, e.g. https://logs.example.com\n"
    "  --worst-case  post the largest batch a writer can send instead of one record\n"
    "Posts to ADDRESS + /api/unloadlog as a writer does and says what happened.\n"
    "Exit status: 0 when the server answered 2xx, 1 otherwise, 2 for bad arguments.\n";

}  // namespace

int main(int argc, char** argv)
{
    bool largest = false;
    std::string address;
    int addresses = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--worst-case") {
            largest = true;
        } else if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            address = argument;
            ++addresses;
        }
    }
    if (addresses != 1) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        return RunProbe(address, largest, std::cout);
    } catch (const std::exception& error) {
        std::cout << "netlog-probe: " << error.what() << "\n";
        return 1;
    }
}
