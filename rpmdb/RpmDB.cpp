/*
 * Opens the device's rpm database read-only and copies the installed packages and their
 * dependencies out of it in two stages. m_ts stays set only after a successful open(), and the
 * methods that query the database test it first. readInstalledHeaders() walks the headers and
 * stores their texts and version ranges in an InstalledHeaders as small numbers, without touching
 * the string pool. Its packages() later interns those texts and builds the PackageList, which no
 * longer needs the database. One unusable header fails the whole read, since a partial list would
 * pass for the complete one.
 */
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

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

// Shared by all RpmDB objects of the process. It is set by the first successful open as well as by
// a repair attempt, so a database that has opened once is not repaired when a later open fails.
bool RpmDB::s_bRecoveryAttempted = false;

namespace {

// Keeps bits 1 to 3 of a raw flag word: 0x4008 becomes 0x08. Dependencies that differ only in
// other bits thus end up with the same Range and share its number.
constexpr uint32_t SENSE_BITS = 0x0e;
// rpmlib() feature dependencies (bit 24) and missing-ok hints (bit 19) say nothing about
// what another package must provide.
constexpr uint32_t SKIPPED_DEPENDENCY_BITS = 0x1080000;

using MacroText = std::unique_ptr<char, MallocDeleter>;

// rpmExpand takes a list of strings ended by a null pointer and returns malloc'ed text, which
// MacroText frees after the copy. A null result reads as empty text.
std::string expandMacro(const char *macro)
{
    MacroText text(rpmExpand(macro, nullptr));
    return text ? std::string(text.get()) : std::string();
}

// Only a Berkeley DB database is repaired; rpm names its back-end in %_db_backend, older
// configurations in %_dbapi.
bool berkeleyDBConfigured()
{
    // The %{?...} form expands to nothing when the macro is not defined; a plain %{...} would come
    // back as its own literal text.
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
    // stat() follows symbolic links, so a database path that links to a directory is accepted.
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

// The text points into the header: it is valid while the header is.
bool readStringTag(Header h, rpmTagVal tag, std::string_view &out)
{
    LocalTagData td;
    if (!headerGet(h, tag, td.get(), HEADERGET_MINMEM) || rpmtdType(td.get()) != RPM_STRING_TYPE ||
        rpmtdCount(td.get()) != 1 || rpmtdGetString(td.get()) == nullptr) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed retrieving rpm tag %i as string", static_cast<int>(tag));
        return false;
    }
    out = rpmtdGetString(td.get());
    return true;
}

// A missing epoch is a failure here, so the caller asks headerIsEntry() first and keeps 0 for a
// header without one. On failure epoch is left as it was.
bool readEpoch(Header h, int32_t &epoch)
{
    LocalTagData td;
    bool ok = headerGet(h, RPMTAG_EPOCH, td.get(), HEADERGET_MINMEM) && rpmtdCount(td.get()) == 1;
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

// The slot of an open-addressed table of numbers (0 marks a free one) that holds the number
// matches() takes, else the free slot where it belongs. The table doubles at 70 % load of the
// count numbers given (1 to count - 1 in it); hashOf gives the hash of a number in it.
template <class HashOf, class Matches>
std::uint32_t &slotOf(std::vector<std::uint32_t> &slots, std::size_t count, std::size_t hash, HashOf hashOf,
                      Matches matches)
{
    // An empty table always takes this branch, so the mask below is never computed from size 0.
    // Sizes start at 4096 and double, which keeps them powers of two as the mask requires. With
    // 4096 slots the limit is 28672: a count of 2867 stays, 2868 grows the table to 8192. Growing
    // comes before the search, so the returned reference holds until the next call on the same
    // table.
    if (count * 10 >= slots.size() * 7) {
        std::vector<std::uint32_t> grown(slots.empty() ? 4096 : slots.size() * 2);
        const std::size_t mask = grown.size() - 1;
        // The numbers already in the table are distinct, so each one only needs the next free slot
        // and no comparison.
        for (std::size_t number = 1; number < count; ++number) {
            std::size_t i = hashOf(static_cast<std::uint32_t>(number)) & mask;
            while (grown[i] != 0)
                i = (i + 1) & mask;
            grown[i] = static_cast<std::uint32_t>(number);
        }
        slots.swap(grown);
    }
    const std::size_t mask = slots.size() - 1;
    std::size_t i = hash & mask;
    // The load limit guarantees free slots, so the probe ends. If the slot returned holds 0, the
    // caller must write its new number there and append the item to its array, because growing
    // rebuilds the table from the numbers 1 to count - 1.
    while (slots[i] != 0 && !matches(slots[i]))
        i = (i + 1) & mask;
    return slots[i];
}

}  // namespace

void TsDeleter::operator()(rpmts ts) const noexcept
{
    (void)rpmtsFree(ts);
}

RpmDB::RpmDB() = default;
RpmDB::~RpmDB() = default;

// An object opens its database once; a second call fails and leaves the open one untouched. After
// a failed attempt m_ts is empty again, so open() may be called anew.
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
    // The flag stays on the transaction set and so applies to the header reads that follow, not
    // just to this call.
    if (skipHeaderChecks)
        rpmtsSetVSFlags(m_ts.get(), RPMVSF_NOHDRCHK);
    if (isLogged(DEBUG))
        logMessage(DEBUG, "opened rpm transaction (%schecking headers)", skipHeaderChecks ? "NOT " : "");
    return true;
}

// Runs at most twice: the second pass comes only after a successful db_recover, and by then
// s_bRecoveryAttempted is set, so another failure returns instead of looping.
bool RpmDB::openDatabase(bool mayRecover)
{
    for (;;) {
        if (databaseDirectoryExists() && rpmtsOpenDB(m_ts.get(), O_RDONLY) == 0) {
            s_bRecoveryAttempted = true;
            return true;
        }
        if (!mayRecover || s_bRecoveryAttempted)
            return false;
        // Set before the back-end is looked at, so a database of another kind uses up the attempt
        // too and the macros are not expanded again on later failures.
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
        // Three separate conditions: the program was run, it ended by exiting, and its exit code
        // is 0. Anything else leaves the database closed.
        if (!recover.run() || !recover.exited() || recover.exitCode() != 0) {
            logMessage(ERROR, "rpm DB BDB recovery failed");
            return false;
        }
        logMessage(INFO, "rpm DB recovery successful, reopening rpm DB");
    }
}

std::unique_ptr<PackageList> RpmDB::readInstalledPackages()
{
    InstalledHeaders headers;
    if (!readInstalledHeaders(headers))
        return nullptr;
    return headers.packages();
}

// On false, headers may hold the packages read so far and has not been through finish(); the
// caller must discard it.
bool RpmDB::readInstalledHeaders(InstalledHeaders &headers)
{
    if (!m_ts) {
        logMessage(ERROR, "failed initializing rpm DB iterator");
        return false;
    }
    // rpm passes over a header it cannot use (damaged, or failing its check) with an error
    // record of its own and goes on with the next one. A list without that package would be
    // taken for the device's truth, and the package would never be updated again.
    const int rpmErrorsBefore = rpmErrorCount();
    // Declared before the iterator, so the iterator is freed first and the set emptied after.
    TsEmptier emptier(m_ts.get());
    // A null key of length 0 selects every header in the database instead of a match.
    MiPtr mi(rpmtsInitIterator(m_ts.get(), RPMDBI_PACKAGES, nullptr, 0));
    if (!mi) {
        logMessage(ERROR, "failed initializing rpm DB iterator");
        return false;
    }
    // The header belongs to the iterator and is valid only until the next step. The string views
    // below point into it, so their texts must be copied by number() within the same pass.
    while (Header h = rpmdbNextIterator(mi.get())) {
        std::string_view name, version, release;
        // Name, version and release are mandatory, and a header without one of them ends the read.
        // Epoch and architecture are optional: they default to 0 and to the empty text, but fail
        // the read if present and malformed.
        bool ok = readStringTag(h, RPMTAG_NAME, name) && readStringTag(h, RPMTAG_VERSION, version) &&
                  readStringTag(h, RPMTAG_RELEASE, release);
        int32_t epoch = 0;
        if (ok && headerIsEntry(h, RPMTAG_EPOCH))
            ok = readEpoch(h, epoch);
        // The architecture decides which repository packages may replace this one; imported
        // keys have none.
        std::string_view arch;
        if (ok && headerIsEntry(h, RPMTAG_ARCH))
            ok = readStringTag(h, RPMTAG_ARCH, arch);
        if (!ok) {
            logMessage(ERROR, "failed while iterating on rpm DB");
            return false;
        }
        InstalledHeaders::PackageEntry pkg;
        pkg.name = headers.number(name);
        pkg.evr.version = headers.number(version);
        pkg.evr.release = headers.number(release);
        pkg.evr.epoch = epoch;
        pkg.arch = headers.number(arch);
        if (isLogged(TRACE))
            logMessage(TRACE, "getting dependencies for package '%s'", name.data());
        // The order requires, provides, conflicts is fixed, because a package stores only where
        // each group ends in the shared m_vEntries. A first package with 3 requires, 2 provides
        // and no conflicts gets the ends 3, 5 and 5, and the next package starts at 5.
        if (!collectDependencies(h, RPMTAG_REQUIRENAME, headers)) {
            logMessage(ERROR, "failed getting requires for package '%s'", name.data());
            return false;
        }
        pkg.requiresEnd = static_cast<std::uint32_t>(headers.m_vEntries.size());
        if (!collectDependencies(h, RPMTAG_PROVIDENAME, headers)) {
            logMessage(ERROR, "failed getting provides for package '%s'", name.data());
            return false;
        }
        pkg.providesEnd = static_cast<std::uint32_t>(headers.m_vEntries.size());
        if (!collectDependencies(h, RPMTAG_CONFLICTNAME, headers)) {
            logMessage(ERROR, "failed getting conflicts for package '%s'", name.data());
            return false;
        }
        pkg.conflictsEnd = static_cast<std::uint32_t>(headers.m_vEntries.size());
        headers.m_vPackages.push_back(pkg);
    }
    if (rpmErrorCount() != rpmErrorsBefore) {
        logMessage(ERROR, "failed while iterating on rpm DB");
        return false;
    }
    // Last step, once no further text or range needs a number.
    headers.finish();
    return true;
}

// One query for both kinds of owner name. The result is empty when the database is not open and
// when no package owns the path; a name appears once per matching header, so two installed builds
// of one package give it twice.
template <class Owner>
std::vector<Owner> RpmDB::owners(const char *path)
{
    std::vector<Owner> owners;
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

// Interns each name in the string pool, so it suits callers that may take the pool at that moment.
std::vector<PoolString> RpmDB::fileOwners(const char *path)
{
    return owners<PoolString>(path);
}

// Plain strings leave the string pool alone, which lets the installed read-ahead use this while
// the parse holds the pool.
std::vector<std::string> RpmDB::fileOwnerNames(const char *path)
{
    return owners<std::string>(path);
}

// Uses a temporary InstalledHeaders for a single header. The dependencies are added to what deps
// already holds, and deps is unchanged on failure.
bool RpmDB::readDependencies(Header h, int nameTag, DependencySet &deps)
{
    InstalledHeaders headers;
    if (!collectDependencies(h, nameTag, headers))
        return false;
    headers.fill(0, static_cast<std::uint32_t>(headers.m_vEntries.size()), headers.interned(), deps);
    return true;
}

// Appends one group of dependencies to headers.m_vEntries and leaves recording the group's end to
// the caller. Skipped entries leave no gap, so the end must be taken from the vector's size and
// not from the tag's count.
bool RpmDB::collectDependencies(Header h, int nameTag, InstalledHeaders &headers)
{
    rpmTagVal flagsTag;
    rpmTagVal versionTag;
    if (nameTag == RPMTAG_REQUIRENAME) {
        flagsTag = RPMTAG_REQUIREFLAGS;
        versionTag = RPMTAG_REQUIREVERSION;
    } else if (nameTag == RPMTAG_PROVIDENAME) {
        flagsTag = RPMTAG_PROVIDEFLAGS;
        versionTag = RPMTAG_PROVIDEVERSION;
    } else if (nameTag == RPMTAG_CONFLICTNAME) {
        flagsTag = RPMTAG_CONFLICTFLAGS;
        versionTag = RPMTAG_CONFLICTVERSION;
    } else {
        logMessage(ERROR, "unrecognized dependency tag %i", nameTag);
        return false;
    }
    LocalTagData names;
    LocalTagData flags;
    LocalTagData versions;
    const bool hasNames = headerGet(h, nameTag, names.get(), HEADERGET_MINMEM);
    const bool hasFlags = headerGet(h, flagsTag, flags.get(), HEADERGET_MINMEM);
    const bool hasVersions = headerGet(h, versionTag, versions.get(), HEADERGET_MINMEM);
    // A header with none of the three tags simply has no dependencies of this kind, which is a
    // success.
    if (!hasNames && !hasFlags && !hasVersions)
        return true;
    const uint32_t count = rpmtdCount(names.get());
    // The three tags are parallel arrays in which index i describes one dependency. A missing tag,
    // another type or a different length would pair names with the wrong versions or read past an
    // array's end.
    if (!hasNames || !hasFlags || !hasVersions || rpmtdType(names.get()) != RPM_STRING_ARRAY_TYPE ||
        rpmtdType(flags.get()) != RPM_INT32_TYPE || rpmtdType(versions.get()) != RPM_STRING_ARRAY_TYPE ||
        rpmtdCount(flags.get()) != count || rpmtdCount(versions.get()) != count) {
        logMessage(ERROR, "failed retrieving rpm dependencies");
        return false;
    }
    const auto *nameData = static_cast<const char *const *>(names->data);
    const auto *flagData = static_cast<const uint32_t *>(flags->data);
    const auto *versionData = static_cast<const char *const *>(versions->data);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t raw = flagData[i];
        if (raw & SKIPPED_DEPENDENCY_BITS)
            continue;
        const char *version = versionData[i] ? versionData[i] : "";
        // An unversioned dependency keeps the default Parts, so split() is not given an empty
        // text.
        const EVR::Parts parts = version[0] != '\0' ? EVR::split(version) : EVR::Parts();
        InstalledHeaders::Range range;
        range.epoch = parts.epoch;
        range.version = headers.number(parts.version);
        range.release = headers.number(parts.release);
        range.flags = static_cast<int32_t>(raw & SENSE_BITS);
        InstalledHeaders::Entry entry;
        entry.name = headers.number(nameData[i] ? nameData[i] : "");
        entry.range = headers.number(range);
        headers.m_vEntries.push_back(entry);
        // Read on the installed read-ahead's thread while the parse holds the string pool: the
        // record's texts are built without interning.
        if (isLogged(TRACE)) {
            const char *name = nameData[i] ? nameData[i] : "";
            logMessage(TRACE, "%s %s 0x%x => %s", name, version, raw,
                       Dependency::format(name, range.flags, parts.epoch, parts.version, parts.release).c_str());
        }
    }
    return true;
}

InstalledHeaders::InstalledHeaders()
{
    m_vTexts.emplace_back();  // number 0: the empty text
    m_vHashes.push_back(0);
    m_vRanges.emplace_back();  // number 0: the range of zeros
}

// Equal texts get equal numbers, so later comparisons need only the numbers. On a new object
// "bash" becomes 1, "glibc" 2, and a second "bash" gives 1 again. The empty text is 0 and never
// enters the table, where 0 marks a free slot.
std::uint32_t InstalledHeaders::number(std::string_view text)
{
    if (text.empty())
        return 0;
    const std::size_t hash = std::hash<std::string_view>()(text);
    std::uint32_t &slot = slotOf(
        m_vSlots, m_vTexts.size(), hash, [this](std::uint32_t n) { return m_vHashes[n]; },
        [&](std::uint32_t n) { return m_vHashes[n] == hash && m_vTexts[n] == text; });
    if (slot != 0)
        return slot;
    // Texts lie back to back in chunks that never move, so the views stay valid.
    constexpr std::size_t CHUNK_SIZE = std::size_t{64} * 1024;
    // The unused rest of the previous chunk is given up. With 100 bytes left, a text of 120 starts
    // a new chunk of 65536 and leaves 65416; a text of 70000 gets a chunk of exactly its own size
    // and leaves 0.
    if (text.size() > m_iChunkLeft) {
        const std::size_t size = std::max(CHUNK_SIZE, text.size());
        m_vChunks.push_back(std::make_unique_for_overwrite<char[]>(size));
        m_pFree = m_vChunks.back().get();
        m_iChunkLeft = size;
    }
    // No terminating null is stored, so the views in m_vTexts must be used with their length;
    // data() alone is not a C string.
    std::memcpy(m_pFree, text.data(), text.size());
    slot = static_cast<std::uint32_t>(m_vTexts.size());
    m_vTexts.emplace_back(m_pFree, text.size());
    m_vHashes.push_back(hash);
    m_pFree += text.size();
    m_iChunkLeft -= text.size();
    return slot;
}

// Version and release are already numbers here, so two ranges are equal exactly when their four
// integers are. Unlike texts, ranges keep no stored hash: it is computed again from m_vRanges when
// the table grows.
std::uint32_t InstalledHeaders::number(const Range &range)
{
    if (range == Range())
        return 0;
    const auto hashOf = [](const Range &r) {
        return PoolRecord::hashOf(
            {static_cast<std::uint32_t>(r.epoch), r.version, r.release, static_cast<std::uint32_t>(r.flags)});
    };
    std::uint32_t &slot = slotOf(
        m_vRangeSlots, m_vRanges.size(), hashOf(range), [&](std::uint32_t n) { return hashOf(m_vRanges[n]); },
        [&](std::uint32_t n) { return m_vRanges[n] == range; });
    if (slot == 0) {
        slot = static_cast<std::uint32_t>(m_vRanges.size());
        m_vRanges.push_back(range);
    }
    return slot;
}

// number() must not be called afterwards: it would rebuild its table from m_vHashes, which is
// empty by then while m_vTexts still has its entries. The views in m_vTexts stay valid, as they
// point into the chunks and not into the vectors being shrunk.
void InstalledHeaders::finish()
{
    m_vSlots = {};
    m_vHashes = {};
    m_vRangeSlots = {};
    m_vRanges.shrink_to_fit();
    m_vTexts.shrink_to_fit();
    m_vEntries.shrink_to_fit();
    m_vPackages.shrink_to_fit();
}

// The result is indexed by text number, with the empty text at 0, so one call serves all entries
// and ranges of this object.
std::vector<PoolString> InstalledHeaders::interned() const
{
    std::vector<PoolString> ids;
    ids.reserve(m_vTexts.size());
    for (std::string_view text : m_vTexts)
        ids.emplace_back(text);
    return ids;
}

Dependency InstalledHeaders::dependency(const Entry &entry, const std::vector<PoolString> &ids) const
{
    const Range &range = m_vRanges[entry.range];
    return Dependency(ids[entry.name], EVR(range.epoch, ids[range.version], ids[range.release]), range.flags);
}

// Converts the half-open range [begin, end) of m_vEntries; ids must come from interned() of the
// same object, taken after the last text was numbered.
void InstalledHeaders::fill(std::uint32_t begin, std::uint32_t end, const std::vector<PoolString> &ids,
                            DependencySet &deps) const
{
    if (begin == end)
        return;
    std::vector<Dependency> entries;
    entries.reserve(end - begin);
    for (std::uint32_t i = begin; i < end; ++i)
        entries.push_back(dependency(m_vEntries[i], ids));
    // An empty set takes the whole batch in one step; a set with content gets the entries one by
    // one, so what it holds is kept.
    if (deps.empty()) {
        deps.assign(std::move(entries));
    } else {
        for (const Dependency &dep : entries)
            deps.insert(dep);
    }
}

// The views point into this object's chunks and are valid only as long as it lives.
std::vector<std::string_view> InstalledHeaders::fileRequirements() const
{
    std::vector<std::string_view> paths;
    std::uint32_t begin = 0;
    for (const PackageEntry &pkg : m_vPackages) {
        for (std::uint32_t i = begin; i < pkg.requiresEnd; ++i) {
            const std::string_view name = m_vTexts[m_vEntries[i].name];
            if (name.starts_with('/'))
                paths.push_back(name);
        }
        // Jumps over the provides and conflicts of this package. With the ends 3, 5 and 5, entries
        // 0 to 2 are examined and the next package begins at 5.
        begin = pkg.conflictsEnd;
    }
    // Sorting brings equal paths together, which std::unique needs to reduce a path required by
    // many packages to a single lookup.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// Leaves this object unchanged; the list holds pool strings and does not refer to the chunks, so
// the headers can be dropped once it is built.
std::unique_ptr<PackageList> InstalledHeaders::packages() const
{
    auto list = std::make_unique<PackageList>();
    // The pool's lock once for all texts, taken when nothing else holds it.
    PoolString::Batch batch;
    const std::vector<PoolString> ids = interned();
    std::uint32_t begin = 0;
    for (const PackageEntry &entry : m_vPackages) {
        Package pkg;
        pkg.m_sName = ids[entry.name];
        pkg.m_sArch = ids[entry.arch];
        pkg.m_evr = EVR(entry.evr.epoch, ids[entry.evr.version], ids[entry.evr.release]);
        // The three calls cover the package's entries without gap or overlap, in the order
        // readInstalledHeaders() appended them. Equal bounds mean an empty group and leave its set
        // empty.
        fill(begin, entry.requiresEnd, ids, pkg.m_requires);
        fill(entry.requiresEnd, entry.providesEnd, ids, pkg.m_provides);
        fill(entry.providesEnd, entry.conflictsEnd, ids, pkg.m_conflicts);
        begin = entry.conflictsEnd;
        list->insert(std::move(pkg));
    }
    return list;
}
