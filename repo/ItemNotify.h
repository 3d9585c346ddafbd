#pragma once

#include "net/TransferNotifier.h"
#include "support/ProgressLine.h"

#include <cstdint>
#include <ctime>

// Progress counter of one batch of downloads. The network layer calls notify on every status
// change of a transfer, the batch once after each item it finished (after counting it): at
// most one progress record a minute, and a final record only after a progress record.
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

    int m_iTotal;
    int m_iDone = 0;
    bool m_bShown = false;
    bool m_bFinished = false;
    std::time_t m_tLast;

private:
    void countReceived(std::int64_t progress);

    std::int64_t m_iLastProgress = 0;  // of the request whose body is being received
    ProgressLine m_progress;
    static std::uint64_t s_iReceivedBytes;
};
