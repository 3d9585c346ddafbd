#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

// A set of 32-bit ids, open-addressed with linear probing: one multiply and, almost always, one
// slot per test. Its size follows the number of members, not the values of the ids, which
// matters because pool ids are byte offsets into the string pool: an array indexed by id would
// cost as many bytes as the pool holds for a set of thirty names.
//
// Invariant: the table's size is a power of two and at least twice the number of members, so
// every probe sequence meets an empty slot and a miss ends after a short run. The all-ones id
// marks an empty slot and cannot be a member (no pool reaches 4 GiB of text).
class IdSet {
public:
    static constexpr std::uint32_t EMPTY = std::numeric_limits<std::uint32_t>::max();

    IdSet() = default;
    // Room for this many members before the first growth.
    explicit IdSet(std::size_t expected) { rehash(slotsFor(expected)); }

    // False when id was a member already.
    bool insert(std::uint32_t id)
    {
        if ((m_nMembers + 1) * 2 > m_vSlots.size())
            rehash(slotsFor(m_nMembers + 1));
        std::size_t slot = home(id);
        while (m_vSlots[slot] != EMPTY) {
            if (m_vSlots[slot] == id)
                return false;
            slot = (slot + 1) & m_nMask;
        }
        m_vSlots[slot] = id;
        ++m_nMembers;
        return true;
    }

    bool contains(std::uint32_t id) const
    {
        if (m_nMembers == 0)
            return false;
        for (std::size_t slot = home(id);; slot = (slot + 1) & m_nMask) {
            if (m_vSlots[slot] == id)
                return true;
            if (m_vSlots[slot] == EMPTY)
                return false;
        }
    }

    std::size_t size() const { return m_nMembers; }
    bool empty() const { return m_nMembers == 0; }
    // The slots the table holds now, for the tests of its bound.
    std::size_t capacity() const { return m_vSlots.size(); }

private:
    static std::size_t slotsFor(std::size_t members)
    {
        std::size_t slots = 8;
        while (slots < members * 2)
            slots *= 2;
        return slots;
    }

    // Fibonacci hashing: the high bits of the product spread ids that differ only in their low
    // bits (offsets of neighbouring strings) over the whole table.
    std::size_t home(std::uint32_t id) const
    {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ULL) >> m_nShift) & m_nMask;
    }

    void rehash(std::size_t slots)
    {
        std::vector<std::uint32_t> old(slots, EMPTY);
        old.swap(m_vSlots);
        m_nMask = slots - 1;
        m_nShift = 64;
        for (std::size_t s = slots; s > 1; s /= 2)
            --m_nShift;
        m_nMembers = 0;
        for (const std::uint32_t id : old) {
            if (id != EMPTY)
                (void)insert(id);
        }
    }

    std::vector<std::uint32_t> m_vSlots;
    std::size_t m_nMask = 0;
    unsigned m_nShift = 64;
    std::size_t m_nMembers = 0;
};
