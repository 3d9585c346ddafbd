#include "repo/Repository.h"

#include "config/Config.h"
#include "net/Downloader.h"
#include "net/RateLimit.h"
#include "net/UriScheme.h"
#include "repo/CacheDirectory.h"
#include "repo/CacheUpkeep.h"
#include "repo/IndexMark.h"
#include "repo/IndexValidators.h"
#include "repo/ItemNotify.h"
#include "repo/MetadataSignature.h"
#include "repo/PackageDownloaders.h"
#include "repo/Primary.h"
#include "repo/RepoXml.h"
#include "repo/ZchunkPrimary.h"
#include "support/FileHandles.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/OrderedWork.h"
#include "support/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

std::optional<std::uint64_t> sizeBound(std::uint64_t size)
{
    if (size == 0)
        return std::nullopt;
    return size;
}

// What a partial package download belongs to: the checksum of the complete file.
std::string resumeKey(const Checksum &checksum)
{
    return checksum.m_sType + ":" + checksum.m_sValue;
}

// The partial downloads of the repository cache, freed of what the index no longer names.
std::optional<PartialDownloads> openPartialDownloads(const std::string &cacheDir, const PackageList &packages)
{
    const std::string dir = cacheDir + "partial/";
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "no partial downloads in '%s' (%s)", dir.c_str(), errnoText().c_str());
        return std::nullopt;
    }
    // Its files are opened and removed by name: no link may lead elsewhere.
    if (!isCacheDirectory(dir))
        return std::nullopt;
    std::optional<PartialDownloads> partials(std::in_place, dir);
    std::set<std::string> named;
    for (const Package &package : packages)
        named.insert(resumeKey(package.m_checksum));
    partials->prune(named, std::time(nullptr));
    return partials;
}

// Room the cache must have before an index is fetched: it stages a copy of a few kilobytes
// (and its signature). Small, so that a device with little more room than a broken-off
// download still lacks keeps that download.
constexpr std::uint64_t INDEX_ROOM = std::uint64_t{64} << 10;

// A cache too full for what comes next gives up its partial downloads first: they are worth
// least, and without the index no prune would ever free them.
void freePartialDownloads(const std::string &cacheDir, std::uint64_t room)
{
    const std::optional<std::uint64_t> available = availableSpace(cacheDir);
    const std::string dir = cacheDir + "partial/";
    DirPtr partial(available && *available < room ? opendir(dir.c_str()) : nullptr);
    if (!partial)
        return;
    std::size_t entries = 0;
    while (const dirent *entry = readdir(partial.get()))
        entries += std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
    partial.reset();
    if (entries == 0)
        return;
    if (isLogged(WARNING))
        logMessage(WARNING, "repository cache '%s' is short of room; removing partial downloads", cacheDir.c_str());
    PartialDownloads(dir).prune({}, std::time(nullptr));
}

// Announced sizes come from the repository: a hostile sum must not wrap around to a small one.
std::uint64_t addSaturated(std::uint64_t a, std::uint64_t b)
{
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Where a fetched index and its signature wait until the index is accepted.
constexpr const char *STAGED_INDEX_NAME = "repomd.xml.new";
constexpr const char *STAGED_SIGNATURE_NAME = "repomd.xml.asc.new";

constexpr std::int64_t SECONDS_PER_DAY = std::int64_t{24} * 60 * 60;

// Makes what was written to the file (or a directory's entries) durable.
bool syncFile(const std::string &path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen() || fsync(fd.get()) != 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed syncing '%s' (%s)", path.c_str(), errnoText().c_str());
        return false;
    }
    return true;
}

bool renameFile(const std::string &from, const std::string &to)
{
    if (::rename(from.c_str(), to.c_str()) != 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed renaming '%s' to '%s' (%s)", from.c_str(), to.c_str(), errnoText().c_str());
        return false;
    }
    return true;
}

// A cached or fetched copy of an index resource is good when either digest matches. The
// stored bytes are proven first, before anything is decompressed; the open content, for a
// copy stored decompressed on the way, is decoded no further than the index says it reaches
// (or than any repository file may), so that a small bomb cannot hold the run for hours.
bool isValidCopy(const RepoDataEntry &entry)
{
    if (entry.checksum.verify(entry.localPath))
        return true;
    if (entry.openChecksum.m_sValue.empty())
        return false;
    return entry.openChecksum.verifyUncompressed(entry.localPath, contentBound(entry));
}

// Removes a copy that failed its proof; a missing one is no failure.
void removeUnproven(const std::string &path)
{
    if (::unlink(path.c_str()) == 0) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "removed unproven copy '%s'", path.c_str());
    } else if (errno != ENOENT && isLogged(WARNING)) {
        logMessage(WARNING, "failed removing unproven copy '%s' (%s)", path.c_str(), errnoText().c_str());
    }
}

// The cache file of an index resource must be a plain name inside the cache directory, other
// than the package directory and the copies of the index and its signature.
bool isSafeFileName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name != "packages" && name != "repomd.xml" &&
           name != "repomd.xml.asc" && name != STAGED_INDEX_NAME && name != STAGED_SIGNATURE_NAME &&
           name != INDEX_VALIDATORS_NAME && name != PREVIOUS_ZCHUNK_NAME &&
           name.compare(0, std::strlen(INDEX_MARK_NAME), INDEX_MARK_NAME) != 0;
}

}  // namespace

std::uint64_t contentBound(const RepoDataEntry &entry)
{
    return entry.openSize != 0 ? std::min(entry.openSize, Decompressor::MAX_CONTENT) : Decompressor::MAX_CONTENT;
}

void Repository::reservePackages(std::size_t hint)
{
    // Only a hint: a list that announces a wrong count changes nothing but the time spent.
    m_mPackages.reserve(m_mPackages.size() + std::min<std::size_t>(hint, 200000));
}

void Repository::addPackage(Package &&package, std::uint64_t announcedSize)
{
    package.m_iPackageSize = announcedSize;
    m_mPackages.insert(std::move(package));
    if (m_betweenPackages)
        m_betweenPackages();
}

std::time_t (*Repository::s_clock)() = [] { return std::time(nullptr); };

Repository::StagedIndex::~StagedIndex()
{
    if (installed)
        return;
    ::unlink(index.c_str());
    ::unlink(signature.c_str());
}

std::uint64_t newestTimestamp(const RepoDataMap &dataFiles)
{
    std::uint64_t newest = 0;
    for (const auto &[type, entry] : dataFiles)
        newest = std::max(newest, entry.timestamp);
    return newest;
}

Repository::Repository(const Config &config, const RepositoryDef &def)
    : m_pDef(&def), m_bNoMdSigCheck(config.noMdSigCheck), m_iParallelDownloads(config.network.parallelDownloads),
      m_bDeltas(config.network.deltas), m_bZchunk(config.network.zchunk), m_bResetIndexMark(config.resetIndexMark),
      m_sCacheDir(config.cacheDir + def.id + "/"), m_sPackageDir(m_sCacheDir + "packages/"),
      m_iBandwidthLimit(config.fleet.link.bandwidthLimit)
{
    setURI(def.location);
}

Repository::~Repository()
{
    if (isLogged(DEBUG))
        logMessage(DEBUG, "destroyed repository '%s' with cache dir '%s'", m_pDef->id.c_str(), m_sCacheDir.c_str());
}

void Repository::setURI(const std::string &location)
{
    if (!location.empty() && location[0] == '/')
        m_sURI = "file://" + location;
    else
        m_sURI = location;
}

bool Repository::isFileURI() const
{
    return uriScheme(m_sURI) == "file";
}

bool Repository::update(const std::string &overrideURI, const DatabaseFree &databaseFree)
{
    if (!overrideURI.empty())
        setURI(overrideURI);
    if (m_sURI.empty()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "no repository URI set, cannot update");
        return false;
    }
    m_mDataFiles.clear();
    m_mPackages.clear();
    m_bPrimaryLoaded = false;

    if (!repositoryCacheAllowed(m_sCacheDir) || !createDir(m_sCacheDir) || !isCacheDirectory(m_sCacheDir))
        return false;

    // The counter outlives the downloader, which holds a pointer to it.
    ItemNotify notifier(m_bNoMdSigCheck ? 2 : 3);
    Downloader downloader;
    if (!downloader.open(m_sURI)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed creating repository downloder from '%s'", m_sURI.c_str());
        return false;
    }
    downloader.setNotifier(&notifier);

    // The index and its signature are always asked for past every cache; they announce no size
    // of their own. They are fetched beside the accepted ones, which they replace only once
    // accepted. With the validators of the accepted pair, a server answers "not modified" for
    // an unchanged file, and the accepted copy stands in for the bytes that would have come.
    StagedIndex staged{m_sCacheDir + STAGED_INDEX_NAME, m_sCacheDir + STAGED_SIGNATURE_NAME};
    freePartialDownloads(m_sCacheDir, INDEX_ROOM);
    IndexValidators known;
    const bool conditional = loadIndexValidators(m_sCacheDir, !m_bNoMdSigCheck, known);
    IndexValidators received;
    bool reused = false;
    if (!fetchIndexPair(downloader, staged, conditional ? &known : nullptr, received, reused, &notifier))
        return false;
    // The keys are read once; a second check of the pair reads them again without a second call.
    bool databaseFreed = false;
    const DatabaseFree freeOnce = [&databaseFree, &databaseFreed] {
        if (databaseFree && !databaseFreed)
            databaseFree();
        databaseFreed = true;
    };
    bool parsed = parseIndexFile(staged.index, m_bNoMdSigCheck ? "" : staged.signature, m_mDataFiles, freeOnce);
    if (!parsed && reused) {
        // A server that says "not modified" of one file of a pair that changed: the copy kept
        // and the new file do not belong together. Both are fetched whole once more.
        if (isLogged(WARNING))
            logMessage(WARNING, "repository index and signature do not match after a 'not modified' answer; "
                                "fetching both again");
        m_mDataFiles.clear();
        parsed = fetchIndexPair(downloader, staged, nullptr, received, reused, nullptr) &&
                 parseIndexFile(staged.index, m_bNoMdSigCheck ? "" : staged.signature, m_mDataFiles, freeOnce);
    }
    if (!parsed) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed parsing repository metadata from '%s'", REPO_INDEX_PATH);
        return false;
    }
    auto primary = m_mDataFiles.find("primary");
    if (primary == m_mDataFiles.end()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "no 'primary' entry in repository metadata");
        return false;
    }
    if (!acceptIndex(staged))
        return false;
    saveIndexValidators(m_sCacheDir, !m_bNoMdSigCheck, received);
    // Each revision names new data files; the old ones would fill the flash over the years.
    (void)removeStaleFiles(m_sCacheDir, namedCacheFiles(m_mDataFiles));
    if (!fetchPrimary(downloader, primary->second)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed getting repository resource '%s'", primary->second.href.c_str());
        return false;
    }
    notifier.itemDone();
    return loadPrimary(false);
}

bool Repository::fetchIndexPair(Downloader &downloader, StagedIndex &staged, const IndexValidators *known,
                                IndexValidators &received, bool &reused, ItemNotify *notifier)
{
    reused = false;
    received = IndexValidators();
    struct File {
        const char *remotePath;
        const std::string &stagedPath;
        std::string acceptedName;
        const std::string *etag;
        const std::string *modified;
        std::string &newEtag;
        std::string &newModified;
    };
    std::vector<File> files{{REPO_INDEX_PATH, staged.index, baseName(REPO_INDEX_PATH),
                             known ? &known->indexEtag : nullptr, known ? &known->indexModified : nullptr,
                             received.indexEtag, received.indexModified}};
    if (!m_bNoMdSigCheck)
        files.push_back({REPO_INDEX_SIG_PATH, staged.signature, baseName(REPO_INDEX_SIG_PATH),
                         known ? &known->signatureEtag : nullptr, known ? &known->signatureModified : nullptr,
                         received.signatureEtag, received.signatureModified});
    for (const File &file : files) {
        URLFetcher::Conditional request;
        if (file.etag) {
            request.etag = *file.etag;
            request.lastModified = *file.modified;
        }
        if (!downloader.get(file.remotePath, file.stagedPath, true, Downloader::INDEX_SIZE_LIMIT, {}, &request)) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed getting repository resource '%s'", file.remotePath);
            return false;
        }
        // A 304 may leave out the validators; those of the kept copy still hold then.
        file.newEtag = !request.newEtag.empty() || !request.notModified ? request.newEtag : request.etag;
        file.newModified =
            !request.newLastModified.empty() || !request.notModified ? request.newLastModified : request.lastModified;
        if (request.notModified) {
            reused = true;
            if (!copyWholeFile(m_sCacheDir + file.acceptedName, file.stagedPath)) {
                if (isLogged(ERROR))
                    logMessage(ERROR, "failed getting repository resource '%s'", file.remotePath);
                return false;
            }
        }
        if (notifier)
            notifier->itemDone();
    }
    return true;
}

bool Repository::loadFromCache(const DatabaseFree &databaseFree)
{
    m_mDataFiles.clear();
    m_mPackages.clear();
    m_bPrimaryLoaded = false;
    if (!repositoryCacheAllowed(m_sCacheDir))
        return false;
    if (!parseIndex(m_mDataFiles, databaseFree)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed parsing repository metadata from '%s'", REPO_INDEX_PATH);
        return false;
    }
    return loadPrimary(true);
}

bool Repository::loadPrimary(bool verify)
{
    auto primary = m_mDataFiles.find("primary");
    if (primary == m_mDataFiles.end()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "no 'primary' entry in repository metadata");
        return false;
    }
    const RepoDataEntry &entry = primary->second;
    if (verify && !isValidCopy(entry)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "invalid checksum on '%s'", entry.href.c_str());
        removeUnproven(entry.localPath);
        return false;
    }
    if (!parsePrimary(*this, entry.localPath, contentBound(entry))) {
        // A list that fails part way (damaged compressed data, say) offers nothing at all.
        m_mPackages.clear();
        if (isLogged(ERROR))
            logMessage(ERROR, "failed parsing repository resource '%s'", entry.href.c_str());
        return false;
    }
    m_bPrimaryLoaded = true;
    return true;
}

bool Repository::fetchPrimary(Downloader &downloader, const RepoDataEntry &primary)
{
    const auto chunked = m_mDataFiles.find("primary_zck");
    if (!m_bZchunk || chunked == m_mDataFiles.end() || isFileURI() ||
        (isReadable(primary.localPath) && isValidCopy(primary)))
        return fetchResource(downloader, primary);
    // The zchunk list, built from the previous one's chunks where there is one (else fetched
    // whole), proven by the index's checksum, then unpacked in the primary list's place and
    // proven again by its open checksum: the list read is the one the index names, whichever
    // way it came.
    const RepoDataEntry &zchunk = chunked->second;
    const std::string previous = m_sCacheDir + PREVIOUS_ZCHUNK_NAME;
    const std::string plain = primary.localPath + ".tmp";
    std::uint64_t fetched = 0;
    bool have = isReadable(previous) && assembleZchunk(downloader, zchunk, previous, zchunk.localPath, fetched) &&
                zchunk.checksum.verify(zchunk.localPath);
    if (!have && isReadable(previous) && isLogged(WARNING))
        logMessage(WARNING, "could not build '%s' from the previous copy's chunks; fetching it whole",
                   zchunk.href.c_str());
    // Proven by its stored checksum alone: its open content is not one the decompressor reads.
    if (!have) {
        (void)::unlink(zchunk.localPath.c_str());
        have = fetchVerified(downloader, zchunk.href, zchunk.localPath, sizeBound(zchunk.size), zchunk.href,
                             [&zchunk] { return zchunk.checksum.verify(zchunk.localPath); }) == FetchResult::VALID;
    }
    const std::uint64_t bound = primary.openSize != 0 ? primary.openSize : Decompressor::MAX_CONTENT;
    if (have && unpackZchunk(zchunk.localPath, plain, bound) && primary.openChecksum.verify(plain) &&
        ::rename(plain.c_str(), primary.localPath.c_str()) == 0 &&
        ::rename(zchunk.localPath.c_str(), previous.c_str()) == 0)
        return true;
    (void)::unlink(plain.c_str());
    (void)::unlink(zchunk.localPath.c_str());
    if (isLogged(WARNING))
        logMessage(WARNING, "could not use '%s'; fetching '%s'", zchunk.href.c_str(), primary.href.c_str());
    return fetchResource(downloader, primary);
}

bool Repository::fetchResource(Downloader &downloader, const RepoDataEntry &entry)
{
    if (isReadable(entry.localPath) && isValidCopy(entry)) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "cached copy '%s' of '%s' is valid", entry.localPath.c_str(), entry.href.c_str());
        return true;
    }
    // A copy that failed its proof is never read again, by this run or the next.
    removeUnproven(entry.localPath);
    freePartialDownloads(m_sCacheDir, entry.size);
    const FetchResult result = fetchVerified(downloader, entry.href, entry.localPath, sizeBound(entry.size), entry.href,
                                             [&entry] { return isValidCopy(entry); });
    if (result == FetchResult::DOWNLOAD_FAILED && isLogged(ERROR))
        logMessage(ERROR, "failed getting repository resource '%s'", entry.href.c_str());
    if (result == FetchResult::INVALID)
        removeUnproven(entry.localPath);
    return result == FetchResult::VALID;
}

bool Repository::acceptIndex(StagedIndex &staged)
{
    // The accepted index of the last run, read without its signature: it was proven when it
    // was accepted, and the cache is the updater's own. Without one, any index is the first.
    const std::string acceptedPath = m_sCacheDir + "repomd.xml";
    const std::uint64_t newest = newestTimestamp(m_mDataFiles);
    // The kept mark; a cache of an older version has only the accepted index to go by.
    std::optional<std::uint64_t> kept;
    if (m_bResetIndexMark) {
        if (isLogged(WARNING))
            logMessage(WARNING, "index mark reset: accepting the repository index whatever its date");
    } else {
        kept = readIndexMark(m_sCacheDir);
        RepoDataMap accepted;
        if (!kept && access(acceptedPath.c_str(), F_OK) == 0 && parseIndexFile(acceptedPath, "", accepted))
            kept = newestTimestamp(accepted);
    }
    const IndexMarkDecision mark = decideIndexMark(newest, kept, s_clock());
    if (mark.lowered && isLogged(WARNING))
        logMessage(WARNING, "lowering the index mark from %s to %s, as late as the device clock allows",
                   indexDateText(*kept).c_str(), indexDateText(mark.mark).c_str());
    if (!mark.accepted) {
        if (isLogged(ERROR))
            logMessage(ERROR, "refusing repository index older than the last accepted one");
        // Kept lowered, so that the clock moving on lets the next honest index through.
        if (mark.lowered)
            (void)writeIndexMark(m_sCacheDir, mark.mark);
        return false;
    }
    if (mark.beyondClock && isLogged(WARNING))
        logMessage(WARNING,
                   "repository index dated %s is later than the device clock allows; replay protection is "
                   "limited until the clock is right",
                   indexDateText(newest).c_str());
    const int maxAge = m_pDef->maxIndexAge;
    if (maxAge > 0 && static_cast<std::int64_t>(newest) + std::int64_t{maxAge} * SECONDS_PER_DAY <
                          static_cast<std::int64_t>(s_clock())) {
        if (isLogged(ERROR))
            logMessage(ERROR, "refusing repository index older than %d days", maxAge);
        return false;
    }

    // The new pair replaces the old one durably: a power cut leaves the old index or the new
    // one in place, never a file that lost its content, so the comparison above always has an
    // index the updater accepted to go by.
    if (!syncFile(staged.index) || (!m_bNoMdSigCheck && !syncFile(staged.signature)))
        return false;
    if (!renameFile(staged.index, acceptedPath) ||
        (!m_bNoMdSigCheck && !renameFile(staged.signature, m_sCacheDir + "repomd.xml.asc")))
        return false;
    staged.installed = true;
    // Written only when it moves, after the index it stands for: a power cut in between
    // leaves the older mark, which the accepted index is never older than.
    if ((!kept || *kept != mark.newMark) && !writeIndexMark(m_sCacheDir, mark.newMark))
        return false;
    m_bResetIndexMark = false;  // once per run: the later passes keep to the new mark
    return syncFile(m_sCacheDir);
}

bool Repository::parseIndex(RepoDataMap &dataFiles, const DatabaseFree &databaseFree)
{
    return parseIndexFile(m_sCacheDir + "repomd.xml", m_bNoMdSigCheck ? "" : m_sCacheDir + "repomd.xml.asc", dataFiles,
                          databaseFree);
}

bool Repository::parseIndexFile(const std::string &indexPath, const std::string &sigPath, RepoDataMap &dataFiles,
                                const DatabaseFree &databaseFree)
{
    if (sigPath.empty() && databaseFree)
        databaseFree();
    if (!sigPath.empty()) {
        if (!isReadable(sigPath)) {
            if (isLogged(ERROR))
                logMessage(ERROR, "metadata signature missing or unreadable");
            return false;
        }
        TrustedKeyList keys;
        if (!loadTrustedKeys(keys)) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed to load public keys from RPM DB to check metadata signature");
            return false;
        }
        if (databaseFree)
            databaseFree();
        if (!verifySignature(keys, indexPath, sigPath)) {
            if (isLogged(ERROR))
                logMessage(ERROR, "invalid metadata signature");
            if (!keys.empty())
                explainSignatureFailure(keys, sigPath);
            return false;
        }
    }

    RepoXmlWalker walker(indexPath);
    if (!walker.isOpen())
        return false;
    RepoXmlHandler handler;
    handler.onRoot = [](const XmlElement &root) {
        if (!root.sameNamespace(REPO_NS_URI) || !root.is("repomd")) {
            if (isLogged(DEBUG))
                logMessage(DEBUG, "bad top-level element, '%.*s' instead of 'rempomd'",
                           static_cast<int>(root.name().size()), root.name().data());
            return false;
        }
        return true;
    };
    handler.itemName = "data";
    handler.itemNamespace = REPO_NS_URI;
    handler.onItem = [this, &dataFiles](const XmlElement &node) {
        RepoDataEntry entry;
        if (!parseDataElement(node, entry)) {
            if (isLogged(DEBUG))
                logMessage(DEBUG, "failed parsing 'data' element");
            return false;
        }
        std::string key = entry.type;
        dataFiles.emplace(std::move(key), std::move(entry));
        return true;
    };
    return walker.walk(handler);
}

bool Repository::parseDataElement(const XmlElement &node, RepoDataEntry &entry)
{
    if (!node.attribute("type", entry.type)) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "no 'type' attribute in 'data' element");
        return false;
    }
    for (const XmlElement *child = node.firstChild(); child; child = child->next()) {
        if (!child->sameNamespace(node))
            continue;
        if (child->is("location")) {
            if (!child->attribute("href", entry.href))
                return false;
        } else if (child->is("checksum")) {
            if (!parseChecksum(*child, entry.checksum))
                return false;
        } else if (child->is("open-checksum")) {
            if (!parseChecksum(*child, entry.openChecksum))
                return false;
        } else if (child->is("timestamp")) {
            std::string text;
            if (!child->text(text))
                return false;
            if (text.find_first_not_of("0123456789.") != std::string::npos) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "invalid characters in 'timestamp'");
                return false;
            }
            std::uint64_t value = 0;
            std::size_t digits = text.find('.');
            if (digits == std::string::npos)
                digits = text.size();
            if (digits > 0) {
                auto [ptr, ec] = std::from_chars(text.data(), text.data() + digits, value);
                if (ec != std::errc() || value == std::numeric_limits<std::uint64_t>::max()) {
                    if (isLogged(DEBUG))
                        logMessage(DEBUG, "failed parsing 'timestamp'");
                    return false;
                }
            }
            entry.timestamp = value;
        } else if (child->is("size") || child->is("open-size")) {
            // The announced size bounds the download of the resource, the open size its
            // decompression.
            std::string text;
            std::uint64_t value = 0;
            if (!child->text(text) || text.empty() ||
                std::from_chars(text.data(), text.data() + text.size(), value).ptr != text.data() + text.size()) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "invalid '%s' in 'data' element", child->is("size") ? "size" : "open-size");
                return false;
            }
            (child->is("size") ? entry.size : entry.openSize) = value;
        } else if (child->is("header-size") || child->is("header-checksum")) {
            // Only a chunked fetch reads them: one that does not parse leaves the file to be
            // fetched whole, and the index stands.
            std::string text;
            std::uint64_t value = 0;
            if (child->is("header-checksum")) {
                if (!parseChecksum(*child, entry.headerChecksum))
                    entry.headerChecksum = Checksum();
            } else if (child->text(text) && !text.empty() &&
                       std::from_chars(text.data(), text.data() + text.size(), value).ptr ==
                           text.data() + text.size()) {
                entry.headerSize = value;
            }
        }
    }
    const std::string fileName = baseName(entry.href);
    if (!isSafeFileName(fileName) || entry.href.back() == '/') {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "unsafe location '%s' in 'data' element", entry.href.c_str());
        return false;
    }
    entry.localPath = m_sCacheDir + fileName;
    return true;
}

bool Repository::parseChecksum(const XmlElement &node, Checksum &checksum)
{
    std::string type;
    std::string_view value;
    if (!node.attribute("type", type) || !node.text(value)) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed parsing 'checksum' element");
        return false;
    }
    checksum.m_sType = type;
    checksum.m_sValue = value;
    return true;
}

bool Repository::getPackages(const UpdateSet &selection)
{
    if (m_sURI.empty()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "no repository URI set, cannot get packages");
        return false;
    }
    if (!repositoryCacheAllowed(m_sCacheDir) || !createDir(m_sPackageDir) || !isCacheDirectory(m_sPackageDir))
        return false;

    ItemNotify notifier(static_cast<int>(selection.size()));
    // Downloads that broke off, in this run or an earlier one, continue where they stopped.
    std::optional<PartialDownloads> partials = openPartialDownloads(m_sCacheDir, m_mPackages);
    PartialDownloads *kept = partials ? &*partials : nullptr;
    // The first worker's downloaders; a package already valid in the cache needs none, and the
    // first one that does fails when the repository's cannot be opened.
    // One bandwidth budget for every transfer of the packages, whichever server and connection
    // they use.
    std::optional<RateLimit> budget;
    if (m_iBandwidthLimit != 0)
        budget.emplace(m_iBandwidthLimit);
    RateLimit *shared = budget ? &*budget : nullptr;
    std::vector<std::unique_ptr<PackageDownloaders>> workerDownloaders;
    workerDownloaders.push_back(std::make_unique<PackageDownloaders>(m_sURI, &notifier, kept, shared));
    if (!workerDownloaders.front()->openRepository() && isLogged(ERROR))
        logMessage(ERROR, "failed creating repository downloder from '%s'", m_sURI.c_str());

    // Two packages whose locations end in the same file name would share one cache file: the
    // second download would replace the first after it was proven.
    std::unordered_map<std::string, const Package *> files;
    for (const Package &package : selection) {
        auto [other, added] = files.emplace(package.localPath(), &package);
        if (!added) {
            if (isLogged(ERROR))
                logMessage(ERROR, "packages '%s' and '%s' share the cache file '%s'", other->second->location().c_str(),
                           package.location().c_str(), other->first.c_str());
            return false;
        }
    }

    const std::unordered_map<std::string, std::uint64_t> sizes = announcedSizes(selection);

    // The packages to fetch, in the set's order: those not already whole in the cache.
    std::vector<PackageJob> jobs;
    for (const Package &package : selection) {
        std::string localPath = package.localPath();
        if (isReadable(localPath) && package.m_checksum.verify(localPath))
            continue;
        std::string location = package.location();
        const auto announced = sizes.find(location);
        const std::uint64_t size = announced != sizes.end() ? announced->second : 0;
        jobs.push_back({&package, std::move(localPath), std::move(location), resumeKey(package.m_checksum), size});
    }

    // Packages that a delta may rebuild; the delta needs room beside the rebuilt package.
    std::optional<DeltaIndex> deltas;
    if (!jobs.empty())
        deltas = loadDeltas(workerDownloaders.front()->repository());
    std::uint64_t deltaRoom = 0;
    for (PackageJob &job : jobs) {
        if (deltas)
            job.deltas = deltas->forPackage(*job.package, job.size);
        for (const DeltaEntry *delta : job.deltas)
            deltaRoom = std::max(deltaRoom, delta->size);
    }

    // Refused before the first request: a download that cannot fit would only fill the flash.
    const std::optional<std::uint64_t> available = makeRoom(jobs, kept);
    // At most one delta per connection lies in the cache at a time.
    std::uint64_t needed =
        deltaRoom * std::min<std::uint64_t>(jobs.size(), static_cast<std::uint64_t>(std::max(m_iParallelDownloads, 1)));
    for (const PackageJob &job : jobs)
        needed = addSaturated(needed, bytesLacking(job, kept));
    if (!checkFreeSpace(m_sPackageDir, needed))
        return false;
    // A package whose list gives no size may take the room the others leave, less what the
    // next run needs to stage its index, one such download at a time: an endless body then
    // stops there instead of filling the flash, and its bytes are not kept (Downloader).
    std::mutex unsizedTurn;
    std::optional<std::uint64_t> unsizedRoom;
    if (available)
        unsizedRoom = *available - std::min(*available, addSaturated(needed, INDEX_ROOM));

    const std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(std::max(m_iParallelDownloads, 1)),
                                                      std::max<std::size_t>(jobs.size(), 1));
    for (std::size_t worker = 1; worker < workers; ++worker)
        workerDownloaders.push_back(std::make_unique<PackageDownloaders>(m_sURI, &notifier, kept, shared));
    const bool repositoryOpen = workerDownloaders.front()->isRepositoryOpen();

    // Every transfer goes through the same checks, resume and size bounds, on the worker's own
    // connections; its records come out in the set's order (runInOrder).
    const auto fetch = [&](std::size_t index, std::size_t worker) {
        const PackageJob &job = jobs[index];
        PackageDownloaders &own = *workerDownloaders[worker];
        if (worker > 0 && repositoryOpen && !own.isRepositoryOpen())
            (void)own.openRepository();
        std::unique_lock<std::mutex> turn(unsizedTurn, std::defer_lock);
        std::optional<std::uint64_t> bound = sizeBound(job.size);
        if (job.size == 0) {
            turn.lock();
            bound = unsizedRoom;
        }
        const Package &package = *job.package;
        if (!job.deltas.empty() && rebuildFromDelta(own.repository(), package, job.size, job.localPath, job.deltas,
                                                    m_sCacheDir + "deltas/") == DeltaOutcome::REBUILT)
            return true;
        const FetchResult result = fetchVerified(
            own.forPackage(package), job.location, job.localPath, bound, job.localPath,
            [&package, &job] { return package.m_checksum.verify(job.localPath); }, job.resumeKey);
        if (result == FetchResult::DOWNLOAD_FAILED && isLogged(ERROR))
            logMessage(ERROR, "failed getting package '%s' from repository", packageURL(package).c_str());
        struct stat info {};
        if (result == FetchResult::VALID && job.size == 0 && unsizedRoom && stat(job.localPath.c_str(), &info) == 0)
            *unsizedRoom -= std::min(*unsizedRoom, static_cast<std::uint64_t>(info.st_size));
        return result == FetchResult::VALID;
    };
    return runInOrder(jobs.size(), workers, fetch, [&notifier](std::size_t, bool ok) {
        if (ok)
            notifier.itemDone();
    });
}

std::optional<DeltaIndex> Repository::loadDeltas(Downloader &downloader)
{
    const auto entry = m_mDataFiles.find("prestodelta");
    if (!m_bDeltas || entry == m_mDataFiles.end())
        return std::nullopt;
    if (!DeltaRebuilder::available()) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "no '%s' or '%s': packages are fetched whole", DeltaRebuilder::s_sApplyProgram.c_str(),
                       DeltaRebuilder::s_sHeaderProgram.c_str());
        return std::nullopt;
    }
    DeltaIndex deltas;
    if (!fetchResource(downloader, entry->second) || !deltas.read(entry->second.localPath)) {
        if (isLogged(WARNING))
            logMessage(WARNING, "cannot use delta list '%s'; packages are fetched whole", entry->second.href.c_str());
        return std::nullopt;
    }
    return deltas;
}

std::optional<std::uint64_t> Repository::makeRoom(const std::vector<PackageJob> &jobs, PartialDownloads *partials)
{
    std::optional<std::uint64_t> available = availableSpace(m_sPackageDir);
    if (!available || !partials)
        return available;
    std::uint64_t needed = 0;
    for (const PackageJob &job : jobs)
        needed = addSaturated(needed, bytesLacking(job, partials));
    if (needed <= *available)
        return available;
    // Downloads that broke off for packages not wanted now are the first to give way.
    std::set<std::string> wanted;
    for (const PackageJob &job : jobs)
        wanted.insert(job.resumeKey);
    partials->prune(wanted, std::time(nullptr));
    return availableSpace(m_sPackageDir);
}

std::uint64_t Repository::bytesLacking(const PackageJob &job, PartialDownloads *partials)
{
    // A download that broke off needs only what it lacks; should its bytes not continue after
    // all, removing them frees what the whole file then takes beyond.
    const std::uint64_t have = partials ? partials->keptBytes(baseName(job.localPath), job.resumeKey) : 0;
    return job.size > have ? job.size - have : 0;
}

std::unordered_map<std::string, std::uint64_t> Repository::announcedSizes(const UpdateSet &selection) const
{
    // Found in one pass over the list in its order: of several packages with one location, the
    // last that announces a size counts.
    std::unordered_map<std::string, std::uint64_t> sizes;
    for (const Package &package : selection)
        sizes.emplace(package.location(), 0);
    for (const Package &package : m_mPackages.records()) {
        if (package.m_iPackageSize == 0)
            continue;
        auto wanted = sizes.find(package.location());
        if (wanted != sizes.end())
            wanted->second = package.m_iPackageSize;
    }
    return sizes;
}

std::uint64_t Repository::bytesToFetch(const UpdateSet &selection,
                                       const std::unordered_map<std::string, std::uint64_t> &sizes) const
{
    std::uint64_t needed = 0;
    for (const Package &package : selection) {
        const std::string localPath = package.localPath();
        if (access(localPath.c_str(), F_OK) != 0 || !package.m_checksum.verify(localPath)) {
            auto size = sizes.find(package.location());
            needed = addSaturated(needed, size != sizes.end() ? size->second : 0);
        }
    }
    return needed;
}

std::uint64_t Repository::bytesToFetch(const UpdateSet &selection) const
{
    return bytesToFetch(selection, announcedSizes(selection));
}

Repository::FetchResult Repository::fetchVerified(Downloader &downloader, const std::string &remotePath,
                                                  const std::string &localPath, std::optional<std::uint64_t> maxSize,
                                                  const std::string &name, const std::function<bool()> &isValid,
                                                  const std::string &resumeKey)
{
    // A copy that fails its check may come from a cache on the way: one more try asks every
    // cache for a fresh copy.
    for (bool bypass : {false, true}) {
        if (!downloader.get(remotePath, localPath, bypass, maxSize, resumeKey))
            return FetchResult::DOWNLOAD_FAILED;
        if (isValid())
            return FetchResult::VALID;
        if (bypass) {
            if (isLogged(ERROR))
                logMessage(ERROR, "invalid checksum on '%s'", name.c_str());
            // Only proven files stay in the cache: the next run finds none that it must distrust.
            (void)::unlink(localPath.c_str());
        } else if (isLogged(WARNING)) {
            logMessage(WARNING, "invalid checksum on '%s'; retrying with bypass of http caches", name.c_str());
        }
    }
    return FetchResult::INVALID;
}

std::string joinBaseURL(std::string_view base, std::string_view href)
{
    std::string url(base);
    if (url.empty() || url.back() != '/')
        url += '/';
    url += href;
    return url;
}

bool isAllowedBaseURL(std::string_view base, bool fileRepository)
{
    const std::string scheme = uriScheme(base);
    if (scheme.empty())
        return false;
    const std::string_view rest = base.substr(scheme.size() + 1);
    // A web server, named: as a redirect may lead to. A local file only where the repository
    // itself is local, or any server could have a file of the device copied into the cache.
    if (scheme == "http" || scheme == "https")
        return rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/';
    return scheme == "file" && fileRepository;
}

std::string packageURL(const Package &package)
{
    return package.m_sBaseURL.empty() ? package.location() : joinBaseURL(package.m_sBaseURL, package.location());
}

bool Repository::cleanPackageCache(bool keepNamed, const std::set<std::string> &kept)
{
    // Without a loaded list nothing is known to be named no more: the walk removes nothing then
    // (it still reports a package directory that cannot be read).
    const bool keepAll = keepNamed && !m_bPrimaryLoaded;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "removing packages from repository cache '%s'", m_sPackageDir.c_str());
    // Read and removed through one descriptor opened without following a link, so that no
    // link in the cache, and no directory swapped in meanwhile, turns a removal elsewhere.
    if (!repositoryCacheAllowed(m_sCacheDir))
        return false;
    std::set<std::string> named;
    if (keepNamed) {
        for (const Package &package : m_mPackages.records())
            named.insert(baseName(package.localPath()));
    }
    UniqueFd dirFd = openCacheDirectory(m_sPackageDir);
    DirPtr dir(dirFd.isOpen() ? fdopendir(dirFd.get()) : nullptr);
    if (!dir) {
        if (errno == ENOENT)
            return true;
        if (isLogged(ERROR))
            logMessage(ERROR, "could not clean packages from '%s' (%s)", m_sPackageDir.c_str(), errnoText().c_str());
        return false;
    }
    const int fd = dirFd.release();  // owned by dir from here on
    bool removalFailed = false;
    bool result = true;
    errno = 0;
    while (const dirent *entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 || keepAll ||
            named.count(entry->d_name) != 0)
            continue;
        const std::string path = m_sPackageDir + entry->d_name;
        if (kept.count(path) != 0)
            continue;
        if (unlinkat(fd, entry->d_name, 0) != 0) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed removing file '%s' (%s)", path.c_str(), errnoText().c_str());
            removalFailed = true;
        }
        errno = 0;
    }
    if (errno != 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed reading directory '%s' (%s)", m_sPackageDir.c_str(), errnoText().c_str());
        result = false;
    }
    if (removalFailed && isLogged(WARNING))
        logMessage(WARNING, "encountered errors while cleaning package cache");
    return result;
}
