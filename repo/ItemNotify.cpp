/*
 * Follows a batch of downloads that may run on several threads, feeding a live progress line and
 * occasional log records. Each transfer is found by the id of the thread that runs it, so start,
 * notifications and end must come from the same thread. The notification methods take m_mutex and
 * call the private helpers with it held; the helpers do not lock themselves.
 */
#include "repo/ItemNotify.h"

#include "support/FileHelpers.h"
#include "support/Logger.h"

namespace {
std::time_t wallClock()
{
    return std::time(nullptr);
}
}  // namespace

// The constructor already reads this clock, so a replacement has to be set before the object is
// made.
std::time_t (*ItemNotify::s_clock)() = wallClock;
// Atomic because all batches share it, while m_mutex belongs to a single one.
std::atomic<std::uint64_t> ItemNotify::s_iReceivedBytes{0};

ItemNotify::ItemNotify(int total) : m_iTotal(total), m_tLast(s_clock()) {}

ItemNotify::~ItemNotify() = default;

std::string ItemNotify::parallelName(std::size_t active, int done, int total)
{
    // For example, 3 active transfers with 4 of 10 items done give "3 downloads (4/10)".
    return std::to_string(active) + " downloads (" + std::to_string(done) + "/" + std::to_string(total) + ")";
}

// The pointer goes stale as soon as m_vTransfers grows or shrinks, so it must not be kept beyond
// the lock.
ItemNotify::Transfer *ItemNotify::current()
{
    const std::thread::id self = std::this_thread::get_id();
    for (Transfer &transfer : m_vTransfers) {
        if (transfer.thread == self)
            return &transfer;
    }
    return nullptr;
}

void ItemNotify::countReceived(Transfer &transfer, std::int64_t progress)
{
    // The progress of one request only grows; a smaller value is the body of the next request
    // (the next file, or a retry).
    if (progress < transfer.lastProgress)
        transfer.lastProgress = 0;
    // Progress values of 100, 250 and then 40 add 100, 150 and 40, so 290 bytes in all.
    const std::int64_t more = progress - transfer.lastProgress;
    s_iReceivedBytes += static_cast<std::uint64_t>(more);
    // Counted for a lone transfer too, so the sum already includes its bytes when a second one
    // joins.
    m_iLineBytes += more;
    transfer.lastProgress = progress;
}

void ItemNotify::showProgress()
{
    if (m_vTransfers.size() == 1) {
        const Transfer &only = m_vTransfers.front();
        m_progress.update(only.lastProgress, only.total);
        return;
    }
    // Several at once: the bytes of all of them since the line started, which have no total.
    m_progress.rename(parallelName(m_vTransfers.size(), m_iDone, m_iTotal));
    m_progress.update(m_iLineBytes, -1);
}

void ItemNotify::notify(TransferStatus status, std::int64_t progress, std::int64_t total)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Transfer *transfer = current();
    if (!transfer && status == TransferStatus::RECEIVING) {
        // A body whose transfer was not announced (a fetcher used without a downloader).
        m_vTransfers.push_back({std::this_thread::get_id(), {}, 0, -1});
        transfer = &m_vTransfers.back();
    }
    if (transfer && status == TransferStatus::RECEIVING && progress >= 0) {
        transfer->total = total;
        countReceived(*transfer, progress);
        showProgress();
    }
    progressRecord();
}

void ItemNotify::progressRecord()
{
    if (m_bFinished)
        return;
    // Tested before the minute rule, so the closing record does not wait. A batch that ended
    // before its first progress record stays silent.
    if (m_iDone == m_iTotal && m_bShown) {
        m_bFinished = true;
        if (isLogged(INFO))
            logMessage(INFO, "downloaded (%i/%i)", m_iDone, m_iDone);
        return;
    }
    std::time_t now = s_clock();
    // With the last record at 1000, 1059 is too early and 1060 writes the next one.
    if (now > m_tLast + 59) {
        if (isLogged(INFO))
            logMessage(INFO, "downloading... (%i/%i)", m_iDone, m_iTotal);
        m_tLast = now;
        m_bShown = true;
    }
}

void ItemNotify::transferStarted(const std::string &name)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Transfer *transfer = current();
    // A thread that starts another file without ending the last one reuses its entry.
    if (!transfer) {
        m_vTransfers.push_back({std::this_thread::get_id(), {}, 0, -1});
        transfer = &m_vTransfers.back();
    }
    transfer->name = baseName(name);
    transfer->lastProgress = 0;
    transfer->total = -1;
    // A transfer that joins others leaves the running line and its byte sum alone.
    if (m_vTransfers.size() == 1) {
        m_iLineBytes = 0;
        m_progress.start(transfer->name);
    }
}

void ItemNotify::transferEnded()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    const std::thread::id self = std::this_thread::get_id();
    std::erase_if(m_vTransfers, [self](const Transfer &transfer) { return transfer.thread == self; });
    // The line stays open until the last of the parallel transfers has ended.
    if (m_vTransfers.empty())
        m_progress.finish();
}

void ItemNotify::itemDone()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Counting comes first, so that the last item makes the count equal to the total when
    // progressRecord looks.
    ++m_iDone;
    progressRecord();
}
