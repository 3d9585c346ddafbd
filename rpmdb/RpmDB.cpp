#include "rpmdb/RpmDB.h"

#include "rpmdb/RpmHandles.h"
#include "support/ChildProcess.h"
#include "support/Logger.h"

#include <fcntl.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmlog.h>
#include <rpm/rpmmacro.h>
#include <rpm/rpmtag.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <utility>

bool RpmDB::s_bRecoveryAttempted = false;

namespace {

constexpr uint32_t SENSE_BITS = 0x0e;
// rpmlib() feature dependencies (bit 24) and missing-ok hints (bit 19) say nothing about
// what another package must provide.
constexpr uint32_t SKIPPED_DEPENDENCY_BITS = 0x1080000;

using MacroText = std::unique_ptr<char, MallocDeleter>;

std::string expandMacro(const char *macro)
{
    MacroText text(rpmExpand(macro, nullptr));
    return text ? std::string(text.get()) : std::string();
}

// Only a Berkeley DB database is repaired; rpm names its back-end in %_db_backend, older
// configurations in %_dbapi.
bool berkeleyDBConfigured()
{
    const std::string backend = expandMacro("%{?_db_backend}");
    if (backend == "bdb" || backend == "bdb_ro")
        return true;
    return expandMacro("%{?_dbapi}") == "3";
}

// rpm creates a new, empty database where none exists, even for a read-only open, and with
// no database path at all it does so in the root directory. An updater that took such an
// empty database for the device's would see nothing installed, so a missing database
// directory counts as a database that cannot be opened.
bool databaseDirectoryExists()
{
    MacroText dbPath(rpmGetPath("%{?_dbpath}", nullptr));
    if (!dbPath || dbPath.get()[0] != '/') {
        logMessage(DEBUG, "rpm DB path '%s' is not an absolute path", dbPath ? dbPath.get() : "");
        return false;
    }
    struct stat st;
    if (stat(dbPath.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        logMessage(DEBUG, "rpm DB directory '%s' does not exist", dbPath.get());
        return false;
    }
    return true;
}

// The error (and worse) records rpm has written so far; rpm keeps them also while its log
// goes through the updater's callback.
int rpmErrorCount()
{
    return rpmlogGetNrecsByMask(RPMLOG_UPTO(RPMLOG_ERR));
}

bool readStringTag(Header h, rpmTagVal tag, std::string &out)
{
    TagDataPtr td = newTagData();
    if (!td || !headerGet(h, tag, td.get(), HEADERGET_MINMEM) || rpmtdType(td.get()) != RPM_STRING_TYPE ||
        rpmtdCount(td.get()) != 1 || rpmtdGetString(td.get()) == nullptr) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed retrieving rpm tag %i as string", static_cast<int>(tag));
        return false;
    }
    out = rpmtdGetString(td.get());
    return true;
}

bool readEpoch(Header h, int32_t &epoch)
{
    TagDataPtr td = newTagData();
    bool ok = td && headerGet(h, RPMTAG_EPOCH, td.get(), HEADERGET_MINMEM) && rpmtdCount(td.get()) == 1;
    if (ok) {
        switch (rpmtdType(td.get())) {
        case RPM_INT8_TYPE:
        case RPM_INT16_TYPE:
        case RPM_INT32_TYPE:
            // rpm hands every width out unsigned: a 16-bit 40000 stays 40000.
            epoch = static_cast<int32_t>(static_cast<uint32_t>(rpmtdGetNumber(td.get())));
            break;
        default:
            ok = false;
        }
    }
    if (!ok && isLogged(ERROR))
        logMessage(ERROR, "failed retrieving rpm tag %i as int", static_cast<int>(RPMTAG_EPOCH));
    return ok;
}

}  // namespace

void TsDeleter::operator()(rpmts ts) const noexcept
{
    (void)rpmtsFree(ts);
}

RpmDB::RpmDB() = default;
RpmDB::~RpmDB() = default;

bool RpmDB::open(bool skipHeaderChecks, bool mayRecover)
{
    if (m_ts) {
        logMessage(ERROR, "attempted to reopen an opened RpmDB");
        return false;
    }
    m_ts.reset(rpmtsCreate());
    if (!m_ts) {
        logMessage(ERROR, "failed opening rpm transaction");
        return false;
    }
    if (!openDatabase(mayRecover)) {
        logMessage(ERROR, "failed opening rpm DB");
        m_ts.reset();
        return false;
    }
    if (skipHeaderChecks)
        rpmtsSetVSFlags(m_ts.get(), RPMVSF_NOHDRCHK);
    if (isLogged(DEBUG))
        logMessage(DEBUG, "opened rpm transaction (%schecking headers)", skipHeaderChecks ? "NOT " : "");
    return true;
}

bool RpmDB::openDatabase(bool mayRecover)
{
    for (;;) {
        if (databaseDirectoryExists() && rpmtsOpenDB(m_ts.get(), O_RDONLY) == 0) {
            s_bRecoveryAttempted = true;
            return true;
        }
        if (!mayRecover || s_bRecoveryAttempted)
            return false;
        s_bRecoveryAttempted = true;
        if (!berkeleyDBConfigured())
            return false;

        logMessage(WARNING, "rpm DB opening failed and using BDB, attempting recovery");
        MacroText dbPath(rpmGetPath("%{?_dbpath}", nullptr));
        if (!dbPath || dbPath.get()[0] == '\0') {
            logMessage(ERROR, "failed to get rpm DB path");
            return false;
        }
        ChildProcess recover("db_recover");
        recover.addArg("-f");
        recover.addArg("-v");
        recover.addArg("-h");
        recover.addArg(dbPath.get());
        if (!recover.run() || !recover.exited() || recover.exitCode() != 0) {
            logMessage(ERROR, "rpm DB BDB recovery failed");
            return false;
        }
        logMessage(INFO, "rpm DB recovery successful, reopening rpm DB");
    }
}

std::unique_ptr<PackageList> RpmDB::readInstalledPackages()
{
    if (!m_ts) {
        logMessage(ERROR, "failed initializing rpm DB iterator");
        return nullptr;
    }
    auto list = std::make_unique<PackageList>();
    // rpm passes over a header it cannot use (damaged, or failing its check) with an error
    // record of its own and goes on with the next one. A list without that package would be
    // taken for the device's truth, and the package would never be updated again.
    const int rpmErrorsBefore = rpmErrorCount();
    // Declared before the iterator, so the iterator is freed first and the set emptied after.
    TsEmptier emptier(m_ts.get());
    MiPtr mi(rpmtsInitIterator(m_ts.get(), RPMDBI_PACKAGES, nullptr, 0));
    if (!mi) {
        logMessage(ERROR, "failed initializing rpm DB iterator");
        return nullptr;
    }
    while (Header h = rpmdbNextIterator(mi.get())) {
        // The pool's lock once per header, not once per text.
        PoolString::Batch batch;
        Package pkg;
        std::string name, version, release;
        bool ok = readStringTag(h, RPMTAG_NAME, name) && readStringTag(h, RPMTAG_VERSION, version) &&
                  readStringTag(h, RPMTAG_RELEASE, release);
        int32_t epoch = 0;
        if (ok && headerIsEntry(h, RPMTAG_EPOCH))
            ok = readEpoch(h, epoch);
        // The architecture decides which repository packages may replace this one; imported
        // keys have none.
        std::string arch;
        if (ok && headerIsEntry(h, RPMTAG_ARCH))
            ok = readStringTag(h, RPMTAG_ARCH, arch);
        if (!ok) {
            logMessage(ERROR, "failed while iterating on rpm DB");
            return nullptr;
        }
        pkg.m_sName = name;
        pkg.m_sArch = arch;
        pkg.m_evr = EVR(epoch, PoolString(version), PoolString(release));
        if (isLogged(TRACE))
            logMessage(TRACE, "getting dependencies for package '%s'", name.c_str());
        if (!readDependencies(h, RPMTAG_REQUIRENAME, pkg.m_requires)) {
            logMessage(ERROR, "failed getting requires for package '%s'", name.c_str());
            return nullptr;
        }
        if (!readDependencies(h, RPMTAG_PROVIDENAME, pkg.m_provides)) {
            logMessage(ERROR, "failed getting provides for package '%s'", name.c_str());
            return nullptr;
        }
        list->insert(std::move(pkg));
    }
    if (rpmErrorCount() != rpmErrorsBefore) {
        logMessage(ERROR, "failed while iterating on rpm DB");
        return nullptr;
    }
    return list;
}

std::vector<PoolString> RpmDB::fileOwners(const char *path)
{
    std::vector<PoolString> owners;
    if (!m_ts)
        return owners;
    TsEmptier emptier(m_ts.get());
    MiPtr mi(rpmtsInitIterator(m_ts.get(), RPMDBI_INSTFILENAMES, path, 0));
    while (Header h = mi ? rpmdbNextIterator(mi.get()) : nullptr) {
        if (const char *name = headerGetString(h, RPMTAG_NAME))
            owners.emplace_back(name);
    }
    return owners;
}

bool RpmDB::readDependencies(Header h, int nameTag, DependencySet &deps)
{
    rpmTagVal flagsTag;
    rpmTagVal versionTag;
    if (nameTag == RPMTAG_REQUIRENAME) {
        flagsTag = RPMTAG_REQUIREFLAGS;
        versionTag = RPMTAG_REQUIREVERSION;
    } else if (nameTag == RPMTAG_PROVIDENAME) {
        flagsTag = RPMTAG_PROVIDEFLAGS;
        versionTag = RPMTAG_PROVIDEVERSION;
    } else {
        logMessage(ERROR, "unrecognized dependency tag %i", nameTag);
        return false;
    }
    TagDataPtr names = newTagData();
    TagDataPtr flags = newTagData();
    TagDataPtr versions = newTagData();
    if (!names || !flags || !versions)
        return false;
    const bool hasNames = headerGet(h, nameTag, names.get(), HEADERGET_MINMEM);
    const bool hasFlags = headerGet(h, flagsTag, flags.get(), HEADERGET_MINMEM);
    const bool hasVersions = headerGet(h, versionTag, versions.get(), HEADERGET_MINMEM);
    if (!hasNames && !hasFlags && !hasVersions)
        return true;
    const uint32_t count = rpmtdCount(names.get());
    if (!hasNames || !hasFlags || !hasVersions || rpmtdType(names.get()) != RPM_STRING_ARRAY_TYPE ||
        rpmtdType(flags.get()) != RPM_INT32_TYPE || rpmtdType(versions.get()) != RPM_STRING_ARRAY_TYPE ||
        rpmtdCount(flags.get()) != count || rpmtdCount(versions.get()) != count) {
        logMessage(ERROR, "failed retrieving rpm dependencies");
        return false;
    }
    const auto *nameData = static_cast<const char *const *>(names->data);
    const auto *flagData = static_cast<const uint32_t *>(flags->data);
    const auto *versionData = static_cast<const char *const *>(versions->data);
    std::vector<Dependency> entries;
    entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t raw = flagData[i];
        if (raw & SKIPPED_DEPENDENCY_BITS)
            continue;
        const char *version = versionData[i] ? versionData[i] : "";
        const EVR evr = version[0] != '\0' ? EVR::parse(version) : EVR();
        Dependency dep(PoolString(nameData[i] ? nameData[i] : ""), evr, static_cast<int32_t>(raw & SENSE_BITS));
        if (isLogged(TRACE))
            logMessage(TRACE, "%s %s 0x%x => %s", dep.m_sName.c_str(), version, raw, dep.toString().c_str());
        entries.push_back(dep);
    }
    if (deps.empty()) {
        deps.assign(std::move(entries));
    } else {
        for (const Dependency &dep : entries)
            deps.insert(dep);
    }
    return true;
}
