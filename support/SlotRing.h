#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

// The turns of a ring of N slots between one thread that fills them (the filler) and one
// that takes them in order (the taker). The ring hands out slot indexes only: the slots
// themselves live with the caller, and a slot belongs to exactly one side at a time, so
// their contents need no lock of their own.
//
// Thread contract:
//   - waitFree() and filled() are called by the filler alone, alternately, starting with
//     waitFree(): the index waitFree() gives is the filler's until it calls filled().
//   - take() is called by the taker alone; the index it gives is the taker's until its next
//     take(). After taking a slot filled with last = true the taker calls take() no more.
//   - stop() is called by the taker (or by whoever ends the taker's side) once, after which
//     the taker calls take() no more; stopped() may be read by either side at any time.
//
// Each side wakes the other only once half the ring is filled or free (or at the last slot),
// rather than for every slot: a wake-up costs both threads a switch.
//
// Why it cannot deadlock: both waits test their condition under the one mutex, so no wake-up
// is lost between the test and the wait. The taker waits only while no slot is filled; the
// filler then either fills slots until half the ring is filled, and the filled() that reaches
// that count wakes the taker, or it ends with a last slot, which wakes the taker too, and it
// never waits before either, as at most half the ring (fewer than N) is filled. The filler
// waits only while all N slots are filled or it has been stopped; the filled() that made the
// ring full had reached half of it and woken the taker, whose take() calls then free slots
// and wake the filler as soon as half the ring is free again, which they reach before the
// taker would wait (it waits only at none filled); stop() wakes the filler as well.

template <std::size_t N>
class SlotRing {
    static_assert(N > 0, "a ring needs a slot");

public:
    static constexpr std::size_t STOPPED = N;

    // The taker's side: gives back the slot taken last and waits for the next filled one;
    // its index. The slot is the taker's until the next call.
    std::size_t take()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_bHolding) {
            m_iHead = (m_iHead + 1) % N;
            --m_iFilled;
            m_bHolding = false;
            if (m_iFilled <= N / 2)
                m_freed.notify_one();
        }
        m_filled.wait(lock, [this] { return m_iFilled > 0; });
        m_bHolding = true;
        return m_iHead;
    }

    // The filler's side: waits for a free slot; its index, or STOPPED once the taker stopped.
    // The slot lies outside the filled ones, which alone the taker reads.
    std::size_t waitFree()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_freed.wait(lock, [this] { return m_bStop || m_iFilled < N; });
        return m_bStop ? STOPPED : (m_iHead + m_iFilled) % N;
    }

    // The slot waitFree gave is filled; last: no slot follows it.
    void filled(bool last)
    {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_iFilled;
            wake = last || m_iFilled >= N / 2;
        }
        if (wake)
            m_filled.notify_one();
    }

    // No more slots are taken: the filler is to end as soon as it can.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_freed.notify_one();
    }

    // True once the taker has stopped (read without the lock, between two pieces of work).
    bool stopped() const { return m_bStop.load(std::memory_order_relaxed); }

private:
    std::mutex m_mutex;
    std::condition_variable m_filled;
    std::condition_variable m_freed;
    std::size_t m_iHead = 0;           // the oldest filled slot
    std::size_t m_iFilled = 0;         // filled slots from m_iHead on
    bool m_bHolding = false;           // the taker still reads the slot at m_iHead
    std::atomic<bool> m_bStop{false};  // set under the lock, for the waits
};
