#pragma once

#include <string>

// What the server said of the accepted index and its signature (ETag, Last-Modified), so that
// the next check asks for them only if they changed. The record names the digests of the two
// files it came with: a record that no longer describes the accepted pair (a run that ended
// between the two renames, a cache changed by hand) is not used, and the pair is fetched whole.
struct IndexValidators {
    std::string indexEtag;
    std::string indexModified;
    std::string signatureEtag;
    std::string signatureModified;

    bool empty() const
    {
        return indexEtag.empty() && indexModified.empty() && signatureEtag.empty() && signatureModified.empty();
    }
};

// The record's name in the repository cache directory.
inline constexpr const char *INDEX_VALIDATORS_NAME = "repomd.xml.validators";

// The validators kept for the accepted index (and, with withSignature, its signature) in
// cacheDir; false, with a DEBUG record when one was there, when none describes them.
[[nodiscard]] bool loadIndexValidators(const std::string &cacheDir, bool withSignature, IndexValidators &validators);
// Replaces the record crash-safely for the accepted pair now in cacheDir; empty validators
// remove it. A failure gives a WARNING: the next check then fetches the pair whole.
void saveIndexValidators(const std::string &cacheDir, bool withSignature, const IndexValidators &validators);

// Copies the file from to the path to (replaced only when the copy is whole); false with an
// ERROR naming the failure.
[[nodiscard]] bool copyWholeFile(const std::string &from, const std::string &to);
