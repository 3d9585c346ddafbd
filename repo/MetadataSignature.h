#pragma once

// The signature check of the repository index: gpgv checks the detached signature against a
// temporary keyring made of the keys imported into the rpm database.

#include <string>
#include <vector>

class TempFile;

// Binary OpenPGP key data, one entry per key, in the order the rpm database holds them.
using TrustedKeyList = std::vector<std::string>;

// Appends the keys of the rpm database to `keys`; false only when the database cannot be
// opened (no key at all is success).
[[nodiscard]] bool loadTrustedKeys(TrustedKeyList &keys);

// Writes the keys, concatenated, into a new file from "/tmp/updater.XXXXXX" (owner only),
// closed and held by `keyring`, which removes it when it goes out of scope. False with errno
// set when the file cannot be created or written; nothing is then left behind.
[[nodiscard]] bool writeKeyring(const TrustedKeyList &keys, TempFile &keyring);

// True only when gpgv confirms that sigPath is a good signature of dataPath by one of the
// keys. The temporary keyring is removed before it returns, whatever the outcome.
[[nodiscard]] bool verifySignature(const TrustedKeyList &keys, const std::string &dataPath, const std::string &sigPath);

// The key IDs (16 hexadecimal digits) of the keys and subkeys in the list, in list order.
std::vector<std::string> trustedKeyIDs(const TrustedKeyList &keys);

// The issuer key ID of the first signature in the file at sigPath (armored or binary); empty
// when the file holds no readable signature that names one.
std::string signatureKeyID(const std::string &sigPath);

// After a signature that did not verify: WARNING with the key ID that made it and the key IDs
// the rpm database trusts, so that the operator sees whether the repository's key is missing
// (or, when the signer is trusted, that the index or the signature was changed).
void explainSignatureFailure(const TrustedKeyList &keys, const std::string &sigPath);
