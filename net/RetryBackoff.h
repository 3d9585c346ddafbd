#pragma once

#include <cstdint>
#include <functional>
#include <optional>

// When a transfer that failed in a way that may heal (a refused or broken connection, a
// timeout, a 5xx answer) is tried again. The waits grow exponentially from FIRST_WAIT_MS,
// doubling up to MAX_WAIT_MS, each drawn at random from the upper half of its step (so that
// devices that failed together do not come back together), and stop once the time since the
// first failure would pass the total. The first MIN_RETRIES retries are always made, with
// what is left of the total as their wait (none when nothing is left): a total of 0 gives the
// two retries at once of a link that is not waited for.
//
// Invariant: from the first failure on, the waits this hands out never end later than the
// total; only the attempts themselves (bounded by the read and connect timeouts) may run past.
class RetryBackoff {
public:
    static constexpr int MIN_RETRIES = 2;
    static constexpr std::int64_t FIRST_WAIT_MS = 500;
    static constexpr std::int64_t MAX_WAIT_MS = 16000;

    // Milliseconds of a monotonic clock, and a random number in [0, 1); tests replace both.
    using Clock = std::function<std::int64_t()>;
    using Random = std::function<double()>;

    explicit RetryBackoff(int totalSeconds, Clock clock = {}, Random random = {});

    // Called after each failed attempt that may heal: the wait in milliseconds before the next
    // attempt, or none when the retries are used up.
    std::optional<std::int64_t> nextWait();
    int retries() const { return m_iRetries; }

private:
    std::int64_t m_iTotalMs;
    Clock m_clock;
    Random m_random;
    std::int64_t m_iFirstFailure = -1;
    int m_iRetries = 0;
};

// Sleeps the milliseconds, also through signals that interrupt the sleep.
void sleepMs(std::int64_t ms);
