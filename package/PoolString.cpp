#include "package/PoolString.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

constinit std::atomic<const char **> pool_detail::s_blocks[1u << (32 - pool_detail::BLOCK_BITS)] = {};

namespace {

using pool_detail::BLOCK_BITS;
using pool_detail::BLOCK_SIZE;
using pool_detail::s_blocks;

// Texts are stored back to back in large chunks: a 4-byte length, the bytes, a NUL.
constexpr std::size_t CHUNK_SIZE = 1u << 20;

class Pool {
public:
    std::uint32_t intern(std::string_view text)
    {
        std::size_t hash = std::hash<std::string_view>()(text);
        std::lock_guard<std::mutex> lock(m_mutex);
        if ((m_iCount + 1) * 4 >= m_vSlots.size() * 3)
            grow();
        std::size_t mask = m_vSlots.size() - 1;
        std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32) | 1u;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot &slot = m_vSlots[i];
            if (slot.id == 0) {
                std::uint32_t id = store(text);
                slot.id = id;
                slot.tag = tag;
                ++m_iCount;
                return id;
            }
            if (slot.tag == tag) {
                const char *p = textOf(slot.id);
                if (lengthOf(p) == text.size() && std::memcmp(p, text.data(), text.size()) == 0)
                    return slot.id;
            }
        }
    }

    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_iCount;
    }
    std::size_t bytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_iChunkBytes + m_vSlots.size() * sizeof(Slot) + m_iBlocks * BLOCK_SIZE * sizeof(const char *);
    }

    static const char *textOf(std::uint32_t id)
    {
        return s_blocks[id >> BLOCK_BITS].load(std::memory_order_acquire)[id & (BLOCK_SIZE - 1)];
    }
    static std::uint32_t lengthOf(const char *p)
    {
        std::uint32_t len;
        std::memcpy(&len, p - sizeof(len), sizeof(len));
        return len;
    }

private:
    struct Slot {
        std::uint32_t id = 0;  // 0: free
        std::uint32_t tag = 0;
    };

    void grow()
    {
        std::vector<Slot> old(m_vSlots.empty() ? 1024 : m_vSlots.size() * 2);
        old.swap(m_vSlots);
        std::size_t mask = m_vSlots.size() - 1;
        for (const Slot &slot : old) {
            if (slot.id == 0)
                continue;
            const char *p = textOf(slot.id);
            std::size_t hash = std::hash<std::string_view>()(std::string_view(p, lengthOf(p)));
            std::size_t i = hash & mask;
            while (m_vSlots[i].id != 0)
                i = (i + 1) & mask;
            m_vSlots[i] = slot;
        }
    }

    std::uint32_t store(std::string_view text)
    {
        if (text.size() > 0xffffffffu - 8 || m_iNextId == 0)
            throw std::bad_alloc();
        std::size_t need = sizeof(std::uint32_t) + text.size() + 1;
        if (need > CHUNK_SIZE / 4) {
            // A large text gets a chunk of its own; the current chunk goes on being filled.
            m_vChunks.push_back(std::make_unique_for_overwrite<char[]>(need));
            m_iChunkBytes += need;
            return publish(place(m_vChunks.back().get(), text));
        }
        if (need > m_iChunkLeft) {
            m_vChunks.push_back(std::make_unique_for_overwrite<char[]>(CHUNK_SIZE));
            m_pChunkPos = m_vChunks.back().get();
            m_iChunkLeft = CHUNK_SIZE;
            m_iChunkBytes += CHUNK_SIZE;
        }
        char *p = m_pChunkPos;
        m_pChunkPos += need;
        m_iChunkLeft -= need;
        return publish(place(p, text));
    }

    static const char *place(char *p, std::string_view text)
    {
        std::uint32_t len = static_cast<std::uint32_t>(text.size());
        std::memcpy(p, &len, sizeof(len));
        std::memcpy(p + sizeof(len), text.data(), text.size());
        p[sizeof(len) + text.size()] = '\0';
        return p + sizeof(len);
    }

    std::uint32_t publish(const char *text)
    {
        std::uint32_t id = m_iNextId++;
        std::atomic<const char **> &block = s_blocks[id >> BLOCK_BITS];
        const char **entries = block.load(std::memory_order_relaxed);
        if (!entries) {
            m_vBlocks.push_back(std::make_unique<const char *[]>(BLOCK_SIZE));
            entries = m_vBlocks.back().get();
            ++m_iBlocks;
        }
        entries[id & (BLOCK_SIZE - 1)] = text;
        block.store(entries, std::memory_order_release);
        return id;
    }

    std::mutex m_mutex;
    std::vector<Slot> m_vSlots;
    std::size_t m_iCount = 0;
    std::vector<std::unique_ptr<char[]>> m_vChunks;
    std::vector<std::unique_ptr<const char *[]>> m_vBlocks;
    std::size_t m_iBlocks = 0;
    char *m_pChunkPos = nullptr;
    std::size_t m_iChunkLeft = 0;
    std::size_t m_iChunkBytes = 0;
    std::uint32_t m_iNextId = 1;  // 0 is the empty text, never stored
};

Pool &thePool()
{
    // Never destroyed: texts must stay valid while static objects of other files die.
    static Pool *pool = new Pool;
    return *pool;
}

}  // namespace

std::uint32_t PoolString::intern(std::string_view text)
{
    if (text.empty())
        return 0;
    return thePool().intern(text);
}

std::size_t PoolString::poolCount()
{
    return thePool().count();
}
std::size_t PoolString::poolBytes()
{
    return thePool().bytes();
}
