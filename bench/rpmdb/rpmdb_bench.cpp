// Cost of reading the installed packages from a real rpm database.
//   rpmdb_bench DBPATH REPEATS CHECK_HEADERS(0|1)
// Prints one line of key=value pairs: the number of packages and dependency entries, the
// best and median time of RpmDB::open plus RpmDB::readInstalledPackages, the resident
// memory the list adds and the peak of the process.
#include "bench/lib/ProcessStatus.h"
#include "package/Package.h"
#include "rpmdb/RpmDB.h"
#include "support/Logger.h"

#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using bench::mebibytes;
using bench::now;
using bench::statusKb;

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DBPATH REPEATS CHECK_HEADERS\n", argv[0]);
        return 2;
    }
    const int repeats = std::max(1, std::atoi(argv[2]));
    const bool checkHeaders = std::atoi(argv[3]) != 0;
    theLogger().setThreshold(WARNING);
    if (rpmReadConfigFiles(nullptr, nullptr) != 0)
        return 1;
    rpmPushMacro(nullptr, "_dbpath", nullptr, argv[1], RMIL_CMDLINE);

    std::vector<double> times;
    size_t packages = 0;
    size_t entries = 0;
    long listKb = 0;
    for (int i = 0; i < repeats; ++i) {
        const long before = statusKb("VmRSS:");
        const double start = now();
        std::unique_ptr<PackageList> list;
        {
            RpmDB db;
            if (!db.open(!checkHeaders))
                return 1;
            list = db.readInstalledPackages();
        }
        times.push_back(now() - start);
        if (!list)
            return 1;
        listKb = std::max(listKb, statusKb("VmRSS:") - before);
        packages = list->size();
        entries = 0;
        for (const Package &p : *list)
            entries += p.m_requires.size() + p.m_provides.size();
    }
    std::sort(times.begin(), times.end());
    std::printf("packages=%zu entries=%zu best_s=%.4f median_s=%.4f list_mb=%.1f peak_mb=%.1f\n", packages, entries,
                times.front(), times[times.size() / 2], mebibytes(listKb), mebibytes(statusKb("VmHWM:")));
    rpmFreeMacros(nullptr);
    rpmFreeRpmrc();
    return 0;
}
