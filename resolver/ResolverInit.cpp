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
    return init(config, readInstalled(config));
}

Resolver::InstalledRead Resolver::readInstalled(const Config &config, bool mayRecover)
{
    InstalledRead read;
    // The database is open only inside this function: it must be closed before rpm runs.
    RpmDB db;
    if (!db.open(!config.checkDbHeaders, mayRecover)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed opening rpm database");
        return read;
    }
    read.opened = true;
    read.installed = db.readInstalledPackages();
    // The device's own file requirements (a shell for scriptlets, mostly) are looked up
    // while the database is open anyway.
    if (read.installed) {
        std::vector<PoolString> paths;
        for (const Package &pkg : *read.installed) {
            for (const Dependency &req : pkg.m_requires) {
                if (req.isFileDependency())
                    paths.push_back(req.m_sName);
            }
        }
        std::sort(paths.begin(), paths.end(), NameLess());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        lookUp(db, paths, read.owners);
    }
    return read;
}

bool Resolver::init(const Config &config, InstalledRead read)
{
    if (m_pInstalled) {
        if (isLogged(ERROR))
            logMessage(ERROR, "attempted to reinitilize a resolver");
        return false;
    }
    if (!read.opened || !init(std::move(read.installed)))
        return false;
    m_mFileOwners = std::move(read.owners);
    // File requirements of repository packages are looked up as the closure meets them, with
    // the database opened for just that (and closed again before anything else runs).
    const bool skipHeaderChecks = !config.checkDbHeaders;
    m_fileLookup = [skipHeaderChecks](const std::vector<PoolString> &paths, FileOwners &found) {
        RpmDB db;
        if (db.open(skipHeaderChecks))
            lookUp(db, paths, found);
    };
    return true;
}
