/*
 * Bounds a blocking read with a one-shot real-time timer whose signal makes the read return early.
 * installHandler must succeed before arm has an effect.
 */
#include "net/HandshakeTimer.h"

#include <sys/time.h>

#include <csignal>
#include <cstring>

namespace {

void interruptStalledRead(int) noexcept {}

void setTimer(int seconds) noexcept
{
    struct itimerval timer;
    std::memset(&timer, 0, sizeof(timer));
    // The interval stays zero, so the timer fires once; zero seconds stops a running one.
    timer.it_value.tv_sec = seconds;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

bool HandshakeTimer::s_bHandlerInstalled = false;

bool HandshakeTimer::installHandler() noexcept
{
    if (s_bHandlerInstalled)
        return true;
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = interruptStalledRead;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked read must return
    s_bHandlerInstalled = sigaction(SIGALRM, &action, nullptr) == 0;
    return s_bHandlerInstalled;
}

void HandshakeTimer::arm(int seconds) noexcept
{
    // Without the handler, SIGALRM would end the process.
    if (!s_bHandlerInstalled || seconds <= 0)
        return;
    setTimer(seconds);
    m_bArmed = true;
}

void HandshakeTimer::disarm() noexcept
{
    if (!m_bArmed)
        return;
    setTimer(0);
    m_bArmed = false;
}
