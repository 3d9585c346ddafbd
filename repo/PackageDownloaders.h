#pragma once

#include "package/Package.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Downloader;
class PartialDownloads;
class RateLimit;
class TransferNotifier;
struct DeltaEntry;

// One package download of a batch, with what its transfer needs, taken from the records
// before any transfer starts.
struct PackageJob {
    const Package *package;
    std::string localPath;
    std::string location;
    std::string resumeKey;                        // the checksum the complete file must match
    std::uint64_t size;                           // announced by the list; 0: none
    std::vector<const DeltaEntry *> deltas = {};  // that may rebuild it, tried before the download
};

// The downloaders of one worker of a package batch: the repository's own, and one for each
// base URL of a location, opened when first needed (the base was checked when the list was
// read). Each worker has its own, so that its connections are used by no other thread.
class PackageDownloaders {
public:
    // budget: the bandwidth every transfer of the batch shares; null: none.
    PackageDownloaders(std::string repositoryURI, TransferNotifier *notifier, PartialDownloads *partials,
                       RateLimit *budget);
    ~PackageDownloaders();
    PackageDownloaders(const PackageDownloaders &) = delete;
    PackageDownloaders &operator=(const PackageDownloaders &) = delete;

    // Opens the repository's downloader; false (the downloader's records written) when it
    // cannot be opened, and every download from it then fails.
    bool openRepository();
    bool isRepositoryOpen() const;
    // The downloader of the package's location.
    Downloader &forPackage(const Package &package);
    // The repository's own (delta files lie below the repository whatever the package's base).
    Downloader &repository() { return *m_pRepository; }

private:
    Downloader &prepared(Downloader &downloader);

    std::string m_sURI;
    TransferNotifier *m_pNotifier;
    PartialDownloads *m_pPartials;
    RateLimit *m_pBudget;
    std::unique_ptr<Downloader> m_pRepository;
    std::map<std::string, std::unique_ptr<Downloader>, std::less<>> m_mBases;
};
