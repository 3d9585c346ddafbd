#pragma once

// The signature check of the repository index: gpgv checks the detached signature against a
// temporary keyring made of the keys imported into the rpm database.

#include <string>
#include <vector>

// Binary OpenPGP key data, one entry per key, in the order the rpm database holds them.
using TrustedKeyList = std::vector<std::string>;

// Appends the keys of the rpm database to `keys`; false only when the database cannot be
// opened (no key at all is success).
[[nodiscard]] bool loadTrustedKeys(TrustedKeyList &keys);

// Writes the keys, concatenated, into a new file from "/tmp/updater.XXXXXX" (owner only) and
// gives its name in `path`. False with errno set when the file cannot be created or written;
// a file that could not be written completely is removed.
[[nodiscard]] bool writeKeyring(const TrustedKeyList &keys, std::string &path);

// True only when gpgv confirms that sigPath is a good signature of dataPath by one of the
// keys. The temporary keyring is removed before it returns, whatever the outcome.
[[nodiscard]] bool verifySignature(const TrustedKeyList &keys, const std::string &dataPath, const std::string &sigPath);
