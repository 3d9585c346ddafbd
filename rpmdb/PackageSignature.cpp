// The signature check of a downloaded package file against the keys of the rpm database.

#include "rpmdb/PackageSignature.h"

#include "rpmdb/RpmHandles.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"

#include <rpm/rpmlib.h>
#include <rpm/rpmtag.h>

namespace {

// Restores the verify flags and empties the transaction set on every way out of the check.
class VerifyFlagsGuard {
public:
    // Saves the flags at construction, so the guard must exist before the first rpmtsSetVSFlags
    // call of the check; created later, it would restore the wrong value.
    explicit VerifyFlagsGuard(rpmts ts) : m_ts(ts), m_saved(rpmtsVSFlags(ts)) {}
    ~VerifyFlagsGuard()
    {
        rpmtsSetVSFlags(m_ts, m_saved);
        rpmtsEmpty(m_ts);
    }
    VerifyFlagsGuard(const VerifyFlagsGuard &) = delete;
    VerifyFlagsGuard &operator=(const VerifyFlagsGuard &) = delete;

private:
    rpmts m_ts;
    rpmVSFlags m_saved;
};

// The issuer key ID of the first header signature of h that names one, as 16 hexadecimal
// digits; empty when none does.
std::string signerKeyID(Header h)
{
    for (const SignatureKind &kind : SIGNATURE_KINDS) {
        TagDataPtr td = newTagData();
        if (!headerIsEntry(h, kind.tag) || !td || !headerGet(h, kind.tag, td.get(), HEADERGET_MINMEM) ||
            rpmtdType(td.get()) != RPM_BIN_TYPE || td->data == nullptr)
            continue;
        PGPPacketSeq packets;
        PGPSigData sig;
        if (packets.append(static_cast<const uint8_t *>(td->data), td->count) && sig.parseFirst(packets) &&
            sig.hasKeyID)
            return keyIDHex(sig.keyID);
    }
    return std::string();
}

}  // namespace

bool RpmDB::checkHeaderSignature(Header h, int tag, const char *kindName, const std::string &packageName)
{
    // A missing tag is no error here: it returns false without a log record, and the caller moves
    // on to the next kind of signature.
    if (!headerIsEntry(h, tag))
        return false;
    TagDataPtr td = newTagData();
    // With HEADERGET_MINMEM the data may point into the header itself, so h has to stay alive as
    // long as td and the pointer taken from it.
    if (!td || !headerGet(h, tag, td.get(), HEADERGET_MINMEM) || rpmtdType(td.get()) != RPM_BIN_TYPE ||
        td->data == nullptr) {
        logMessage(ERROR, "failed to get %s header entry from package '%s'", kindName, packageName.c_str());
        return false;
    }
    const auto *data = static_cast<const uint8_t *>(td->data);
    // rpmtdCount says 1 for binary data; the container keeps the octet count itself.
    const size_t length = td->count;

    // Diagnostic only: the results of the dump are dropped and the check below parses the octets
    // again on its own.
    if (isLogged(TRACE)) {
        logMessage(TRACE, "dumping %s data to stderr", kindName);
        DigPtr dig(pgpNewDig());
        if (dig) {
            (void)pgpPrtPkts(data, length, dig.get(), 1);
            (void)pgpPrtPkts(data, length, dig.get(), 0);
        }
    }

    PGPPacketSeq packets;
    if (!packets.append(data, length)) {
        logMessage(ERROR, "failed extracting %s header packets from package '%s'", kindName, packageName.c_str());
        return false;
    }
    PGPSigData sig;
    if (!sig.parseFirst(packets)) {
        logMessage(ERROR, "failed parsing signature data from %s header from package '%s'", kindName,
                   packageName.c_str());
        return false;
    }
    // Without an issuer key ID there is nothing to look up among the imported keys, so the
    // signature counts as not acceptable.
    if (!sig.hasKeyID) {
        logMessage(ERROR, "could not find key ID from %s header from package '%s'", kindName, packageName.c_str());
        return false;
    }
    const std::string keyText = keyIDHex(sig.keyID);
    if (isLogged(TRACE))
        logMessage(TRACE, "found v%u signature with key ID %s", static_cast<unsigned>(sig.version), keyText.c_str());
    if (isKeyTrusted(sig.keyID))
        return true;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "%s signing key ID %s for package '%s' is not trusted", kindName, keyText.c_str(),
                   packageName.c_str());
    return false;
}

bool RpmDB::checkPackageSignature(const std::string &path)
{
    const std::string name = baseName(path);
    if (!m_ts) {
        logMessage(ERROR, "no acceptable signature on package '%s'", name.c_str());
        return false;
    }
    VerifyFlagsGuard guard(m_ts.get());
    rpmtsSetVSFlags(m_ts.get(), 0);

    // Declared after the guard: the header is freed and the file closed before the flags
    // are restored and the set emptied.
    HeaderPtr header;
    FdPtr fd;
    for (const SignatureKind &kind : SIGNATURE_KINDS) {
        if (header) {
            // The file was read already: without this kind's tag there is nothing to verify.
            if (!headerIsEntry(header.get(), kind.tag))
                continue;
            header.reset();
        }
        fd.reset(Fopen(path.c_str(), "r"));
        if (!fd || Ferror(fd.get())) {
            logMessage(ERROR, "failed opening '%s' to check signature: %s", name.c_str(), Fstrerror(fd.get()));
            return false;
        }
        rpmtsSetVSFlags(m_ts.get(), static_cast<rpmVSFlags>(kind.vsFlags));
        Header h = nullptr;
        const rpmRC rc = rpmReadPackageFile(m_ts.get(), fd.get(), name.c_str(), &h);
        header.reset(h);
        if (rc != RPMRC_OK) {
            logMessage(ERROR, "failed verifying package '%s'", name.c_str());
            // A key the database does not hold: which one, so that the operator can compare it
            // with the repository's key.
            const std::string signer = rc == RPMRC_NOKEY && header ? signerKeyID(header.get()) : std::string();
            if (!signer.empty())
                logMessage(ERROR, "package '%s' is signed by key ID %s, which is not imported into the rpm database",
                           name.c_str(), signer.c_str());
            return false;
        }
        if (!header) {
            logMessage(ERROR, "no header on package '%s'", name.c_str());
            return false;
        }
        if (checkHeaderSignature(header.get(), kind.tag, kind.kindName, name))
            return true;
        fd.reset();
        rpmtsEmpty(m_ts.get());
    }
    logMessage(ERROR, "no acceptable signature on package '%s'", name.c_str());
    return false;
}
