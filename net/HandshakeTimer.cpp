#include "net/HandshakeTimer.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>

namespace {

void interruptStalledRead(int) noexcept {}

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

HandshakeTimer::~HandshakeTimer()
{
    disarm();
    if (m_bCreated)
        timer_delete(m_timer);
}

void HandshakeTimer::arm(int seconds) noexcept
{
    if (!s_bHandlerInstalled || seconds <= 0)
        return;
    // The signal goes to the thread that arms the timer, which is the one whose read stalls:
    // transfers on several threads each have a timer of their own.
    const pid_t thread = static_cast<pid_t>(syscall(SYS_gettid));
    // A thread started to take no signal must take this one (its handler does nothing else).
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    if (m_bCreated && m_iThread != thread) {
        timer_delete(m_timer);
        m_bCreated = false;
    }
    if (!m_bCreated) {
        struct sigevent event;
        std::memset(&event, 0, sizeof(event));
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGALRM;
        event._sigev_un._tid = thread;
        if (timer_create(CLOCK_MONOTONIC, &event, &m_timer) != 0)
            return;
        m_bCreated = true;
        m_iThread = thread;
    }
    struct itimerspec value;
    std::memset(&value, 0, sizeof(value));
    value.it_value.tv_sec = seconds;
    if (timer_settime(m_timer, 0, &value, nullptr) == 0)
        m_bArmed = true;
}

bool HandshakeTimer::counting() const noexcept
{
    struct itimerspec value {};
    return m_bCreated && timer_gettime(m_timer, &value) == 0 &&
           (value.it_value.tv_sec != 0 || value.it_value.tv_nsec != 0);
}

void HandshakeTimer::disarm() noexcept
{
    if (!m_bArmed)
        return;
    struct itimerspec value;
    std::memset(&value, 0, sizeof(value));
    timer_settime(m_timer, 0, &value, nullptr);
    m_bArmed = false;
}
