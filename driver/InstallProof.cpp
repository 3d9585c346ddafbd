#include "driver/InstallProof.h"

#include "rpmdb/RpmDB.h"
#include "support/Logger.h"

#include <rpm/rpmver.h>

namespace {

// Negative when the build is older than the package, 0 when it is the same, positive when newer.
int compareBuild(const RpmDB::InstalledBuild &build, const JournalPackage &package)
{
    if (build.epoch != package.epoch)
        return build.epoch < package.epoch ? -1 : 1;
    const int version = rpmvercmp(build.version.c_str(), package.version.c_str());
    if (version != 0)
        return version;
    return rpmvercmp(build.release.c_str(), package.release.c_str());
}

std::string buildLabel(const std::string &name, const RpmDB::InstalledBuild &build)
{
    JournalPackage package;
    package.name = name;
    package.epoch = build.epoch;
    package.version = build.version;
    package.release = build.release;
    package.arch = build.arch;
    return package.label();
}

// What the database shows wrong about the package; empty when it shows the installation.
// found tells whether the package's own build is installed.
std::string difference(RpmDB &db, const JournalPackage &package, bool &found)
{
    std::vector<RpmDB::InstalledBuild> builds;
    if (!db.installedBuilds(package.name, builds))
        return "the database cannot be searched";
    found = false;
    std::string older;
    for (const RpmDB::InstalledBuild &build : builds) {
        // A package that names no architecture matches a build of any.
        if (!package.arch.empty() && build.arch != package.arch)
            continue;
        const int order = compareBuild(build, package);
        if (order == 0)
            found = true;
        else if (order < 0)
            older += (older.empty() ? "" : ", ") + buildLabel(package.name, build);
    }
    std::string text;
    if (!found)
        text = "not installed";
    if (!older.empty())
        text += (text.empty() ? "" : ", ") + std::string("older build left beside it: ") + older;
    return text;
}

}  // namespace

Proof proveInstalled(const std::vector<JournalPackage> &packages, bool skipHeaderChecks)
{
    std::string failed;
    bool anyFound = false;
    RpmDB db;
    const bool opened = db.open(skipHeaderChecks);
    for (const JournalPackage &package : packages) {
        bool found = false;
        const std::string wrong = opened ? difference(db, package, found) : "the database cannot be opened";
        anyFound = anyFound || found;
        if (!wrong.empty())
            failed += (failed.empty() ? "" : "; ") + package.label() + " (" + wrong + ")";
    }
    if (failed.empty())
        return Proof::PROVEN;
    if (isLogged(ERROR))
        logMessage(ERROR, "rpm database does not show the installation of: %s", failed.c_str());
    return anyFound ? Proof::PARTIAL : Proof::UNCHANGED;
}
