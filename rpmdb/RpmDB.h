#pragma once

// Read-only access to the device's rpm database: the installed packages, the trusted keys
// (imported "gpg-pubkey" entries) and the signature check of package files. Each user makes
// one RpmDB, opens it, does one job and destroys it; the destructor is the only close, and it
// must run before rpm itself is started as a child.

#include "package/Dependency.h"
#include "package/Package.h"
#include "pgp/PGP.h"
#include "rpmdb/RpmTs.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// rpm's handle types, declared here so that users need not see rpm's headers.
typedef struct headerToken_s *Header;

// The binary key packets of every key text found in the database, in database order.
using PublicKeyList = std::vector<std::vector<uint8_t>>;

// The installed packages as the database's headers give them, with their texts copied out of
// the headers (each distinct text once) and not yet in the string pool. Reading the headers
// needs no pool; a list's parse may hold the pool meanwhile, and the texts are interned once
// it is free, in one go.
class InstalledHeaders {
public:
    InstalledHeaders();
    InstalledHeaders(const InstalledHeaders &) = delete;
    InstalledHeaders &operator=(const InstalledHeaders &) = delete;

    // The distinct names of file requirements, in byte order.
    std::vector<std::string_view> fileRequirements() const;
    // The packages, their texts interned now. Writes no records.
    std::unique_ptr<PackageList> packages() const;

private:
    friend class RpmDB;
    // A version range: few of them, shared by many entries (a package's provides bear its own).
    struct Range {
        std::uint32_t version = 0;
        std::uint32_t release = 0;
        std::int32_t epoch = 0;
        std::int32_t flags = 0;
        bool operator==(const Range &other) const = default;
    };
    struct Entry {
        std::uint32_t name = 0;
        std::uint32_t range = 0;  // 0: unversioned, flags 0
    };
    struct PackageEntry {
        std::uint32_t name = 0;
        Range evr;  // flags 0
        std::uint32_t arch = 0;
        std::uint32_t requiresEnd = 0;  // requires from the end of the previous header's conflicts
        std::uint32_t providesEnd = 0;
        std::uint32_t conflictsEnd = 0;
    };

    // The number of the text, the same for equal texts; 0 for the empty text. Not after finish().
    std::uint32_t number(std::string_view text);
    // The same for a range; 0 for the range of zeros. Not after finish().
    std::uint32_t number(const Range &range);
    // Ends the read: drops what only the numbering needs and the spare room of the lists, as
    // the texts wait for the pool where a run's memory peaks, beside the whole parsed list.
    void finish();
    // The entry as a Dependency, with its texts interned by way of ids (by text number).
    Dependency dependency(const Entry &entry, const std::vector<PoolString> &ids) const;
    // Every text interned, by number.
    std::vector<PoolString> interned() const;
    // The entries [begin, end) into the set (which merges them with what it holds).
    void fill(std::uint32_t begin, std::uint32_t end, const std::vector<PoolString> &ids, DependencySet &deps) const;

    std::vector<std::string_view> m_vTexts;  // by number, into m_vChunks
    std::vector<std::size_t> m_vHashes;      // of each text, by number: the pool needs them too
    std::vector<std::uint32_t> m_vSlots;     // numbers by hash, open-addressed; 0 marks a free slot
    std::vector<std::unique_ptr<char[]>> m_vChunks;
    char *m_pFree = nullptr;  // in the last chunk
    std::size_t m_iChunkLeft = 0;
    std::vector<Range> m_vRanges;              // by number
    std::vector<std::uint32_t> m_vRangeSlots;  // numbers by hash, like m_vSlots
    std::vector<Entry> m_vEntries;
    std::vector<PackageEntry> m_vPackages;
};

class RpmDB {
public:
    RpmDB();
    ~RpmDB();
    RpmDB(const RpmDB &) = delete;
    RpmDB &operator=(const RpmDB &) = delete;

    // Creates the transaction set and opens the database read-only; skipHeaderChecks turns
    // off rpm's checks of the headers it reads. False on an already open object (which stays
    // as it is) and when the database cannot be opened. Without mayRecover a failed open
    // neither repairs the database nor uses up the process's one repair (a read ahead of its
    // turn leaves that to the read in turn).
    [[nodiscard]] bool open(bool skipHeaderChecks, bool mayRecover = true);
    bool isOpen() const { return m_ts != nullptr; }

    // Every installed package with its requires, provides and conflicts; null after any failure (never
    // a partial list).
    [[nodiscard]] std::unique_ptr<PackageList> readInstalledPackages();
    // The same in two steps: the headers' texts without the string pool (false after any
    // failure, with the records readInstalledPackages writes), then headers.packages().
    [[nodiscard]] bool readInstalledHeaders(InstalledHeaders &headers);

    // The names of the installed packages that hold the path, from rpm's file index.
    [[nodiscard]] std::vector<PoolString> fileOwners(const char *path);
    // The same as texts of their own, without the string pool.
    [[nodiscard]] std::vector<std::string> fileOwnerNames(const char *path);

    // Every installed build of the name (exact), as the database's headers give them; false
    // when the database is not open or cannot be searched.
    struct InstalledBuild {
        std::string arch;
        std::int32_t epoch = 0;
        std::string version;
        std::string release;
    };
    [[nodiscard]] bool installedBuilds(const std::string &name, std::vector<InstalledBuild> &builds);
    // The paths the package file at path installs (its signatures are not checked again);
    // false when it cannot be read.
    [[nodiscard]] bool packageFileNames(const std::string &path, std::vector<std::string> &files);

    // Is any key imported at all.
    [[nodiscard]] bool hasPublicKeys();
    // The decoded keys; empty when there are none.
    [[nodiscard]] PublicKeyList readPublicKeys();
    // Is the key (or subkey) with this ID imported; each ID is looked up once per object.
    [[nodiscard]] bool isKeyTrusted(const PGPKeyID &keyID);
    // True when rpm reads the package file without error while checking its RSA (or else
    // its DSA) header signature, and the signature's issuer is an imported key. The
    // transaction set's verify flags are the same afterwards as before.
    [[nodiscard]] bool checkPackageSignature(const std::string &path);

    // Internal steps, public for their tests.
    // Reads the requires (name tag 1049), provides (1047) or conflicts (1054) of one header into the set.
    [[nodiscard]] bool readDependencies(Header h, int nameTag, DependencySet &deps);
    // The database open with the once-per-process recovery of a Berkeley DB database.
    [[nodiscard]] bool openDatabase(bool mayRecover = true);
    // Reads the requires or provides of one header into the headers' entries, with the records
    // of readDependencies.
    [[nodiscard]] bool collectDependencies(Header h, int nameTag, InstalledHeaders &headers);
    // Checks one header signature tag (268 RSA, 267 DSA) of a package header.
    [[nodiscard]] bool checkHeaderSignature(Header h, int tag, const char *kindName, const std::string &packageName);

    // The transaction set while open (null while closed); for tests and for the verify flags.
    rpmts transactionSet() const { return m_ts.get(); }

    // Clears the process-wide recovery flag, so that a test can exercise the recovery again.
    static void resetRecoveryAttempted() { s_bRecoveryAttempted = false; }
    static bool recoveryAttempted() { return s_bRecoveryAttempted; }

private:
    template <class Owner>
    std::vector<Owner> owners(const char *path);

    TsPtr m_ts;  // null while closed
    std::set<PGPKeyID> m_trustedKeys;
    std::set<PGPKeyID> m_untrustedKeys;

    // Set by the first successful open and by the start of a recovery: at most one
    // db_recover run per process, and none after the database was opened once.
    static bool s_bRecoveryAttempted;
};
