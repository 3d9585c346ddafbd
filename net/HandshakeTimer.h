#pragma once

#include <sys/types.h>

#include <ctime>

// The TLS handshake reads from a blocking socket without the read timeout that guards every
// other read, so a server that accepts the connection and then stays silent would hold the
// updater (and its lock) for ever. A fetcher arms this one-shot timer when its connection
// stands and disarms it as soon as the request goes out: the SIGALRM it raises interrupts
// the stalled read, the handshake fails and the attempt counts as a failed transfer.
//
// The signal's handler is process-wide and installed once, by the network set-up
// (URLFetcher::init); it does nothing but exist, so that the signal interrupts instead of
// killing. Each timer signals the thread that armed it, which must not block SIGALRM: a
// transfer on a thread of its own unblocks it there.
class HandshakeTimer {
public:
    // Installs the SIGALRM handler without SA_RESTART; false when sigaction fails (the
    // timer then stays unarmed, and a stalled handshake waits as before).
    static bool installHandler() noexcept;
    static bool handlerInstalled() noexcept { return s_bHandlerInstalled; }

    HandshakeTimer() = default;
    ~HandshakeTimer();
    HandshakeTimer(const HandshakeTimer &) = delete;
    HandshakeTimer &operator=(const HandshakeTimer &) = delete;

    // Starts (or restarts) the countdown; does nothing without the handler.
    void arm(int seconds) noexcept;
    // Stops a running countdown; harmless when none runs.
    void disarm() noexcept;
    bool armed() const noexcept { return m_bArmed; }
    // Whether the countdown runs now (as the system's timer says).
    bool counting() const noexcept;

private:
    bool m_bArmed = false;
    bool m_bCreated = false;
    timer_t m_timer{};
    pid_t m_iThread = 0;  // the thread the timer signals
    static bool s_bHandlerInstalled;
};
