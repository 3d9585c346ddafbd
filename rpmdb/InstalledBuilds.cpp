#include "rpmdb/RpmDB.h"
#include "rpmdb/RpmHandles.h"

#include <rpm/rpmtag.h>

// The read-back of an installation: what the database holds under one name, every build of
// it, so that a caller sees an older build left beside the new one.
bool RpmDB::installedBuilds(const std::string &name, std::vector<InstalledBuild> &builds)
{
    builds.clear();
    if (!m_ts)
        return false;
    TsEmptier emptier(m_ts.get());
    // No iterator also means no match: rpm gives none for a name it does not know.
    MiPtr mi(rpmtsInitIterator(m_ts.get(), RPMDBI_NAME, name.c_str(), 0));
    while (Header h = mi ? rpmdbNextIterator(mi.get()) : nullptr) {
        InstalledBuild build;
        const char *arch = headerGetString(h, RPMTAG_ARCH);
        const char *version = headerGetString(h, RPMTAG_VERSION);
        const char *release = headerGetString(h, RPMTAG_RELEASE);
        build.arch = arch ? arch : "";
        build.epoch = static_cast<std::int32_t>(headerGetNumber(h, RPMTAG_EPOCH));
        build.version = version ? version : "";
        build.release = release ? release : "";
        builds.push_back(std::move(build));
    }
    return true;
}
