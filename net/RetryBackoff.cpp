/*
 * Derives the wait before a retry from the number of retries so far and the time since the first
 * failure, and sleeps it to the end even when signals arrive.
 */
#include "net/RetryBackoff.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <random>

namespace {

std::int64_t monotonicMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

double uniform()
{
    // One generator per thread: parallel transfers each draw their own waits.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace

RetryBackoff::RetryBackoff(int totalSeconds, Clock clock, Random random)
    : m_iTotalMs(std::int64_t{std::max(totalSeconds, 0)} * 1000), m_clock(clock ? std::move(clock) : monotonicMs),
      m_random(random ? std::move(random) : uniform)
{}

std::optional<std::int64_t> RetryBackoff::nextWait()
{
    const std::int64_t now = m_clock();
    // The total starts to run at the first failure, not at construction, so a long first attempt
    // uses up none of it.
    if (m_iFirstFailure < 0)
        m_iFirstFailure = now;
    const std::int64_t left = std::max<std::int64_t>(m_iTotalMs - (now - m_iFirstFailure), 0);
    if (m_iRetries >= MIN_RETRIES && left == 0)
        return std::nullopt;
    const int doublings = std::min(m_iRetries, 30);
    // Retries 0, 1 and 5 give steps of 500, 1000 and 16000 ms, and later ones stay there. With a
    // step of 500 a draw of 0.5 gives 250 + 125 = 375 ms, cut to what is left.
    const std::int64_t step = std::min(FIRST_WAIT_MS << doublings, MAX_WAIT_MS);
    const std::int64_t half = step / 2;  // steps are even: 500 ms times a power of two
    const auto drawn = half + static_cast<std::int64_t>(m_random() * static_cast<double>(half));
    const std::int64_t wait = std::min(drawn, left);
    ++m_iRetries;
    return wait;
}

void sleepMs(std::int64_t ms)
{
    if (ms <= 0)
        return;
    struct timespec left {};
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    // nanosleep writes the unslept rest back into left, so the loop goes on with that rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
