#pragma once

#include "package/Checksum.h"
#include "package/Package.h"
#include "repo/DeltaPackages.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct Config;
struct RepositoryDef;
class Downloader;
class ItemNotify;
class PartialDownloads;
struct PackageJob;
class XmlElement;
struct IndexValidators;

// The namespaces of the rpm-md format: the index, the primary list and its rpm-specific part.
inline constexpr const char *REPO_NS_URI = "http://linux.duke.edu/metadata/repo";
inline constexpr const char *COMMON_NS_URI = "http://linux.duke.edu/metadata/common";
inline constexpr const char *RPM_NS_URI = "http://linux.duke.edu/metadata/rpm";

// Where the index and its detached signature lie in a repository.
inline constexpr const char *REPO_INDEX_PATH = "repodata/repomd.xml";
inline constexpr const char *REPO_INDEX_SIG_PATH = "repodata/repomd.xml.asc";

// One `data` element of the repository index.
struct RepoDataEntry {
    std::string type;       // "primary", ...; key of the collection
    std::string href;       // relative to the repository URI
    std::string localPath;  // the repository cache directory + the file name of href
    Checksum checksum;      // of the file as stored
    Checksum openChecksum;  // of its decompressed content
    std::uint64_t timestamp = 0;
    std::uint64_t size = 0;      // announced size of the file as stored; 0 when not announced
    std::uint64_t openSize = 0;  // announced size of its decompressed content; 0 when not announced
    // A zchunk file's header (the lead with it): its size and the digest zchunk gives it; a
    // size of 0 when the index names none or an unreadable one.
    std::uint64_t headerSize = 0;
    Checksum headerChecksum = {};
};

using RepoDataMap = std::map<std::string, RepoDataEntry>;

// The most open content a reader of the resource decodes: the open size the index announces,
// within what any repository file may reach.
std::uint64_t contentBound(const RepoDataEntry &entry);

// A location's xml:base joined with its href (a "/" between them unless the base ends in one).
std::string joinBaseURL(std::string_view base, std::string_view href);
// Whether packages may be fetched from an xml:base, by the rules of a redirect: any http or
// https server; file: only for a repository that is itself read through file:.
bool isAllowedBaseURL(std::string_view base, bool fileRepository);
// Where a repository package is fetched from, for messages: its href, or the URL its base gives.
std::string packageURL(const Package &package);

// The newest timestamp of the index's data entries; 0 when none has one. It tells a replayed
// or frozen index from a newer one.
std::uint64_t newestTimestamp(const RepoDataMap &dataFiles);

// The run-time face of the active repository definition: its URI, its cache directory, the
// index and the primary package list, the package download and the package cache.
class Repository {
public:
    Repository(const Config &config, const RepositoryDef &def);
    ~Repository();
    Repository(const Repository &) = delete;
    Repository &operator=(const Repository &) = delete;

    // An absolute path becomes a file:// URI; anything else is taken as written.
    void setURI(const std::string &location);
    bool isFileURI() const;

    // Called, when given to update or loadFromCache, as soon as the update is done with the
    // rpm database: once the keys for the index's signature check are read (at once without
    // that check). Work with the database may run beside the rest of the update from then on.
    using DatabaseFree = std::function<void()>;
    // Fetches the index (and its signature) and makes sure a valid primary list is cached,
    // then reads it. A non-empty overrideURI replaces the URI first.
    [[nodiscard]] bool update(const std::string &overrideURI, const DatabaseFree &databaseFree = {});
    // Reads the index and the primary list from the cache only; nothing is fetched.
    [[nodiscard]] bool loadFromCache(const DatabaseFree &databaseFree = {});
    // Finds the primary entry, optionally checks the cached copy, and reads it.
    [[nodiscard]] bool loadPrimary(bool verify);
    // Makes sure entry.localPath holds a copy whose checksum matches: the cached one, or at
    // most two downloads (the second bypassing HTTP caches).
    // The primary list: from its zchunk copy where the index names one (ZchunkPrimary),
    // else, or when that fails, as any resource.
    [[nodiscard]] bool fetchPrimary(Downloader &downloader, const RepoDataEntry &primary);
    [[nodiscard]] bool fetchResource(Downloader &downloader, const RepoDataEntry &entry);
    // Checks the index signature (unless disabled), then reads the cached index.
    [[nodiscard]] bool parseIndex(RepoDataMap &dataFiles, const DatabaseFree &databaseFree = {});
    // Readers of one expanded element of the index (parseChecksum also of the primary list).
    [[nodiscard]] bool parseDataElement(const XmlElement &node, RepoDataEntry &entry);
    [[nodiscard]] static bool parseChecksum(const XmlElement &node, Checksum &checksum);

    // The packages of the primary list that hold each of these paths (by the pool id of the
    // path) by the index's file lists, which are read only when asked: fetched and checked like
    // the primary list (a valid cached copy is used as it is; without fetch nothing else), and
    // read for these paths alone. False after the records when they cannot be had or read;
    // true with nothing found when the index names none.
    using FileHolders = std::unordered_map<std::uint32_t, std::vector<const Package *>>;
    [[nodiscard]] bool findFileHolders(const std::vector<PoolString> &paths, bool fetch, FileHolders &holders);

    // Brings every package of the selection into the package cache with a matching checksum.
    [[nodiscard]] bool getPackages(const UpdateSet &selection);
    // The bytes the selection still needs to fetch: the announced sizes of its files that the
    // package cache does not hold with a matching checksum.
    std::uint64_t bytesToFetch(const UpdateSet &selection) const;
    // Removes every entry of the package cache directory but the files kept (full paths); a
    // missing directory is clean. With keepNamed, the files of the packages the loaded
    // primary list names stay as well (proven by a run that could not install them, they
    // spare the next one their download), and without a loaded list everything stays until
    // one says what is still named.
    [[nodiscard]] bool cleanPackageCache(bool keepNamed = false, const std::set<std::string> &kept = {});

    const std::string &uri() const { return m_sURI; }
    const std::string &cacheDir() const { return m_sCacheDir; }
    // Where package files are cached: the repository cache directory + "packages/".
    const std::string &packageDir() const { return m_sPackageDir; }
    const RepoDataMap &dataFiles() const { return m_mDataFiles; }
    // The packages of the primary list, for the run and the resolver.
    const PackageList &packages() const { return m_mPackages; }
    // Hands the packages over; the repository is left without any.
    PackageList takePackages() { return std::exchange(m_mPackages, PackageList()); }

    // Called after each package that the primary list's read adds, on the thread that reads
    // it, which holds the string pool from the read's start to its end: work that needs the
    // pool and becomes ready meanwhile is done there rather than when the read has ended.
    using BetweenPackages = std::function<void()>;
    void setBetweenPackages(BetweenPackages work) { m_betweenPackages = std::move(work); }

    // The primary reader's way in: it only adds what it accepts. announcedSize 0 announces none;
    // an announced size bounds the package's download. hint: the count the list announces.
    void reservePackages(std::size_t hint);
    void addPackage(Package &&package, std::uint64_t announcedSize);

    // The wall clock that max-index-age is measured against (tests replace it).
    static std::time_t (*s_clock)();

private:
    enum class FetchResult { VALID, DOWNLOAD_FAILED, INVALID };
    // The announced sizes of the selected packages' files by location (0: none announced).
    std::unordered_map<std::string, std::uint64_t> announcedSizes(const UpdateSet &selection) const;
    std::uint64_t bytesToFetch(const UpdateSet &selection,
                               const std::unordered_map<std::string, std::uint64_t> &sizes) const;
    // Downloads remotePath into localPath until isValid() holds: at most twice, the second time
    // bypassing HTTP caches; the checksum records name the file as name. The caller writes the
    // record of a failed download. With a resumeKey (the checksum of the complete file) a
    // broken-off download is continued (see Downloader::get).
    [[nodiscard]] FetchResult fetchVerified(Downloader &downloader, const std::string &remotePath,
                                            const std::string &localPath, std::optional<std::uint64_t> maxSize,
                                            const std::string &name, const std::function<bool()> &isValid,
                                            const std::string &resumeKey = {});

    // The index at indexPath, checked against sigPath first; an empty sigPath reads it without
    // a signature check. databaseFree as for update.
    [[nodiscard]] bool parseIndexFile(const std::string &indexPath, const std::string &sigPath, RepoDataMap &dataFiles,
                                      const DatabaseFree &databaseFree = {});

    // A fetched index and its signature, removed again unless they were accepted.
    struct StagedIndex {
        std::string index;
        std::string signature;
        bool installed = false;
        ~StagedIndex();
    };
    // Fetches the index and its signature into staged; with known, each is asked for only if
    // it changed, and a "not modified" answer copies the accepted file there instead (reused
    // tells whether one did). received: the validators the answers gave. notifier counts each.
    [[nodiscard]] bool fetchIndexPair(Downloader &downloader, StagedIndex &staged, const IndexValidators *known,
                                      IndexValidators &received, bool &reused, ItemNotify *notifier);
    // The room the package directory has for jobs (none when it cannot be found), after the
    // partial downloads of packages not among them were given up if the jobs needed more.
    // The repository's delta list, when the index names one, deltas are on and the device
    // can apply them; fetched and proven like the primary list, and only once a package is
    // to be fetched. None (after a WARNING for a list that fails) otherwise.
    std::optional<DeltaIndex> loadDeltas(Downloader &downloader);
    std::optional<std::uint64_t> makeRoom(const std::vector<PackageJob> &jobs, PartialDownloads *partials);
    // The bytes the job's download still has to bring.
    static std::uint64_t bytesLacking(const PackageJob &job, PartialDownloads *partials);

    // Refuses an index older than the last accepted one (or than max-index-age days), else
    // puts it and its signature in place of the accepted ones, durably.
    [[nodiscard]] bool acceptIndex(StagedIndex &staged);

    const RepositoryDef *m_pDef;
    bool m_bNoMdSigCheck;
    int m_iParallelDownloads;             // package downloads at once
    bool m_bDeltas;                       // packages may be rebuilt from the repository's deltas
    bool m_bZchunk;                       // the primary list may come as zchunk chunks
    bool m_bResetIndexMark;               // Config.resetIndexMark: the next index is accepted whatever its date
    std::string m_sCacheDir;              // Config.cacheDir + id + "/"
    std::string m_sPackageDir;            // m_sCacheDir + "packages/"
    std::uint64_t m_iBandwidthLimit = 0;  // bytes per second of the package downloads; 0: none
    std::string m_sURI;
    RepoDataMap m_mDataFiles;
    PackageList m_mPackages;
    bool m_bPrimaryLoaded = false;  // m_mPackages holds a primary list read in full
    BetweenPackages m_betweenPackages;
};
