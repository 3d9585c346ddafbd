#include "support/SlotRing.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace {

// A filler writes the numbers 0..count-1 into the slots in turn; the taker must read them
// back in the same order, each once, whatever the ring's size (and so its wake threshold)
// and whichever side is slower.
template <std::size_t N>
void passesEveryValueInOrder(std::size_t count, std::chrono::microseconds fillerPause,
                             std::chrono::microseconds takerPause)
{
    SlotRing<N> ring;
    std::array<std::size_t, N> slots{};
    std::thread filler([&] {
        for (std::size_t value = 0; value < count; ++value) {
            const std::size_t index = ring.waitFree();
            ASSERT_NE(index, SlotRing<N>::STOPPED);
            slots[index] = value;
            if (fillerPause.count() > 0)
                std::this_thread::sleep_for(fillerPause);
            ring.filled(value + 1 == count);
        }
    });
    std::vector<std::size_t> seen;
    for (std::size_t taken = 0; taken < count; ++taken) {
        seen.push_back(slots[ring.take()]);
        if (takerPause.count() > 0)
            std::this_thread::sleep_for(takerPause);
    }
    filler.join();
    ASSERT_EQ(seen.size(), count);
    for (std::size_t value = 0; value < count; ++value)
        ASSERT_EQ(seen[value], value) << "ring of " << N;
}

template <std::size_t N>
void passesEveryValueInOrderAtAnyPace()
{
    using std::chrono::microseconds;
    // Counts below, at and around the half and whole ring, and many rounds of it; either side
    // the slow one.
    for (std::size_t count : {std::size_t{1}, N / 2 + 1, N, N + 1, 50 * N + 3}) {
        passesEveryValueInOrder<N>(count, microseconds(0), microseconds(0));
        passesEveryValueInOrder<N>(count, microseconds(50), microseconds(0));
        passesEveryValueInOrder<N>(count, microseconds(0), microseconds(50));
    }
}

TEST(SlotRing, PassesEveryValueInOrderWhateverItsSize)
{
    // Sizes whose half rounds differently, down to the one whose threshold is no slot at all.
    passesEveryValueInOrderAtAnyPace<1>();
    passesEveryValueInOrderAtAnyPace<2>();
    passesEveryValueInOrderAtAnyPace<3>();
    passesEveryValueInOrderAtAnyPace<4>();
    passesEveryValueInOrderAtAnyPace<5>();
    passesEveryValueInOrderAtAnyPace<16>();
}

// A stop ends a filler that waits for room in a full ring, and one that comes to wait after
// it, without a slot taken.
TEST(SlotRing, StopReleasesAFillerOfAFullRing)
{
    SlotRing<4> ring;
    std::atomic<std::size_t> filled{0};
    std::thread filler([&] {
        for (;;) {
            if (ring.waitFree() == SlotRing<4>::STOPPED)
                return;
            ring.filled(false);
            ++filled;
        }
    });
    // The filler fills the four slots and then waits, as nothing is taken.
    while (filled.load() < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ring.stop();
    filler.join();
    EXPECT_EQ(filled.load(), 4U);
    EXPECT_EQ(ring.waitFree(), SlotRing<4>::STOPPED);
}

// A stop while the ring is empty, the taker having read all there was: the filler's next
// wait ends at once, and the slot the taker held stays untouched.
TEST(SlotRing, StopWhileEmptyEndsTheFillersNextWait)
{
    SlotRing<4> ring;
    std::array<int, 4> slots{};
    const std::size_t first = ring.waitFree();
    slots[first] = 7;
    ring.filled(false);
    ring.filled(false);  // a second slot, so that the taker is woken
    EXPECT_EQ(slots[ring.take()], 7);
    ring.take();
    ring.stop();
    std::thread filler([&] { EXPECT_EQ(ring.waitFree(), SlotRing<4>::STOPPED); });
    filler.join();
    EXPECT_TRUE(ring.stopped());
}

}  // namespace
