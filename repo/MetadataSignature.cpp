/*
 * Checks a detached signature by running gpgv on a keyring file written just for that check, and
 * can explain a failure in the log afterwards. loadTrustedKeys fills the key list that
 * verifySignature and explainSignatureFailure take. The verdict comes from gpgv's exit status and
 * from nothing else. The key IDs parsed here, out of the key packets and the signature packets,
 * serve the log message and must not decide whether a file is accepted.
 */
#include "repo/MetadataSignature.h"

#include "pgp/PGP.h"
#include "rpmdb/RpmDB.h"
#include "support/ChildProcess.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"

#include <rpm/rpmbase64.h>
#include <rpm/rpmpgp.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// The path is absolute because gpgv looks for a keyring named without a slash in its own home
// directory.
constexpr const char KEYRING_TEMPLATE[] = "/tmp/updater.XXXXXX";

}  // namespace

bool loadTrustedKeys(TrustedKeyList &keys)
{
    RpmDB db;
    if (!db.open(false)) {
        logMessage(ERROR, "failed opening rpm DB");
        return false;
    }
    // The bytes are copied by iterator range, so zero bytes inside a binary key do not cut it
    // short.
    for (const std::vector<uint8_t> &key : db.readPublicKeys())
        keys.emplace_back(key.begin(), key.end());
    return true;
}

bool writeKeyring(const TrustedKeyList &keys, TempFile &keyring)
{
    if (!keyring.createUnique(KEYRING_TEMPLATE))
        return false;
    // An OpenPGP key is a sequence of packets, so binary keys written back to back form a keyring
    // gpgv can read.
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
    // Without a key there can be no good signature: the check fails here, before a file or a
    // process is created.
    if (keys.empty()) {
        logMessage(WARNING, "no trusted keys to verify file");
        if (isLogged(INFO))
            logMessage(INFO, "the rpm database holds no key: import the repository's key with rpm --import");
        return false;
    }
    // Removed when the check ends, whichever way.
    TempFile keyring;
    if (!writeKeyring(keys, keyring)) {
        // The errno text is copied first, since logging may change errno.
        const std::string reason = errnoText();
        logMessage(ERROR, "failed creating temporary keyring file: %s", reason.c_str());
        return false;
    }

    ChildProcess gpgv("gpgv");
    gpgv.addArg("--quiet");
    gpgv.addArg("--keyring");
    gpgv.addArg(keyring.path());
    // A key or signature that seems to come from the future, as with a wrong clock, then gives a
    // warning instead of a failure.
    gpgv.addArg("--ignore-time-conflict");
    // gpgv expects the detached signature first and the signed data after it.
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
        // In this branch exitCode() is reported as the signal number, so it may be read as a
        // verdict only once exited() is true.
        logMessage(ERROR, "signature verifier was killed by signal %i", gpgv.exitCode());
        return false;
    }
    logMessage(ERROR, "signature verifier failed for unknown reason");
    return false;
}

std::vector<std::string> trustedKeyIDs(const TrustedKeyList &keys)
{
    std::vector<std::string> ids;
    for (const std::string &key : keys) {
        PGPPacketSeq packets;
        (void)packets.append(reinterpret_cast<const uint8_t *>(key.data()), key.size());
        for (const PGPPacket &packet : packets) {
            if (packet.tag != 6 && packet.tag != 14)  // public key, public subkey
                continue;
            // Steps back from the body over the packet header, as librpm computes the ID from the
            // whole packet: with size 272 and blen 269, start lies 3 bytes before body.
            const uint8_t *start = packet.body - (packet.size - packet.blen);
            pgpKeyID_t id;
            // A packet librpm can take no ID from is left out, so the result does not line up with
            // the key list by index.
            if (pgpPubkeyKeyID(start, packet.size, id) == 0) {
                PGPKeyID keyID;
                std::copy(std::begin(id), std::end(id), keyID.begin());
                ids.push_back(keyIDHex(keyID));
            }
        }
    }
    return ids;
}

namespace {

// A detached signature is a few hundred bytes; more is not a signature.
constexpr std::streamsize MAX_SIGNATURE_FILE = std::streamsize{64} * 1024;

// The binary packets of an ASCII-armored text ("-----BEGIN PGP SIGNATURE-----", headers, a
// blank line, base64 lines, the "=" checksum line, the end line); the text itself when it
// is not armored. Empty when the armor cannot be decoded.
std::string dearmored(const std::string &text)
{
    const std::string begin = "-----BEGIN PGP ";
    if (text.rfind(begin, 0) != 0)
        return text;
    std::size_t body = text.find("\n\n");
    // A CRLF blank line contains no "\n\n", so it is searched for separately, and the earlier
    // match ends the headers. With "\r\n\r\n" at offset 40 the base64 text starts at 44.
    const std::size_t crlf = text.find("\r\n\r\n");
    if (crlf != std::string::npos && (body == std::string::npos || crlf < body))
        body = crlf + 4;
    else if (body != std::string::npos)
        body += 2;
    if (body == std::string::npos)
        return std::string();
    std::string base64;
    for (std::size_t at = body; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Base64 padding stands at the end of a line while the checksum line begins with '=', so
        // the first character tells them apart.
        if (line.empty() || line[0] == '=' || line.rfind("-----", 0) == 0)
            break;
        base64 += line;
        at = end + 1;
    }
    void *data = nullptr;
    size_t length = 0;
    if (rpmBase64Decode(base64.c_str(), &data, &length) != 0 || !data)
        return std::string();
    std::string binary(static_cast<const char *>(data), length);
    // The decoder allocated this buffer and left it to the caller; the string above holds its own
    // copy.
    std::free(data);
    return binary;
}

}  // namespace

std::string signatureKeyID(const std::string &sigPath)
{
    std::ifstream file(sigPath, std::ios::binary);
    std::string text(static_cast<std::size_t>(MAX_SIGNATURE_FILE), '\0');
    file.read(text.data(), MAX_SIGNATURE_FILE);
    // A file shorter than the buffer puts the stream into a failed state, yet gcount() still gives
    // the bytes read. A file that cannot be opened gives 0 and ends as an empty text.
    text.resize(static_cast<std::size_t>(file.gcount()));
    const std::string binary = dearmored(text);
    PGPPacketSeq packets;
    PGPSigData sig;
    // A failed append() is tolerated as long as some packet was gathered.
    if (!packets.append(reinterpret_cast<const uint8_t *>(binary.data()), binary.size()) && packets.empty())
        return std::string();
    if (!sig.parseFirst(packets) || !sig.hasKeyID)
        return std::string();
    return keyIDHex(sig.keyID);
}

void explainSignatureFailure(const TrustedKeyList &keys, const std::string &sigPath)
{
    // Reading the signature and parsing the keys serves the warnings alone, so none of it is done
    // when they would not be written.
    if (!isLogged(WARNING))
        return;
    const std::string signer = signatureKeyID(sigPath);
    const std::vector<std::string> ids = trustedKeyIDs(keys);
    if (!signer.empty() && std::find(ids.begin(), ids.end(), signer) != ids.end()) {
        logMessage(WARNING,
                   "the index is signed by key ID %s, which the rpm database trusts: the index or its "
                   "signature was changed after signing",
                   signer.c_str());
        return;
    }
    std::string trusted;
    for (const std::string &id : ids)
        trusted += (trusted.empty() ? "" : ", ") + id;
    logMessage(WARNING, "the index is signed by key ID %s; the rpm database trusts key IDs %s",
               signer.empty() ? "(none found)" : signer.c_str(), trusted.empty() ? "(none)" : trusted.c_str());
}
