// Resolver cost on a synthetic device and repository, generated in code from a fixed seed.
//   resolver_bench REPO_PACKAGES INSTALLED_PACKAGES [SEED]
//   resolver_bench --rpmdb DBPATH     (Resolver::init reading a real rpm database)
//   resolver_bench --testsolv DIR REPO_PACKAGES INSTALLED_PACKAGES [SEED]
//                                      (the same world as a libsolv test case DIR/update.t)
// Prints one line of key=value pairs: generation time and resident memory, the time of
// Resolver::findUpdates, of the closure cycle (check, pull, check ... as the update run
// drives it) and of the updater check, the sizes of the results and the peak memory.
//
// Shape: every repository package has 10 provides (its name, 4 sonames, 5 versioned
// capabilities) and 15 requires (one file, 14 capabilities of other packages); one name in
// ten has two versions. The installed packages are a random subset of the names, mostly
// older than the repository (70%), some equal (20%) or newer (10%); 1% of the names new
// to the device obsolete an installed one. Requirements point mostly at installed names,
// so the closure pulls a limited set of new packages over several cycles.
#include "bench/lib/ProcessStatus.h"
#include "config/Config.h"
#include "package/Package.h"
#include "resolver/Resolver.h"
#include "support/Logger.h"

#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bench::mebibytes;
using bench::now;
using bench::statusKb;

std::string name(int i)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "pkg-%06d", i);
    return buffer;
}

// The i-th provide (0..9) of package j, as a requirement on it.
Dependency capability(int j, int k)
{
    char buffer[64];
    if (k == 0)
        return Dependency(name(j), EVR::parse("1.0"), SENSE_GREATER | SENSE_EQUAL);
    if (k < 5) {
        std::snprintf(buffer, sizeof buffer, "lib%s.so.%d()(64bit)", name(j).c_str(), k);
        return Dependency(PoolString(buffer));
    }
    std::snprintf(buffer, sizeof buffer, "%s-cap%d", name(j).c_str(), k);
    return Dependency(PoolString(buffer), EVR::parse("1.0"), SENSE_GREATER | SENSE_EQUAL);
}

std::vector<Dependency> provides(int j, const EVR &evr)
{
    std::vector<Dependency> out;
    out.emplace_back(PoolString(name(j)), evr, SENSE_EQUAL);
    for (int k = 1; k < 10; ++k) {
        Dependency d = capability(j, k);
        if (d.m_iFlags != 0) {
            d.m_evr = evr;
            d.m_iFlags = SENSE_EQUAL;
        }
        out.push_back(d);
    }
    return out;
}

struct World {
    PackageList repository;
    std::unique_ptr<PackageList> installed = std::make_unique<PackageList>();
};

World generate(int n, int m, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<int> order(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        order[static_cast<std::size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<char> isInstalled(static_cast<std::size_t>(n), 0);
    std::vector<int> installedNames(order.begin(), order.begin() + std::min(m, n));
    std::vector<int> otherNames(order.begin() + std::min(m, n), order.end());
    for (int i : installedNames)
        isInstalled[static_cast<std::size_t>(i)] = 1;

    auto pick = [&](const std::vector<int> &from) { return from[rng() % from.size()]; };
    // Requirements of a package: mostly on installed names; a few on names new to the device.
    auto requirements = [&](int self, bool onlyInstalled, int newPercent) {
        std::vector<Dependency> out;
        out.emplace_back(PoolString("/usr/lib/" + name(self) + "/data"));
        for (int r = 0; r < 14; ++r) {
            bool fresh = !onlyInstalled && !otherNames.empty() && static_cast<int>(rng() % 100) < newPercent;
            int j = fresh ? pick(otherNames) : pick(installedNames);
            if (j == self)
                continue;
            out.push_back(capability(j, static_cast<int>(rng() % 10)));
        }
        if (!onlyInstalled && rng() % 1000 == 0)
            out.emplace_back(PoolString("missing-capability-" + name(self)));
        return out;
    };

    World world;
    for (int i = 0; i < n; ++i) {
        int versions = rng() % 10 == 0 ? 2 : 1;
        int base = 10 + static_cast<int>(rng() % 50);
        for (int v = 0; v < versions; ++v) {
            Package pkg;
            pkg.m_sName = name(i);
            pkg.m_sGroup = i % 50 == 0 ? "Addons" : "System";
            pkg.m_evr = EVR(0, PoolString("1." + std::to_string(base + v)), PoolString(std::to_string(1 + rng() % 5)));
            pkg.m_provides.assign(provides(i, pkg.m_evr));
            pkg.m_requires.assign(requirements(i, false, isInstalled[static_cast<std::size_t>(i)] ? 2 : 3));
            if (!isInstalled[static_cast<std::size_t>(i)] && rng() % 100 == 0)
                pkg.m_obsoletes.assign(
                    {Dependency(PoolString(name(pick(installedNames))), EVR::parse("99"), SENSE_LESS)});
            pkg.setLocation("Packages/" + name(i) + "-" + pkg.m_evr.m_sVersion.str() + ".armv7hl.rpm");
            pkg.m_checksum = Checksum{std::string(64, 'a'), "sha256"};
            world.repository.insert(std::move(pkg));
        }
        if (isInstalled[static_cast<std::size_t>(i)]) {
            int roll = static_cast<int>(rng() % 10);
            int version = roll < 7 ? base - 1 : (roll < 9 ? base + versions - 1 : base + versions + 3);
            Package pkg;
            pkg.m_sName = name(i);
            const Package &newest = *std::prev(world.repository.equalRange(pkg.m_sName).end());
            pkg.m_evr = EVR(0, PoolString("1." + std::to_string(version)),
                            roll < 7 || roll >= 9 ? PoolString("1") : newest.m_evr.m_sRelease);
            if (roll >= 7 && roll < 9)
                pkg.m_evr = newest.m_evr;
            pkg.m_provides.assign(provides(i, pkg.m_evr));
            pkg.m_requires.assign(requirements(i, true, 0));
            world.installed->insert(std::move(pkg));
        }
    }
    return world;
}

}  // namespace

// The same world as a libsolv test case (testsolv DIR/update.t): the installed packages as the
// system repository, the repository as "available", and the job "update all".
void writeTags(const std::string &path, const PackageList &list)
{
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (!out)
        return;
    auto evr = [](const EVR &e) {
        std::string text = e.m_iEpoch ? std::to_string(e.m_iEpoch) + ":" : std::string();
        text += e.m_sVersion.str();
        if (!e.m_sRelease.empty())
            text += "-" + e.m_sRelease.str();
        return text;
    };
    auto deps = [&](const char *tag, const DependencySet &set) {
        for (const Dependency &d : set) {
            // Nothing provides the file requirements: the updater leaves them to rpm, so libsolv
            // is not given them either (it would refuse every update for them).
            if (d.isFileDependency())
                continue;
            if (d.m_iFlags == 0 || d.m_evr.m_sVersion.empty())
                std::fprintf(out, "=%s: %s\n", tag, d.m_sName.c_str());
            else
                std::fprintf(out, "=%s: %s %s %s\n", tag, d.m_sName.c_str(), d.senseText(), evr(d.m_evr).c_str());
        }
    };
    std::fprintf(out, "=Ver: 3.0\n");
    for (const Package &pkg : list) {
        std::fprintf(out, "=Pkg: %s %s %s noarch\n", pkg.m_sName.c_str(),
                     (pkg.m_evr.m_iEpoch ? std::to_string(pkg.m_evr.m_iEpoch) + ":" : std::string())
                         .append(pkg.m_evr.m_sVersion.view())
                         .c_str(),
                     pkg.m_evr.m_sRelease.c_str());
        deps("Prv", pkg.m_provides);
        deps("Req", pkg.m_requires);
        deps("Obs", pkg.m_obsoletes);
    }
    std::fclose(out);
}

int writeTestsolv(const std::string &dir, int n, int m, unsigned seed)
{
    World world = generate(n, m, seed);
    writeTags(dir + "/system.repo", *world.installed);
    writeTags(dir + "/available.repo", world.repository);
    std::FILE *out = std::fopen((dir + "/update.t").c_str(), "w");
    if (!out)
        return 1;
    std::fprintf(out, "repo system 0 testtags system.repo\nrepo available 0 testtags available.repo\n"
                      "system x86_64 rpm system\njob update all packages\nresult transaction,problems <inline>\n");
    std::fclose(out);
    return 0;
}

int readDatabase(const char *dbpath)
{
    if (rpmReadConfigFiles(nullptr, nullptr) != 0)
        return 1;
    rpmPushMacro(nullptr, "_dbpath", nullptr, dbpath, RMIL_CMDLINE);
    for (bool checkHeaders : {false, true}) {
        long rssStart = statusKb("VmRSS:");
        double t0 = now();
        Config config;
        config.checkDbHeaders = checkHeaders;
        Resolver resolver;
        if (!resolver.init(config))
            return 1;
        double seconds = now() - t0;
        std::size_t entries = 0;
        for (const Package &pkg : *resolver.installed())
            entries += pkg.m_provides.size() + pkg.m_requires.size();
        std::printf("check_headers=%d installed=%zu entries=%zu init_s=%.3f list_mb=%.1f peak_mb=%.1f\n",
                    checkHeaders ? 1 : 0, resolver.installed()->size(), entries, seconds,
                    mebibytes(statusKb("VmRSS:") - rssStart), mebibytes(statusKb("VmHWM:")));
    }
    rpmFreeMacros(nullptr);
    rpmFreeRpmrc();
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--rpmdb")
        return readDatabase(argv[2]);
    if (argc >= 5 && std::string(argv[1]) == "--testsolv")
        return writeTestsolv(argv[2], std::atoi(argv[3]), std::atoi(argv[4]),
                             argc > 5 ? static_cast<unsigned>(std::atoi(argv[5])) : 20261218u);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s REPO_PACKAGES INSTALLED_PACKAGES [SEED]\n", argv[0]);
        return 2;
    }
    int n = std::atoi(argv[1]);
    int m = std::atoi(argv[2]);
    unsigned seed = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 20261218u;
    theLogger().setThreshold(INFO);

    long rssStart = statusKb("VmRSS:");
    double t0 = now();
    World world = generate(n, m, seed);
    double genSeconds = now() - t0;
    long rssGenerated = statusKb("VmRSS:");
    std::size_t entries = 0;
    for (const Package &pkg : world.repository)
        entries += pkg.m_provides.size() + pkg.m_requires.size() + pkg.m_obsoletes.size();

    Resolver resolver;
    if (!resolver.init(std::move(world.installed)))
        return 1;

    t0 = now();
    UpdateSet updates = resolver.findUpdates(world.repository, {}, {"pkg-000000"}, {"Addons"}, {});
    double findSeconds = now() - t0;
    std::size_t chosen = updates.size();

    // The closure cycle exactly as the update run drives it, counting its rounds.
    t0 = now();
    DependencySet unsatisfied;
    int cycles = 0;
    bool satisfied = false;
    for (;;) {
        ++cycles;
        if (resolver.checkDependencies(updates, unsatisfied)) {
            satisfied = true;
            break;
        }
        if (!resolver.pullDependencies(world.repository, unsatisfied, updates))
            break;
    }
    double closeSeconds = now() - t0;

    t0 = now();
    DependencySet failed;
    bool updaterOk =
        resolver.checkProvide(Dependency("updater-running", EVR::parse("1.8.2"), SENSE_EQUAL), updates, failed);
    double provideSeconds = now() - t0;

    std::printf("repo=%d installed=%d entries=%zu gen_s=%.3f lists_mb=%.1f find_s=%.4f chosen=%zu close_s=%.4f "
                "cycles=%d final=%zu satisfied=%d unsatisfied=%zu check_provide_s=%.5f updater_ok=%d "
                "pool_strings=%zu pool_mb=%.1f peak_mb=%.1f\n",
                n, m, entries, genSeconds, mebibytes(rssGenerated - rssStart), findSeconds, chosen, closeSeconds,
                cycles, updates.size(), satisfied ? 1 : 0, unsatisfied.size(), provideSeconds, updaterOk ? 1 : 0,
                PoolString::poolCount(), static_cast<double>(PoolString::poolBytes()) / 1048576.0,
                mebibytes(statusKb("VmHWM:")));
    return 0;
}
