#pragma once

#include "net/TransferNotifier.h"
#include "support/ProgressLine.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Progress counter of one batch of downloads. The network layer calls notify on every status
// change of a transfer, the batch once after each item it finished (after counting it): at
// most one progress record a minute, and a final record only after a progress record.
// Transfers of one batch may run on several threads at once, each calling transferStarted,
// notify and transferEnded on its own thread; the live line then shows them as one.
class ItemNotify : public TransferNotifier {
public:
    explicit ItemNotify(int total);
    ~ItemNotify() override;

    void notify(TransferStatus status, std::int64_t progress, std::int64_t total) override;
    // The file of the notifications between: its live progress line on a terminal.
    void transferStarted(const std::string &name) override;
    void transferEnded() override;
    // What the batch calls after each finished item: count it, then notify.
    void itemDone();

    // The wall clock in whole seconds; tests replace it to let minutes pass at once.
    static std::time_t (*s_clock)();

    // Body bytes received from servers by every batch of the process, retries included
    // (what a metered link is charged for); local files count nothing.
    static std::uint64_t receivedBytes() { return s_iReceivedBytes; }
    static void resetReceivedBytes() { s_iReceivedBytes = 0; }

    // The line's text while several transfers run: their number and the items done.
    static std::string parallelName(std::size_t active, int done, int total);

    int m_iTotal;
    int m_iDone = 0;
    bool m_bShown = false;
    bool m_bFinished = false;
    std::time_t m_tLast;

private:
    // A transfer in progress, on the thread that runs it.
    struct Transfer {
        std::thread::id thread;
        std::string name;
        std::int64_t lastProgress = 0;  // of the request whose body is being received
        std::int64_t total = -1;
    };
    Transfer *current();  // the calling thread's transfer; null when it has none
    void countReceived(Transfer &transfer, std::int64_t progress);
    void showProgress();
    void progressRecord();

    std::mutex m_mutex;  // guards everything but the counters the batch reads after its threads ended
    std::vector<Transfer> m_vTransfers;
    std::int64_t m_iLineBytes = 0;  // received since the line started, while several transfers run
    ProgressLine m_progress;
    static std::atomic<std::uint64_t> s_iReceivedBytes;
};
