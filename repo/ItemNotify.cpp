#include "repo/ItemNotify.h"

#include "support/FileHelpers.h"
#include "support/Logger.h"

namespace {
std::time_t wallClock()
{
    return std::time(nullptr);
}
}  // namespace

std::time_t (*ItemNotify::s_clock)() = wallClock;
std::uint64_t ItemNotify::s_iReceivedBytes = 0;

ItemNotify::ItemNotify(int total) : m_iTotal(total), m_tLast(s_clock()) {}

ItemNotify::~ItemNotify() = default;

void ItemNotify::countReceived(std::int64_t progress)
{
    // The progress of one request only grows; a smaller value is the body of the next request
    // (the next file, or a retry).
    if (progress < m_iLastProgress)
        m_iLastProgress = 0;
    s_iReceivedBytes += static_cast<std::uint64_t>(progress - m_iLastProgress);
    m_iLastProgress = progress;
}

void ItemNotify::notify(TransferStatus status, std::int64_t progress, std::int64_t total)
{
    if (status == TransferStatus::RECEIVING && progress >= 0) {
        countReceived(progress);
        m_progress.update(progress, total);
    }
    if (m_bFinished)
        return;
    if (m_iDone == m_iTotal && m_bShown) {
        m_bFinished = true;
        if (isLogged(INFO))
            logMessage(INFO, "downloaded (%i/%i)", m_iDone, m_iDone);
        return;
    }
    std::time_t now = s_clock();
    if (now > m_tLast + 59) {
        if (isLogged(INFO))
            logMessage(INFO, "downloading... (%i/%i)", m_iDone, m_iTotal);
        m_tLast = now;
        m_bShown = true;
    }
}

void ItemNotify::transferStarted(const std::string &name)
{
    m_iLastProgress = 0;
    m_progress.start(baseName(name));
}

void ItemNotify::transferEnded()
{
    m_progress.finish();
}

void ItemNotify::itemDone()
{
    ++m_iDone;
    notify(TransferStatus::LOOKUP, -1, -1);
}
