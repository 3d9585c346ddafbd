#include "rpmdb/RpmDB.h"
#include "rpmdb/RpmHandles.h"

#include <rpm/rpmlib.h>
#include <rpm/rpmtag.h>
#include <rpm/rpmts.h>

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

// The paths a package file installs, read from its header; the signatures were proven before.
bool RpmDB::packageFileNames(const std::string &path, std::vector<std::string> &files)
{
    files.clear();
    if (!m_ts)
        return false;
    TsEmptier emptier(m_ts.get());
    const rpmVSFlags before = rpmtsSetVSFlags(m_ts.get(), RPMVSF_MASK_NOSIGNATURES | RPMVSF_MASK_NODIGESTS);
    HeaderPtr header;
    {
        FdPtr fd(Fopen(path.c_str(), "r"));
        Header h = nullptr;
        if (fd && !Ferror(fd.get()) && rpmReadPackageFile(m_ts.get(), fd.get(), path.c_str(), &h) == RPMRC_OK)
            header.reset(h);
        else if (h != nullptr)
            (void)headerFree(h);
    }
    (void)rpmtsSetVSFlags(m_ts.get(), before);
    if (!header)
        return false;
    TagDataPtr names = newTagData();
    if (headerGet(header.get(), RPMTAG_FILENAMES, names.get(), HEADERGET_EXT) != 0) {
        while (const char *name = rpmtdNextString(names.get()))
            files.emplace_back(name);
    }
    return true;
}
