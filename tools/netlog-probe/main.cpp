// SPDX-License-Identifier: MIT
// netlog-probe: posts one test batch to a log server exactly as a writer
// would, and says why records do not arrive.
#include "Probe.h"
#include "tamsu_netlog_version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

const char* const kName = "netlog-probe";

// Longer than any pass phrase a PEM key can be opened with.
constexpr std::size_t kPassphraseMax = 1024;

const char* const kUsage =
    "Usage: netlog-probe [OPTION]... ADDRESS\n"
    "Posts one test record to ADDRESS followed by /api/unloadlog, as a writer of\n"
    "the TamsuNetLog logger does, and says what happened and what to change.\n"
    "--header and the TLS options give it what the host gives the server, each\n"
    "taking what the library's call takes.\n"
    "\n"
    "  ADDRESS                 the address as the host registers it,\n"
    "                          e.g. https://logs.example.com\n"
    "  --worst-case            post the largest batch a writer can send instead\n"
    "                          of one record\n"
    "  --header 'NAME: VALUE'  add this request header, as SetHTTPServerHeaders\n"
    "                          does (repeatable; refused as it refuses; values\n"
    "                          are never shown)\n"
    "  --cacert FILE           trust the CA certificates in FILE (PEM) instead of\n"
    "                          the system store: SetHTTPServerTLS's strCAFile\n"
    "  --capath DIR            trust the CA certificates in DIR (hashed, as\n"
    "                          'openssl rehash' leaves it): strCAPath\n"
    "  --cert FILE             show this client certificate (PEM), for a server\n"
    "                          that requires one: strClientCertFile\n"
    "  --key FILE              its private key (PEM): strClientKeyFile\n"
    "  --key-passphrase-file FILE\n"
    "                          open an encrypted key with the pass phrase on the\n"
    "                          first line of FILE (never shown):\n"
    "                          strClientKeyPassphrase\n"
    "  -h, --help              print this help and exit\n"
    "  --version               print the version and exit\n"
    "\n"
    "An option's value follows it, or is joined to it by '=' (--cacert=FILE).\n"
    "\n"
    "Exit status: 0 when the server answered 2xx, 1 otherwise (no answer, another\n"
    "status, or an address that writers send nothing to), 2 for a wrong option or\n"
    "a setting the library would refuse.\n";

int BadUsage(const std::string& why)
{
    std::cerr << kName << ": " << why << "\n"
              << "Try '" << kName << " --help' for more information.\n";
    return 2;
}

// An option that takes a file or directory, and where its value goes.
struct FileOption {
    const char* name;
    std::string* value;
};

struct ParsedLine {
    ProbeSettings settings;
    std::string passphraseFile;
    std::vector<std::string> addresses;
};

// The first line of the file, without its line end; false with why.
bool ReadPassphrase(const std::string& file, std::string& phrase, std::string& why)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        why = "cannot read " + file + ": " + std::system_category().message(errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        why = file + " is not a file";
        return false;
    }
    std::string text(kPassphraseMax + 2, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t got = ::read(fd, &text[length], text.size() - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            why = "cannot read " + file + ": " + std::system_category().message(errno);
            ::close(fd);
            return false;
        }
        if (got == 0) {
            break;
        }
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text.resize(length);
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r') {
        text.pop_back();
    }
    if (text.size() > kPassphraseMax) {
        why = "the first line of " + file + " is longer than " + std::to_string(kPassphraseMax) +
              " bytes, more than a key's pass phrase can be";
        return false;
    }
    if (text.empty()) {
        why = file + " holds no pass phrase on its first line";
        return false;
    }
    phrase = text;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    ParsedLine line;
    tag_NetLogServerTLS& tls = line.settings.tls;
    const FileOption fileOptions[] = {
        {"--cacert", &tls.strCAFile},
        {"--capath", &tls.strCAPath},
        {"--cert", &tls.strClientCertFile},
        {"--key", &tls.strClientKeyFile},
        {"--key-passphrase-file", &line.passphraseFile},
    };
    bool optionsEnd = false;
    // The first argument that asks for help or the version, or the first
    // that is wrong, decides; "--" ends the options.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (optionsEnd || argument.empty() || argument[0] != '-') {
            line.addresses.push_back(argument);
            continue;
        }
        if (argument == "--") {
            optionsEnd = true;
            continue;
        }
        if (argument == "--worst-case") {
            line.settings.largest = true;
            continue;
        }
        if (argument == "--help" || argument == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (argument == "--version") {
            std::cout << kName << " (TamsuNetLog) " << TAMSU_NETLOG_VERSION << "\n"
                      << "Copyright 2026 The TamsuNetLog authors. MIT licence.\n";
            return 0;
        }
        // An option with a value: "--name VALUE" or "--name=VALUE".
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const FileOption* const file =
            std::find_if(std::begin(fileOptions), std::end(fileOptions),
                         [&](const FileOption& option) { return name == option.name; });
        if (name != "--header" && file == std::end(fileOptions)) {
            return BadUsage("unknown option '" + argument + "'");
        }
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            return BadUsage(name + " needs a value");
        }
        if (name == "--header") {
            ExtraHeader header;
            std::string why;
            if (!ParseHeaderLine(value, header, why)) {
                return BadUsage("--header: " + why);
            }
            line.settings.headers.push_back(header);
        } else if (value.empty()) {
            return BadUsage(name + " needs a file name");
        } else if (!file->value->empty()) {
            return BadUsage(name + " is given twice");
        } else {
            *file->value = value;
        }
    }
    if (line.addresses.empty()) {
        return BadUsage("no address given: name the address the host registers");
    }
    if (line.addresses.size() > 1) {
        return BadUsage("one address only, not " + std::to_string(line.addresses.size()) +
                        " (the second is '" + line.addresses[1] + "')");
    }
    const std::string& address = line.addresses[0];
    try {
        // Refused before any request, as SetHTTPServerHeaders refuses it.
        const std::string headersProblem = ExtraHeadersProblem(address, line.settings.headers);
        if (!headersProblem.empty()) {
            return BadUsage("--header: " + headersProblem);
        }
        if (!line.passphraseFile.empty()) {
            std::string why;
            if (!ReadPassphrase(line.passphraseFile, line.settings.tls.strClientKeyPassphrase,
                                why)) {
                return BadUsage("--key-passphrase-file: " + why);
            }
        }
        return RunProbe(address, line.settings, std::cout);
    } catch (const std::exception& error) {
        std::cout << kName << ": " << error.what() << "\n";
        return 1;
    }
}
