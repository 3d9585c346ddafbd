#pragma once

// The TLS handshake reads from a blocking socket without the read timeout that guards every
// other read, so a server that accepts the connection and then stays silent would hold the
// updater (and its lock) for ever. A fetcher arms this one-shot timer when its connection
// stands and disarms it as soon as the request goes out: the SIGALRM it raises interrupts
// the stalled read, the handshake fails and the attempt counts as a failed transfer.
//
// The signal's handler is process-wide and installed once, by the network set-up
// (URLFetcher::init); it does nothing but exist, so that the signal interrupts instead of
// killing. The process has one real-time interval timer; one fetcher uses it at a time.
class HandshakeTimer {
public:
    // Installs the SIGALRM handler without SA_RESTART; false when sigaction fails (the
    // timer then stays unarmed, and a stalled handshake waits as before).
    static bool installHandler() noexcept;
    static bool handlerInstalled() noexcept { return s_bHandlerInstalled; }

    HandshakeTimer() = default;
    ~HandshakeTimer() { disarm(); }
    HandshakeTimer(const HandshakeTimer &) = delete;
    HandshakeTimer &operator=(const HandshakeTimer &) = delete;

    // Starts (or restarts) the countdown; does nothing without the handler.
    void arm(int seconds) noexcept;
    // Stops a running countdown; harmless when none runs.
    void disarm() noexcept;
    bool armed() const noexcept { return m_bArmed; }

private:
    bool m_bArmed = false;
    static bool s_bHandlerInstalled;
};
