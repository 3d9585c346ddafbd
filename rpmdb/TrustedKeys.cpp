// The trusted keys: the "gpg-pubkey" entries of the rpm database.

#include "rpmdb/RpmDB.h"
#include "rpmdb/RpmHandles.h"
#include "support/Logger.h"

#include <rpm/rpmbase64.h>
#include <rpm/rpmtag.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *PUBKEY_NAME = "gpg-pubkey";

// Walks the database entries whose name is exactly gpg-pubkey; the key length 0 makes rpm take the
// length from the string. The callers treat a null iterator as a database without keys.
MiPtr pubkeyIterator(rpmts ts)
{
    return MiPtr(rpmtsInitIterator(ts, RPMTAG_NAME, PUBKEY_NAME, 0));
}

// The key texts of one header; false when the tag cannot be read as a string array.
bool readKeyTexts(Header h, TagDataPtr &td)
{
    // With HEADERGET_MINMEM the strings may point into the header's own memory instead of a copy,
    // so td must not be used after h is gone or the iterator has moved on.
    td = newTagData();
    // The type check guards the callers, which cast td->data to an array of C strings.
    return td && headerGet(h, RPMTAG_PUBKEYS, td.get(), HEADERGET_MINMEM) &&
           rpmtdType(td.get()) == RPM_STRING_ARRAY_TYPE;
}

bool decodeKey(const char *text, std::vector<uint8_t> &out)
{
    void *data = nullptr;
    size_t length = 0;
    if (text == nullptr || rpmBase64Decode(text, &data, &length) != 0 || data == nullptr)
        return false;
    // The decoder allocates the buffer with malloc. The owner takes it before assign, which may
    // throw, so it is freed on that path too. When decoding fails, out keeps its old content.
    MallocPtr owner(data);
    const auto *bytes = static_cast<const uint8_t *>(data);
    out.assign(bytes, bytes + length);
    return true;
}

bool sameID(const uint8_t *id, const PGPKeyID &keyID)
{
    // Compares as many bytes as a PGPKeyID holds, so id must point to at least that many.
    return id != nullptr && std::memcmp(id, keyID.data(), keyID.size()) == 0;
}

// Does the key (primary key or one of its subkeys: a subkey may be the signer) carry this ID.
bool keyHasID(const std::vector<uint8_t> &key, const PGPKeyID &keyID)
{
    pgpDigParams primary = nullptr;
    if (pgpPrtParams(key.data(), key.size(), PGPTAG_PUBLIC_KEY, &primary) != 0 || primary == nullptr)
        return false;
    DigParamsPtr primaryOwner(primary);
    // The primary key's ID is checked first, and a match saves parsing the subkeys.
    if (sameID(pgpDigParamsSignID(primary), keyID))
        return true;
    pgpDigParams *subkeys = nullptr;
    int count = 0;
    bool found = false;
    if (pgpPrtParamsSubkeys(key.data(), key.size(), primary, &subkeys, &count) == 0 && subkeys != nullptr) {
        for (int i = 0; i < count; ++i) {
            // Each element is a separate allocation that this loop must free, so it runs to the
            // end even after a match; found || only skips further comparisons. The array holding
            // the pointers is freed after the loop.
            DigParamsPtr sub(subkeys[i]);
            found = found || sameID(pgpDigParamsSignID(subkeys[i]), keyID);
        }
    }
    std::free(subkeys);
    return found;
}

bool headerHasKey(Header h, const PGPKeyID &keyID)
{
    TagDataPtr td;
    if (!readKeyTexts(h, td))
        return false;
    const auto *texts = static_cast<const char *const *>(td->data);
    for (uint32_t i = 0; i < rpmtdCount(td.get()); ++i) {
        std::vector<uint8_t> key;
        // A text that does not decode or parse is passed over silently, and the remaining texts of
        // the header are still tried.
        if (decodeKey(texts[i], key) && keyHasID(key, keyID))
            return true;
    }
    return false;
}

}  // namespace

bool RpmDB::hasPublicKeys()
{
    if (!m_ts)
        return false;
    // Declared before the iterator and therefore destroyed after it; keep this order, since the
    // iterator works on the transaction set.
    TsEmptier emptier(m_ts.get());
    MiPtr mi = pubkeyIterator(m_ts.get());
    if (!mi) {
        logMessage(TRACE, "no public keys found in rpm db");
        return false;
    }
    while (Header h = rpmdbNextIterator(mi.get())) {
        // The presence of the tag is enough here and nothing is decoded. This can return true
        // while readPublicKeys returns an empty list, for example when the only key text is not
        // valid base64.
        if (headerIsEntry(h, RPMTAG_PUBKEYS))
            return true;
    }
    return false;
}

// Collects the decoded bytes of every readable key. A bad entry or text costs only itself: a
// header with two texts, one of them undecodable, still adds one key. Without a transaction set
// the list is empty.
PublicKeyList RpmDB::readPublicKeys()
{
    PublicKeyList keys;
    if (m_ts) {
        TsEmptier emptier(m_ts.get());
        MiPtr mi = pubkeyIterator(m_ts.get());
        if (!mi) {
            logMessage(TRACE, "no public keys found in rpm db");
        } else {
            while (Header h = rpmdbNextIterator(mi.get())) {
                if (!headerIsEntry(h, RPMTAG_PUBKEYS))
                    continue;
                TagDataPtr td;
                if (!readKeyTexts(h, td)) {
                    logMessage(WARNING, "failed reading public key entry");
                    continue;
                }
                const auto *texts = static_cast<const char *const *>(td->data);
                for (uint32_t i = 0; i < rpmtdCount(td.get()); ++i) {
                    std::vector<uint8_t> key;
                    if (!decodeKey(texts[i], key)) {
                        logMessage(WARNING, "failed base64 decode of public key data");
                        continue;
                    }
                    keys.push_back(std::move(key));
                }
            }
        }
    }
    if (isLogged(DEBUG))
        logMessage(DEBUG, "read %zu public keys from RPM DB", keys.size());
    return keys;
}

bool RpmDB::isKeyTrusted(const PGPKeyID &keyID)
{
    // Answers are remembered in two sets, so the database is walked at most once for an ID while
    // its answer stays there. An ID in neither set has not been looked up yet.
    if (m_trustedKeys.count(keyID))
        return true;
    if (m_untrustedKeys.count(keyID))
        return false;
    // Returns before the insert below, so a missing transaction set leaves no remembered answer.
    if (!m_ts)
        return false;
    // rpm 4 keeps no index of key IDs: walk the key entries and compare the IDs of their
    // keys and subkeys.
    bool found = false;
    {
        TsEmptier emptier(m_ts.get());
        MiPtr mi = pubkeyIterator(m_ts.get());
        if (!mi) {
            if (isLogged(TRACE))
                logMessage(TRACE, "key %s not found while initializing iterator", keyIDHex(keyID).c_str());
        } else {
            while (Header h = rpmdbNextIterator(mi.get())) {
                if (headerHasKey(h, keyID)) {
                    found = true;
                    break;
                }
            }
            // The iterator is finished before the result is logged and remembered; h must not be
            // used from here on.
            mi.reset();
            if (isLogged(TRACE))
                logMessage(TRACE, "key %s%s found as entry in pubkey DB", keyIDHex(keyID).c_str(), found ? "" : " not");
        }
    }
    (found ? m_trustedKeys : m_untrustedKeys).insert(keyID);
    return found;
}
