// Reads one primary package list with the updater's reader and prints what it took:
//   primary_parse PRIMARY.xml[.gz]
//   primary_parse --closure DBPATH PRIMARY.xml[.gz]
// Output: one line "packages=N entries=M seconds=S cpu=C maxrss_kb=K pool_strings=P pool_bytes=B",
// where S and C are the wall and CPU seconds of parsePrimary alone. With --closure the
// installed packages are then read from the rpm database in DBPATH and the update set is
// chosen and closed as a check-only run does; the line adds "updates=U find_s=F close_s=X"
// (the seconds of choosing and of the closure cycle).
#include "config/Config.h"
#include "package/PoolString.h"
#include "repo/Primary.h"
#include "repo/Repository.h"
#include "resolver/Resolver.h"
#include "support/Logger.h"

#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The update set of a check-only run and its closure: false when the closure fails.
bool closeUpdates(const Repository &repository, std::size_t &count, double &findSeconds, double &closeSeconds)
{
    Config config;
    Resolver resolver;
    if (!resolver.init(config))
        return false;
    auto start = std::chrono::steady_clock::now();
    UpdateSet updates = resolver.findUpdates(repository.packages(), {}, {}, {}, {});
    findSeconds = since(start);
    start = std::chrono::steady_clock::now();
    DependencySet unsatisfied;
    bool satisfied = updates.empty();
    while (!satisfied) {
        satisfied = resolver.checkDependencies(updates, unsatisfied);
        if (!satisfied && !resolver.pullDependencies(repository.packages(), unsatisfied, updates))
            break;
    }
    closeSeconds = since(start);
    count = updates.size();
    return satisfied;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *dbPath = nullptr;
    if (argc == 4 && std::strcmp(argv[1], "--closure") == 0) {
        dbPath = argv[2];
        argv += 2;
        argc -= 2;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s [--closure DBPATH] PRIMARY\n", argv[0]);
        return 2;
    }
    if (rpmReadConfigFiles(nullptr, nullptr) != 0)
        return 1;
    if (dbPath)
        rpmPushMacro(nullptr, "_dbpath", nullptr, dbPath, RMIL_CMDLINE);
    theLogger().setThreshold(WARNING);
    Config config;
    config.cacheDir = "/nonexistent/";
    RepositoryDef def;
    def.id = "bench";
    def.location = "/nonexistent";
    Repository repository(config, def);

    timespec cpuStart{}, cpuEnd{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuStart);
    auto start = std::chrono::steady_clock::now();
    bool ok = parsePrimary(repository, argv[1]);
    double elapsed = since(start);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
    double cpu = static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) +
                 static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e9;

    std::size_t entries = 0;
    for (const Package &package : repository.packages())
        entries += package.m_provides.size() + package.m_requires.size() + package.m_obsoletes.size();
    std::string closure;
    if (ok && dbPath) {
        std::size_t updates = 0;
        double findSeconds = 0, closeSeconds = 0;
        ok = closeUpdates(repository, updates, findSeconds, closeSeconds);
        char text[128];
        std::snprintf(text, sizeof(text), " updates=%zu find_s=%.4f close_s=%.4f", updates, findSeconds, closeSeconds);
        closure = text;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("packages=%zu entries=%zu seconds=%.3f cpu=%.3f maxrss_kb=%ld pool_strings=%zu pool_bytes=%zu%s\n",
                repository.packages().size(), entries, elapsed, cpu, usage.ru_maxrss, PoolString::poolCount(),
                PoolString::poolBytes(), closure.c_str());
    return ok ? 0 : 1;
}
