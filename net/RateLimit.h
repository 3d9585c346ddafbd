#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

// A budget of bytes per second that several transfers draw from at once, from any thread.
// Each transfer reads at most blockSize() bytes at a time and then pays for what it read with
// take(), which waits until the budget has earned those bytes. The budget earns nothing while
// no one reads (no credit for idle time), so over any span of time the transfers together
// get at most the rate's worth plus one block each.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;
    // Test seam: what "now" is and how a wait is made; the defaults are the steady clock and
    // a sleep of the calling thread.
    using Now = std::function<Clock::time_point()>;
    using SleepUntil = std::function<void(Clock::time_point)>;

    explicit RateLimit(std::uint64_t bytesPerSecond, Now now = {}, SleepUntil sleepUntil = {});
    RateLimit(const RateLimit &) = delete;
    RateLimit &operator=(const RateLimit &) = delete;

    std::uint64_t bytesPerSecond() const { return m_iRate; }
    // The most one read should take before it pays: a fiftieth of a second's worth, within
    // 1 KiB and 256 KiB, so the rate holds over short spans too.
    std::size_t blockSize() const;
    // Pays for bytes that were read: waits until the budget reaches them.
    void take(std::uint64_t bytes);

private:
    const std::uint64_t m_iRate;
    Now m_now;
    SleepUntil m_sleepUntil;
    std::mutex m_mutex;
    Clock::time_point m_next;  // when the budget has earned every byte taken so far
};
