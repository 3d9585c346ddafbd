#include "config/Config.h"
#include "resolver/Resolver.h"
#include "rpmdb/RpmDB.h"
#include "support/Logger.h"

bool Resolver::init(const Config &config)
{
    if (m_pInstalled) {
        if (isLogged(ERROR))
            logMessage(ERROR, "attempted to reinitilize a resolver");
        return false;
    }
    // The database is open only inside this block: it must be closed before rpm runs.
    std::unique_ptr<PackageList> installed;
    {
        RpmDB db;
        if (!db.open(!config.checkDbHeaders)) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed opening rpm database");
            return false;
        }
        installed = db.readInstalledPackages();
    }
    return init(std::move(installed));
}
