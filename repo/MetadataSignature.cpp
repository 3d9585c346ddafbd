/*
 * Checks a detached signature by running gpgv on it with a keyring built for that one check.
 * loadTrustedKeys fills a key list from the rpm database, which can then be passed to
 * verifySignature; that writes the keys to a temporary file through writeKeyring and turns gpgv's
 * outcome into true or false. A failure on the way counts as not verified.
 */
#include "repo/MetadataSignature.h"

#include "rpmdb/RpmDB.h"
#include "support/ChildProcess.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"

#include <string>

namespace {

constexpr const char KEYRING_TEMPLATE[] = "/tmp/updater.XXXXXX";

}  // namespace

bool loadTrustedKeys(TrustedKeyList &keys)
{
    RpmDB db;
    if (!db.open(false)) {
        logMessage(ERROR, "failed opening rpm DB");
        return false;
    }
    for (const std::vector<uint8_t> &key : db.readPublicKeys())
        keys.emplace_back(key.begin(), key.end());
    return true;
}

bool writeKeyring(const TrustedKeyList &keys, TempFile &keyring)
{
    if (!keyring.createUnique(KEYRING_TEMPLATE))
        return false;
    for (const std::string &key : keys) {
        if (!writeAll(keyring.fd(), key.data(), key.size())) {
            keyring.discard();
            return false;
        }
    }
    // A keyring whose last block never reached the file is as bad as a failed write.
    if (!keyring.close()) {
        keyring.discard();
        return false;
    }
    return true;
}

bool verifySignature(const TrustedKeyList &keys, const std::string &dataPath, const std::string &sigPath)
{
    if (isLogged(DEBUG))
        logMessage(DEBUG, "verifying %s against signature %s", dataPath.c_str(), sigPath.c_str());
    if (keys.empty()) {
        logMessage(WARNING, "no trusted keys to verify file");
        return false;
    }
    // Removed when the check ends, whichever way.
    TempFile keyring;
    if (!writeKeyring(keys, keyring)) {
        // Read before the logger runs, since its own calls may change errno.
        const std::string reason = errnoText();
        logMessage(ERROR, "failed creating temporary keyring file: %s", reason.c_str());
        return false;
    }

    ChildProcess gpgv("gpgv");
    gpgv.addArg("--quiet");
    gpgv.addArg("--keyring");
    // gpgv opens the keyring by its path, so the file must be complete, closed and still present
    // until wait returns.
    gpgv.addArg(keyring.path());
    gpgv.addArg("--ignore-time-conflict");
    gpgv.addArg(sigPath);
    gpgv.addArg(dataPath);
    if (!gpgv.runBackground())
        return false;
    if (!gpgv.wait())
        return false;
    if (gpgv.exited()) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "gpgv exited with code %i", gpgv.exitCode());
        // Only exit code 0 means a good signature; a bad one, an unknown key or unreadable data
        // all give another code.
        return gpgv.exitCode() == 0;
    }
    if (gpgv.signaled()) {
        logMessage(ERROR, "signature verifier was killed by signal %i", gpgv.exitCode());
        return false;
    }
    logMessage(ERROR, "signature verifier failed for unknown reason");
    return false;
}
