// Reads one primary package list with the updater's reader and prints what it took:
//   primary_bench PRIMARY.xml[.gz]
// Output: one line "packages=N entries=M seconds=S cpu=C maxrss_kb=K pool_strings=P pool_bytes=B",
// where S and C are the wall and CPU seconds of parsePrimary alone.
#include "config/Config.h"
#include "repo/Primary.h"
#include "repo/Repository.h"
#include "support/Logger.h"

#include <rpm/rpmlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <ctime>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PRIMARY\n", argv[0]);
        return 2;
    }
    if (rpmReadConfigFiles(nullptr, nullptr) != 0)
        return 1;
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
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpuEnd);
    double cpu = static_cast<double>(cpuEnd.tv_sec - cpuStart.tv_sec) +
                 static_cast<double>(cpuEnd.tv_nsec - cpuStart.tv_nsec) / 1e9;

    std::size_t entries = 0;
    for (const Package &package : repository.m_mPackages)
        entries += package.m_provides.size() + package.m_requires.size() + package.m_obsoletes.size();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("packages=%zu entries=%zu seconds=%.3f cpu=%.3f maxrss_kb=%ld pool_strings=%zu pool_bytes=%zu\n",
                repository.m_mPackages.size(), entries, elapsed.count(), cpu, usage.ru_maxrss, PoolString::poolCount(),
                PoolString::poolBytes());
    return ok ? 0 : 1;
}
