// SPDX-License-Identifier: MIT
// A host that loads the library with dlopen, logs to a server through it,
// then unloads it again (dlclose), as hosts with plug-ins do:
//     unload_host SHIM ADDRESS
// SHIM is a module that links the library and logs to ADDRESS from its
// LogTo(). Prints "threads_before=N", "threads_after=N" (the process's
// threads before the load and after the unload) and "mapped_after=..." (the
// project's libraries still mapped after it, none expected), and returns 0.
#include <dirent.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace {

using Entry = void (*)(const char*);

int Threads()
{
    int threads = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) {
            threads += entry->d_name[0] != '.' ? 1 : 0;
        }
        ::closedir(tasks);
    }
    return threads;
}

std::string MappedLibraries()
{
    std::set<std::string> mapped;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t at = line.find("libTamsu");
        if (at != std::string::npos) {
            mapped.insert(line.substr(at, line.find(".so", at) - at));
        }
    }
    std::string names;
    for (const std::string& name : mapped) {
        names += (names.empty() ? "" : ",") + name;
    }
    return names;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    // A thread first, so that a sanitizer's own, which starts with the
    // process's second thread, is there before the count.
    std::thread([] {}).join();
    const int before = Threads();
    void* shim = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    const auto logTo = shim != nullptr ? reinterpret_cast<Entry>(::dlsym(shim, "LogTo")) : nullptr;
    if (logTo == nullptr) {
        std::printf("shim=%s\n", ::dlerror());
        return 1;
    }
    logTo(argv[2]);
    // Its writer posts it while the host goes on; the unload then waits for
    // the post in progress, if any.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::dlclose(shim);
    std::printf("threads_before=%d\nthreads_after=%d\nmapped_after=%s\n", before, Threads(),
                MappedLibraries().c_str());
    return 0;
}
