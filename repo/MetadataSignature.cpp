#include "repo/MetadataSignature.h"

#include "rpmdb/RpmDB.h"
#include "support/ChildProcess.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <utility>

namespace {

constexpr const char KEYRING_TEMPLATE[] = "/tmp/updater.XXXXXX";

// Removes the keyring file when the check ends, whichever way.
class KeyringFile {
public:
    explicit KeyringFile(std::string path) : m_sPath(std::move(path)) {}
    ~KeyringFile() { (void)unlink(m_sPath.c_str()); }
    KeyringFile(const KeyringFile &) = delete;
    KeyringFile &operator=(const KeyringFile &) = delete;
    const std::string &path() const { return m_sPath; }

private:
    std::string m_sPath;
};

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

bool writeKeyring(const TrustedKeyList &keys, std::string &path)
{
    char name[sizeof KEYRING_TEMPLATE];
    std::copy(std::begin(KEYRING_TEMPLATE), std::end(KEYRING_TEMPLATE), name);
    const int fd = mkstemp(name);
    if (fd < 0)
        return false;
    for (const std::string &key : keys) {
        if (!writeAll(fd, key.data(), key.size())) {
            const int error = errno;
            (void)unlink(name);
            (void)close(fd);
            errno = error;
            return false;
        }
    }
    // A keyring whose last block never reached the file is as bad as a failed write.
    if (close(fd) != 0) {
        const int error = errno;
        (void)unlink(name);
        errno = error;
        return false;
    }
    path = name;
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
    std::string keyringPath;
    if (!writeKeyring(keys, keyringPath)) {
        const std::string reason = errnoText();
        logMessage(ERROR, "failed creating temporary keyring file: %s", reason.c_str());
        return false;
    }
    KeyringFile keyring(keyringPath);

    ChildProcess gpgv("gpgv");
    gpgv.addArg("--quiet");
    gpgv.addArg("--keyring");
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
        return gpgv.exitCode() == 0;
    }
    if (gpgv.signaled()) {
        logMessage(ERROR, "signature verifier was killed by signal %i", gpgv.exitCode());
        return false;
    }
    logMessage(ERROR, "signature verifier failed for unknown reason");
    return false;
}
