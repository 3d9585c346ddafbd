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
#include <vector>

// rpm's handle types, declared here so that users need not see rpm's headers.
typedef struct headerToken_s *Header;

// The binary key packets of every key text found in the database, in database order.
using PublicKeyList = std::vector<std::vector<uint8_t>>;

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

    // Every installed package with its requires and provides; null after any failure (never
    // a partial list).
    [[nodiscard]] std::unique_ptr<PackageList> readInstalledPackages();

    // The names of the installed packages that hold the path, from rpm's file index.
    [[nodiscard]] std::vector<PoolString> fileOwners(const char *path);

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
    // Reads the requires (name tag 1049) or provides (1047) of one header into the set.
    [[nodiscard]] bool readDependencies(Header h, int nameTag, DependencySet &deps);
    // The database open with the once-per-process recovery of a Berkeley DB database.
    [[nodiscard]] bool openDatabase(bool mayRecover = true);
    // Checks one header signature tag (268 RSA, 267 DSA) of a package header.
    [[nodiscard]] bool checkHeaderSignature(Header h, int tag, const char *kindName, const std::string &packageName);

    // The transaction set while open (null while closed); for tests and for the verify flags.
    rpmts transactionSet() const { return m_ts.get(); }

    // Clears the process-wide recovery flag, so that a test can exercise the recovery again.
    static void resetRecoveryAttempted() { s_bRecoveryAttempted = false; }
    static bool recoveryAttempted() { return s_bRecoveryAttempted; }

private:
    TsPtr m_ts;  // null while closed
    std::set<PGPKeyID> m_trustedKeys;
    std::set<PGPKeyID> m_untrustedKeys;

    // Set by the first successful open and by the start of a recovery: at most one
    // db_recover run per process, and none after the database was opened once.
    static bool s_bRecoveryAttempted;
};
