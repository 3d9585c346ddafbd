#include "config/Config.h"
#include "resolver/Resolver.h"
#include "rpmdb/RpmDB.h"
#include "support/Logger.h"

#include <malloc.h>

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
    return internRead(readInstalledHeaders(config, mayRecover));
}

Resolver::HeadersRead Resolver::readInstalledHeaders(const Config &config, bool mayRecover)
{
    HeadersRead read;
    {
        // The database is open only inside this block: it must be closed before rpm runs.
        RpmDB db;
        if (!db.open(!config.checkDbHeaders, mayRecover)) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed opening rpm database");
            return read;
        }
        read.opened = true;
        auto headers = std::make_unique<InstalledHeaders>();
        if (!db.readInstalledHeaders(*headers))
            return read;
        // The device's own file requirements (a shell for scriptlets, mostly) are looked up
        // while the database is open anyway.
        for (std::string_view path : headers->fileRequirements())
            read.owners.emplace_back(path, db.fileOwnerNames(std::string(path).c_str()));
        read.headers = std::move(headers);
    }
    // The database's pages and headers are free again; they go back to the system now rather
    // than staying with the heap of the thread that read them (a thread of its own, beside the
    // list's parse) for the rest of the run.
    malloc_trim(0);
    return read;
}

Resolver::InstalledRead Resolver::internRead(HeadersRead headersRead)
{
    InstalledRead read;
    read.opened = headersRead.opened;
    if (!headersRead.headers)
        return read;
    read.installed = headersRead.headers->packages();
    for (const auto &[path, names] : headersRead.owners)
        read.owners[PoolString(path).id()].assign(names.begin(), names.end());
    // The headers' texts are in the pool now.
    headersRead = HeadersRead();
    malloc_trim(0);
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
