/*
 * Gives each package the downloader for the place it lies in, so that packages sharing a base URL
 * also share one downloader. The constructor only configures the repository's downloader;
 * openRepository must be called to open it, while those for other bases are opened by forPackage.
 */
#include "repo/PackageDownloaders.h"

#include "net/Downloader.h"
#include "repo/Repository.h"
#include "support/Logger.h"

PackageDownloaders::PackageDownloaders(std::string repositoryURI, TransferNotifier *notifier,
                                       PartialDownloads *partials, RateLimit *budget)
    : m_sURI(std::move(repositoryURI)), m_pNotifier(notifier), m_pPartials(partials), m_pBudget(budget),
      m_pRepository(std::make_unique<Downloader>())
{
    prepared(*m_pRepository);
}

// Defined here because the header only declares Downloader, and unique_ptr needs the complete type
// to delete it.
PackageDownloaders::~PackageDownloaders() = default;

Downloader &PackageDownloaders::prepared(Downloader &downloader)
{
    downloader.setNotifier(m_pNotifier);
    downloader.setRateLimit(m_pBudget);
    if (m_pPartials)
        downloader.setPartialDownloads(m_pPartials);
    return downloader;
}

bool PackageDownloaders::openRepository()
{
    return m_pRepository->open(m_sURI);
}

bool PackageDownloaders::isRepositoryOpen() const
{
    return m_pRepository->isOpen();
}

Downloader &PackageDownloaders::forPackage(const Package &package)
{
    if (package.m_sBaseURL.empty())
        return *m_pRepository;
    // A base that fails to open stays in the map: later packages get the same unopened downloader,
    // without another attempt or log record.
    auto [found, added] = m_mBases.try_emplace(package.m_sBaseURL.str());
    if (added) {
        found->second = std::make_unique<Downloader>();
        prepared(*found->second);
        if (!found->second->open(joinBaseURL(found->first, "")) && isLogged(ERROR))
            logMessage(ERROR, "failed creating repository downloder from '%s'", found->first.c_str());
    }
    return *found->second;
}
