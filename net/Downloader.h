#pragma once

#include "net/PartialDownloads.h"
#include "net/TransferNotifier.h"
#include "net/URLFetcher.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class RateLimit;

// Fetches files of one repository ("http", "https" or "file" base URI) into local files.
// Each download goes to "<destination>.tmp" and is renamed into place only when complete;
// redirects to other "http"/"https" servers are followed with one fetcher per server.
class Downloader {
public:
    // Redirect answers followed within one get; the next one fails it.
    static constexpr int MAX_REDIRECTS = 5;
    // Bound for files without an announced size (the repository index and its signature).
    static constexpr std::uint64_t INDEX_SIZE_LIMIT = std::uint64_t{16} * 1024 * 1024;

    Downloader();
    ~Downloader();
    Downloader(const Downloader &) = delete;
    Downloader &operator=(const Downloader &) = delete;

    // Registers notifier (not owned) on every fetcher with a session, now and later.
    void setNotifier(TransferNotifier *notifier);
    // Parses the base URI and creates its fetcher; false (without a record) when already open.
    [[nodiscard]] bool open(const std::string &uri);
    // Downloads the repository-relative remotePath into localPath. bypassCaches asks caches
    // along the way for a fresh copy. With maxSize, a body larger than it fails the download.
    // On failure localPath is unchanged and no temporary file remains; a downloader that is
    // not open fails without touching any file.
    //
    // With a partial-download directory set and a resumeKey (the checksum the complete file
    // must match), an "http"/"https" download that breaks off keeps its bytes there with a
    // record, and the retries and later gets of the same file continue it; bypassCaches
    // always starts from zero.
    //
    // With conditional, the request carries its validators; when the server answers that the
    // file is not modified, get succeeds with conditional->notModified set and localPath
    // untouched (the caller's copy is the file).
    [[nodiscard]] bool get(const std::string &remotePath, const std::string &localPath, bool bypassCaches,
                           std::optional<std::uint64_t> maxSize = std::nullopt, const std::string &resumeKey = {},
                           URLFetcher::Conditional *conditional = nullptr);
    // Bytes first..last of remotePath (a file of total bytes) at fd's position, from the
    // repository's own server (see URLFetcher::getRange); false for a file: repository, whose
    // files are read whole.
    [[nodiscard]] bool getRange(const std::string &remotePath, int fd, std::uint64_t first, std::uint64_t last,
                                std::uint64_t total, bool &whole);
    // Where broken-off downloads are kept between gets and runs (see PartialDownloads); none
    // by default.
    void setPartialDownloads(PartialDownloads *partials) { m_pPartials = partials; }
    // Every transfer of this downloader draws from the budget (not owned; null: none), which
    // other downloaders may share.
    void setRateLimit(RateLimit *limit);
    // Destroys every fetcher and forgets the base URI and the notifier.
    void close();
    bool isOpen() const { return !m_vFetchers.empty(); }

    // The number of fetchers (the base one first, then one per redirect target server).
    std::size_t fetcherCount() const { return m_vFetchers.size(); }
    const std::string &basePath() const { return m_sBasePath; }

private:
    bool resolvePath(std::string &path);
    void clearFetchers();

    std::vector<std::unique_ptr<URLFetcher>> m_vFetchers;
    std::string m_sBasePath;
    TransferNotifier *m_pNotifier = nullptr;
    PartialDownloads *m_pPartials = nullptr;  // not owned
    RateLimit *m_pRateLimit = nullptr;        // not owned
    std::string m_sURIText;                   // the base URI as given to open
};
