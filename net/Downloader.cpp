#include "net/Downloader.h"

#include "net/NeonHandles.h"
#include "net/URLFetcher.h"
#include "net/UriScheme.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/UniqueFd.h"
#include "support/UnsharedFile.h"
#include "support/UrlText.h"

#include <fcntl.h>
#include <neon/ne_alloc.h>
#include <neon/ne_redirect.h>
#include <neon/ne_uri.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A redirect is followed only to another web server: a "file:" target would let any server
// copy a local file of the device into the cache.
bool followable(const ne_uri &target)
{
    if (!target.scheme || !target.host || !*target.host)
        return false;
    const std::string scheme = lowerScheme(target.scheme);
    return scheme == "http" || scheme == "https";
}

std::string uriText(const ne_uri &uri)
{
    // neon allocates the text, so it is copied and then released with ne_free.
    char *text = ne_uri_unparse(&uri);
    std::string result = text ? text : "";
    ne_free(text);
    return result;
}

// Tells the notifier which file the progress between belongs to, on every path out of get.
class TransferNotice {
public:
    TransferNotice(TransferNotifier *notifier, const std::string &name) : m_pNotifier(notifier)
    {
        if (m_pNotifier)
            m_pNotifier->transferStarted(name);
    }
    ~TransferNotice()
    {
        if (m_pNotifier)
            m_pNotifier->transferEnded();
    }
    TransferNotice(const TransferNotice &) = delete;
    TransferNotice &operator=(const TransferNotice &) = delete;

private:
    TransferNotifier *m_pNotifier;
};

// A fetcher for the server of uri, appended to fetchers with the notifier; null when it cannot be built.
URLFetcher *addFetcher(std::vector<std::unique_ptr<URLFetcher>> &fetchers, TransferNotifier *notifier, RateLimit *limit,
                       const ne_uri &uri)
{
    auto fetcher = std::make_unique<URLFetcher>(uri);
    if (!fetcher->isValid())
        return nullptr;
    fetcher->setRateLimit(limit);
    if (notifier && fetcher->session())
        fetcher->setNotifier(notifier);
    fetchers.push_back(std::move(fetcher));
    return fetchers.back().get();
}

}  // namespace

Downloader::Downloader() = default;

Downloader::~Downloader()
{
    close();
}

void Downloader::setNotifier(TransferNotifier *notifier)
{
    m_pNotifier = notifier;
    for (const std::unique_ptr<URLFetcher> &fetcher : m_vFetchers)
        fetcher->setNotifier(notifier);
}

void Downloader::setRateLimit(RateLimit *limit)
{
    m_pRateLimit = limit;
    for (const std::unique_ptr<URLFetcher> &fetcher : m_vFetchers)
        fetcher->setRateLimit(limit);
}

bool Downloader::open(const std::string &uri)
{
    if (!m_vFetchers.empty())
        return false;
    // The fetcher keeps what it needs of the parsed URI.
    NeonUri base;
    if (!base.parse(uri.c_str())) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed parsing repository URI '%s'", uri.c_str());
        clearFetchers();
        return false;
    }
    const ne_uri &parsed = base.get();
    if (!parsed.host || !parsed.path || !parsed.scheme) {
        if (isLogged(ERROR))
            logMessage(ERROR, "repository URI '%s' missing host, path or scheme", uri.c_str());
        clearFetchers();
        return false;
    }
    if (isLogged(DEBUG))
        logMessage(DEBUG, "opening repo downloader with URI scheme, host, port, path = '%s' '%s' %u '%s'",
                   parsed.scheme, parsed.host, parsed.port, parsed.path);
    if (!addFetcher(m_vFetchers, m_pNotifier, m_pRateLimit, parsed)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "cannot create fetcher for '%s'", uri.c_str());
        clearFetchers();
        return false;
    }
    m_sURIText = uri;
    m_sBasePath = parsed.path;
    if (m_sBasePath.empty() || m_sBasePath.back() != '/')
        m_sBasePath += '/';
    if (isLogged(DEBUG))
        logMessage(DEBUG, "opened repo downloader with base URI '%s'", uri.c_str());
    return true;
}

bool Downloader::resolvePath(std::string &path)
{
    // A repository path is a file name as createrepo wrote it; on a web server it becomes a
    // request path, where a space, "#", "?" or "%" must be escaped to name that file. The base
    // path is already in URL form, as the URL was written.
    std::string resolved = m_sBasePath;
    if (!m_vFetchers.empty() && m_vFetchers.front()->session()) {
        char *escaped = ne_path_escape(path.c_str());
        resolved += escaped ? escaped : path.c_str();
        ne_free(escaped);
    } else {
        resolved += path;
    }
    if (isLogged(DEBUG))
        logMessage(DEBUG, "resolved URI path '%s' on '%s' to '%s'", path.c_str(), m_sBasePath.c_str(),
                   resolved.c_str());
    path = std::move(resolved);
    return true;
}

bool Downloader::get(const std::string &remotePath, const std::string &localPath, bool bypassCaches,
                     std::optional<std::uint64_t> maxSize, const std::string &resumeKey,
                     URLFetcher::Conditional *conditional)
{
    if (m_vFetchers.empty()) {
        // The failed open has been reported; the caller reports the missing file.
        if (isLogged(DEBUG))
            logMessage(DEBUG, "cannot download '%s': repository downloader not open", remotePath.c_str());
        return false;
    }
    const TransferNotice notice(m_pNotifier, remotePath);
    // A resumable download is written where it can outlive the run, under its record.
    const bool resumable = m_pPartials && !resumeKey.empty() && m_vFetchers.front()->session();
    const std::string name = baseName(localPath);
    // Without the user information: the URL is kept in the partial download's record.
    const std::string url =
        withoutUserInfo(m_sURIText + (!m_sURIText.empty() && m_sURIText.back() == '/' ? "" : "/") + remotePath);
    const std::string temporary = resumable ? m_pPartials->dataPath(name) : localPath + ".tmp";
    std::string requestPath = remotePath;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "downloading path '%s' to '%s'", remotePath.c_str(), localPath.c_str());
    if (!resolvePath(requestPath))
        return false;

    URLFetcher::Resume resume;
    // Whether a record of these bytes may lie on disk: only then is there one to remove.
    bool recorded = false;
    if (resumable) {
        const std::optional<PartialRecord> previous = m_pPartials->take(name, url, resumeKey);
        if (previous && !bypassCaches)
            resume.validator = previous->validator;
        else if (previous)
            m_pPartials->remove(name);
        recorded = previous && !bypassCaches;
        resume.started = [&](const std::string &validator) {
            if (!validator.empty() && m_pPartials->save({url, resumeKey, validator, name})) {
                recorded = true;
            } else if (recorded) {
                ::unlink(m_pPartials->recordPath(name).c_str());
                recorded = false;
            }
        };
    }
    // A resumable download lives under its record (PartialDownloads removes the two together);
    // any other is removed by its guard unless it is renamed into place.
    TempFile whole;
    UniqueFd partial;
    if (resumable)
        partial.reset(openUnsharedFile(temporary, 0666));
    const bool created = resumable ? partial.isOpen() : whole.create(temporary);
    if (!created) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed creating file '%s' (%s)", temporary.c_str(), errnoText().c_str());
        return false;
    }
    const int fd = resumable ? partial.get() : whole.fd();
    if (resumable) {
        struct stat info {};
        const off_t end = !resume.validator.empty() && fstat(fd, &info) == 0 ? info.st_size : 0;
        resume.offset =
            lseek(fd, end, SEEK_SET) == end && ftruncate(fd, end) == 0 ? static_cast<std::uint64_t>(end) : 0;
    }
    const auto discard = [&]() {
        if (resumable)
            m_pPartials->remove(name);
    };
    URLFetcher *current = m_vFetchers.front().get();
    auto fail = [&]() {
        partial.reset();
        // Bytes that a server can continue stay for the next try, with their record; not those
        // of a body that outgrew its bound or met a full flash: kept, they would hold the
        // room the next run needs for the index, and continuing them cannot succeed.
        if (resume.offset == 0 || resume.validator.empty() || current->failedLocally())
            discard();
        return false;
    };

    int redirectsLeft = MAX_REDIRECTS;
    while (
        !current->get(requestPath, fd, bypassCaches, remotePath, maxSize, resumable ? &resume : nullptr, conditional)) {
        if (!current->redirected())
            return fail();
        if (redirectsLeft == 0) {
            if (isLogged(ERROR))
                logMessage(ERROR, "maximum number of redirects (%i) exceeded", MAX_REDIRECTS);
            return fail();
        }
        --redirectsLeft;
        const ne_uri *target = current->session() ? ne_redirect_location(current->session()) : nullptr;
        if (!target || !followable(*target)) {
            if (isLogged(ERROR))
                logMessage(ERROR, "got redirect with unparseable location");
            return fail();
        }
        if (isLogged(DEBUG))
            logMessage(DEBUG, "'%s' redirected to '%s://%s:%u%s", remotePath.c_str(), target->scheme, target->host,
                       target->port, target->path ? target->path : "");

        URLFetcher *next = nullptr;
        for (const std::unique_ptr<URLFetcher> &fetcher : m_vFetchers) {
            if (fetcher->matches(*target)) {
                next = fetcher.get();
                break;
            }
        }
        if (next != current && current->session())
            current->closeConnection();
        // The target belongs to the current session and changes with its next request:
        // take what is needed before that.
        std::string nextPath = target->path ? target->path : "/";
        if (nextPath.empty())
            nextPath = "/";
        if (target->query) {
            nextPath += '?';
            nextPath += target->query;
        }
        if (!next) {
            next = addFetcher(m_vFetchers, m_pNotifier, m_pRateLimit, *target);
            if (!next) {
                if (isLogged(ERROR))
                    logMessage(ERROR, "cannot create fetcher for redirection to '%s'", uriText(*target).c_str());
                return fail();
            }
        }
        requestPath = std::move(nextPath);
        current = next;
    }

    if (current != m_vFetchers.front().get() && current->session())
        current->closeConnection();
    if (conditional && conditional->notModified) {
        // Nothing arrived: the empty temporary file goes, the caller's copy stays.
        partial.reset();
        discard();
        return true;
    }
    if (resumable ? ::close(partial.release()) != 0 : !whole.close()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed closing file '%s' (%s)", temporary.c_str(), errnoText().c_str());
        discard();
        return false;
    }
    if (resumable ? ::rename(temporary.c_str(), localPath.c_str()) != 0 : !whole.commit(localPath)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed renaming '%s' to '%s' (%s)", temporary.c_str(), localPath.c_str(),
                       errnoText().c_str());
        discard();
        return false;
    }
    // The bytes now have their final name; only their record is left.
    if (recorded)
        ::unlink(m_pPartials->recordPath(name).c_str());
    if (isLogged(DEBUG))
        logMessage(DEBUG, "successfully downloaded path '%s' to '%s'", remotePath.c_str(), localPath.c_str());
    return true;
}

bool Downloader::getRange(const std::string &remotePath, int fd, std::uint64_t first, std::uint64_t last,
                          std::uint64_t total, bool &whole)
{
    whole = false;
    std::string requestPath = remotePath;
    if (m_vFetchers.empty() || !m_vFetchers.front()->session() || !resolvePath(requestPath))
        return false;
    const TransferNotice notice(m_pNotifier, remotePath);
    return m_vFetchers.front()->getRange(requestPath, fd, first, last, total, whole);
}

void Downloader::clearFetchers()
{
    m_vFetchers.clear();
}

void Downloader::close()
{
    m_sBasePath.clear();
    m_sURIText.clear();
    clearFetchers();
    m_pNotifier = nullptr;
}
