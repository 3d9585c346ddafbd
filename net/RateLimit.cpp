#include "net/RateLimit.h"

#include <algorithm>
#include <thread>

RateLimit::RateLimit(std::uint64_t bytesPerSecond, Now now, SleepUntil sleepUntil)
    : m_iRate(std::max<std::uint64_t>(bytesPerSecond, 1)), m_now(std::move(now)), m_sleepUntil(std::move(sleepUntil))
{
    if (!m_now)
        m_now = [] { return Clock::now(); };
    if (!m_sleepUntil)
        m_sleepUntil = [](Clock::time_point until) { std::this_thread::sleep_until(until); };
}

std::size_t RateLimit::blockSize() const
{
    constexpr std::uint64_t SMALLEST = 1024;
    constexpr std::uint64_t LARGEST = std::uint64_t{256} * 1024;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(m_iRate / 50, SMALLEST, LARGEST));
}

void RateLimit::take(std::uint64_t bytes)
{
    if (bytes == 0)
        return;
    // The bytes' share of a second, in the clock's own unit.
    const auto cost = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(m_iRate)));
    Clock::time_point until;
    {
        // Only the reservation is shared; each transfer waits for its own bytes on its own.
        std::lock_guard<std::mutex> lock(m_mutex);
        until = std::max(m_next, m_now()) + cost;
        m_next = until;
    }
    m_sleepUntil(until);
}
