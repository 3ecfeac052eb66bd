// SPDX-License-Identifier: MIT
// A host that loads the library with dlopen, logs to a server through it,
// then unloads it again (dlclose), as hosts with plug-ins do:
//     unload_host SHIM ADDRESS [fork]
// SHIM is a module that links the library and logs to ADDRESS from its
// LogTo(). Prints "threads_before=N", "threads_after=N" (the process's
// threads before the load and after the unload) and "mapped_after=..." (the
// project's libraries still mapped after it, none expected), and returns 0.
// With "fork", a thread of the host's forks in a loop from before the
// unload until after it (each child exits at once with 0), and it prints
// "forks=N" and "children_failed=N" as well.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// Forks until told to stop, then says how many and how many children
// failed.
class ForkingThread {
public:
    void Start()
    {
        m_thread = std::thread([this] {
            while (!m_stop) {
                const pid_t pid = ::fork();
                if (pid == 0) {
                    ::_exit(0);
                }
                int status = 0;
                if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
                    WEXITSTATUS(status) != 0) {
                    ++m_failed;
                }
                ++m_forks;
            }
        });
    }
    void WaitForForks(int n) const
    {
        while (m_forks.load() < n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    int Forks() const { return m_forks.load(); }
    void Stop()
    {
        m_stop = true;
        m_thread.join();
        std::printf("forks=%d\nchildren_failed=%d\n", m_forks.load(), m_failed.load());
    }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_forks{0};
    std::atomic<int> m_failed{0};
};

}  // namespace

int main(int argc, char** argv)
{
    const bool forking = argc == 4 && std::strcmp(argv[3], "fork") == 0;
    if (argc != 3 && !forking) {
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
    ForkingThread forks;
    if (forking) {
        forks.Start();
        forks.WaitForForks(1);
    }
    ::dlclose(shim);
    if (forking) {
        forks.WaitForForks(forks.Forks() + 20);  // some after the unload too
        forks.Stop();
    }
    std::printf("threads_before=%d\nthreads_after=%d\nmapped_after=%s\n", before, Threads(),
                MappedLibraries().c_str());
    return 0;
}
