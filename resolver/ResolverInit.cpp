#include "config/Config.h"
#include "resolver/Resolver.h"
#include "rpmdb/RpmDB.h"
#include "support/Logger.h"

#include <algorithm>

namespace {

// The installed owners of each path through the database's file index.
void lookUp(RpmDB &db, const std::vector<PoolString> &paths, Resolver::FileOwners &owners)
{
    for (PoolString path : paths)
        owners[path.id()] = db.fileOwners(path.c_str());
}

}  // namespace

bool Resolver::init(const Config &config)
{
    if (m_pInstalled) {
        if (isLogged(ERROR))
            logMessage(ERROR, "attempted to reinitilize a resolver");
        return false;
    }
    // The database is open only inside this block: it must be closed before rpm runs.
    const bool skipHeaderChecks = !config.checkDbHeaders;
    std::unique_ptr<PackageList> installed;
    FileOwners owners;
    {
        RpmDB db;
        if (!db.open(skipHeaderChecks)) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed opening rpm database");
            return false;
        }
        installed = db.readInstalledPackages();
        // The device's own file requirements (a shell for scriptlets, mostly) are looked up
        // while the database is open anyway.
        if (installed) {
            std::vector<PoolString> paths;
            for (const Package &pkg : *installed) {
                for (const Dependency &req : pkg.m_requires) {
                    if (req.isFileDependency())
                        paths.push_back(req.m_sName);
                }
            }
            std::sort(paths.begin(), paths.end(), NameLess());
            paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
            lookUp(db, paths, owners);
        }
    }
    if (!init(std::move(installed)))
        return false;
    m_mFileOwners = std::move(owners);
    // File requirements of repository packages are looked up as the closure meets them, with
    // the database opened for just that (and closed again before anything else runs).
    m_fileLookup = [skipHeaderChecks](const std::vector<PoolString> &paths, FileOwners &found) {
        RpmDB db;
        if (db.open(skipHeaderChecks))
            lookUp(db, paths, found);
    };
    return true;
}
