// SPDX-License-Identifier: MIT
// Drives a libFuzzer target without libFuzzer, for builds without clang and
// for the sanitizer builds of the suite: every file named on the command
// line or found in a named directory, then --generated N inputs from a
// seeded generator that favours the bytes a body builder gets wrong (control
// bytes, quotes, backslashes, bytes from 0x80 up). The same inputs on every
// run, so a failure can be repeated. A fault ends the run through the
// target's own abort.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

void RunFile(const std::filesystem::path& path, std::size_t& ran)
{
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++ran;
}

uint8_t InterestingByte(std::mt19937& random)
{
    static const uint8_t kSpecial[] = {'"',  '\\', '/',  0x7F, 0x00, 0x08,
                                       0x09, 0x0A, 0x0C, 0x0D, 0x1F};
    switch (random() % 5) {
        case 0:
            return static_cast<uint8_t>(random() % 0x20);
        case 1:
            return kSpecial[random() % sizeof kSpecial];
        case 2:
            return static_cast<uint8_t>(0x80 + random() % 0x80);
        case 3:
            return static_cast<uint8_t>(0x20 + random() % 0x60);
        default:
            return static_cast<uint8_t>(random() % 0x100);
    }
}

void RunGenerated(std::size_t count, std::size_t& ran)
{
    std::mt19937 random(20241126);
    std::vector<uint8_t> input;
    for (std::size_t i = 0; i < count; ++i) {
        input.resize(random() % 700);
        for (auto& byte : input) {
            byte = InterestingByte(random);
        }
        // Short length fields keep several records in one input.
        for (std::size_t at = 4; at + 1 < input.size(); at += 2 + 64) {
            input[at] = static_cast<uint8_t>(random() % 64);
            input[at + 1] = 0;
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++ran;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t ran = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--generated") == 0 && i + 1 < argc) {
            RunGenerated(std::strtoul(argv[++i], nullptr, 10), ran);
            continue;
        }
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                RunFile(entry.path(), ran);
            }
        } else {
            RunFile(path, ran);
        }
    }
    if (ran == 0) {
        std::fprintf(stderr, "usage: %s [--generated N] FILE_OR_DIRECTORY...\n", argv[0]);
        return 2;
    }
    std::printf("%zu inputs, no fault\n", ran);
    return 0;
}
