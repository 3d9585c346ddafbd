#include "package/PoolString.h"

#include "support/ThreadRole.h"

#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

constinit std::atomic<const char *> pool_detail::s_chunks[pool_detail::MAX_CHUNKS] = {};
constinit std::atomic<const pool_detail::RecordWords *> pool_detail::s_recordChunks[pool_detail::MAX_RECORD_CHUNKS] =
    {};

namespace {

using pool_detail::CHUNK_SIZE;
using pool_detail::MAX_CHUNKS;
using pool_detail::MAX_RECORD_CHUNKS;
using pool_detail::OFFSET_BITS;
using pool_detail::RECORD_CHUNK_SIZE;
using pool_detail::RECORD_INDEX_BITS;
using pool_detail::RecordWords;
using pool_detail::s_chunks;
using pool_detail::s_recordChunks;

// Ids by hash in an open-addressed table that doubles at 70 % load; the id 0 marks a free slot.
class IdTable {
public:
    explicit IdTable(std::size_t firstSize) : m_iFirstSize(firstSize) {}

    // The id that matches(id) finds, else the one add() makes, which the table takes in.
    // hashOf(id) gives the hash of an id already in the table, for growing.
    template <class Matches, class Add, class HashOf>
    std::uint32_t findOrAdd(std::size_t hash, Matches matches, Add add, HashOf hashOf)
    {
        if ((m_iCount + 1) * 10 >= m_vSlots.size() * 7)
            grow(hashOf);
        std::size_t mask = m_vSlots.size() - 1;
        const std::uint8_t tag = tagOf(hash);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            std::uint32_t id = m_vSlots[i];
            if (id == 0) {
                id = add();
                m_vSlots[i] = id;
                m_vTags[i] = tag;
                ++m_iCount;
                return id;
            }
            if (m_vTags[i] == tag && matches(id))
                return id;
        }
    }

    std::size_t count() const { return m_iCount; }
    std::size_t bytes() const { return m_vSlots.size() * (sizeof(std::uint32_t) + sizeof(std::uint8_t)); }
    void clear()
    {
        m_vSlots.clear();
        m_vSlots.shrink_to_fit();
        m_vTags.clear();
        m_vTags.shrink_to_fit();
        m_iCount = 0;
    }

private:
    template <class HashOf>
    void grow(HashOf hashOf)
    {
        std::vector<std::uint32_t> old(m_vSlots.empty() ? m_iFirstSize : m_vSlots.size() * 2);
        old.swap(m_vSlots);
        m_vTags.assign(m_vSlots.size(), 0);
        std::size_t mask = m_vSlots.size() - 1;
        for (std::uint32_t id : old) {
            if (id == 0)
                continue;
            const std::size_t hash = hashOf(id);
            std::size_t i = hash & mask;
            while (m_vSlots[i] != 0)
                i = (i + 1) & mask;
            m_vSlots[i] = id;
            m_vTags[i] = tagOf(hash);
        }
    }

    // Bits of the hash that the slot's index does not use: a probe looks at an entry itself
    // (a read far away in the pool) only when its tag matches too.
    static std::uint8_t tagOf(std::size_t hash) { return static_cast<std::uint8_t>(hash >> 56); }

    std::size_t m_iFirstSize;
    std::vector<std::uint32_t> m_vSlots;
    std::vector<std::uint8_t> m_vTags;  // beside each slot
    std::size_t m_iCount = 0;
};

// Set while the thread holds the pool's lock for a whole batch.
thread_local bool t_inBatch = false;
// The batches held now, by any thread, for the check that no worker thread waits for one.
std::atomic<int> s_batchHeld{0};

class Pool {
public:
    // Takes the lock unless the thread holds it for a batch already.
    class Guard {
    public:
        explicit Guard(Pool &pool) : m_pMutex(t_inBatch ? nullptr : &pool.m_mutex)
        {
            // A worker thread that interned during the main thread's batch would wait for its
            // end and so silently serialise the two.
            assert(t_inBatch || !onWorkerThread() || s_batchHeld.load(std::memory_order_relaxed) == 0);
            if (m_pMutex)
                m_pMutex->lock();
        }
        ~Guard()
        {
            if (m_pMutex)
                m_pMutex->unlock();
        }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

    private:
        std::mutex *m_pMutex;
    };

    std::uint32_t intern(std::string_view text)
    {
        std::size_t hash = std::hash<std::string_view>()(text);
        Guard guard(*this);
        return m_texts.findOrAdd(
            hash,
            [text](std::uint32_t id) {
                const char *p = textOf(id);
                return lengthOf(p) == text.size() && std::memcmp(p, text.data(), text.size()) == 0;
            },
            [this, text] { return store(text); }, textHashOf);
    }

    std::uint32_t storeUnique(std::string_view text)
    {
        Guard guard(*this);
        return store(text);
    }

    std::uint32_t internRecord(const RecordWords &words)
    {
        std::size_t hash = PoolRecord::hashOf(words);
        Guard guard(*this);
        return m_records.findOrAdd(
            hash, [&words](std::uint32_t id) { return PoolRecord::words(id) == words; },
            [this, &words] { return storeRecord(words); },
            [](std::uint32_t id) { return PoolRecord::hashOf(PoolRecord::words(id)); });
    }

    std::size_t count()
    {
        Guard guard(*this);
        return m_texts.count();
    }
    std::size_t bytes()
    {
        Guard guard(*this);
        return m_iChunkBytes + m_texts.bytes() + m_vRecordChunks.size() * RECORD_CHUNK_SIZE * sizeof(RecordWords) +
               m_records.bytes();
    }

    void clear()
    {
        Guard guard(*this);
        for (std::size_t i = 0; i < m_vChunks.size(); ++i)
            s_chunks[i].store(nullptr, std::memory_order_release);
        m_vChunks.clear();
        m_vChunks.shrink_to_fit();
        m_texts.clear();
        m_iChunkBytes = 0;
        m_iChunkLeft = 0;
        m_iChunkUsed = 0;
        for (std::size_t i = 0; i < m_vRecordChunks.size(); ++i)
            s_recordChunks[i].store(nullptr, std::memory_order_release);
        m_vRecordChunks.clear();
        m_vRecordChunks.shrink_to_fit();
        m_records.clear();
    }

    void lockForBatch() { m_mutex.lock(); }
    void unlockAfterBatch() { m_mutex.unlock(); }

    static const char *textOf(std::uint32_t id)
    {
        return s_chunks[id >> OFFSET_BITS].load(std::memory_order_acquire) + (id & (CHUNK_SIZE - 1));
    }
    static std::uint32_t lengthOf(const char *p) { return pool_detail::lengthBefore(p); }

private:
    static std::size_t textHashOf(std::uint32_t id)
    {
        const char *p = textOf(id);
        return std::hash<std::string_view>()(std::string_view(p, lengthOf(p)));
    }

    // Records are numbered from 1 on: the id 0 is the zero record, which is never stored.
    std::uint32_t storeRecord(const RecordWords &words)
    {
        std::size_t number = m_records.count() + 1;
        std::size_t chunk = number >> RECORD_INDEX_BITS;
        if (chunk >= MAX_RECORD_CHUNKS)
            throw std::bad_alloc();
        if (chunk == m_vRecordChunks.size()) {
            m_vRecordChunks.push_back(std::make_unique_for_overwrite<RecordWords[]>(RECORD_CHUNK_SIZE));
            s_recordChunks[chunk].store(m_vRecordChunks.back().get(), std::memory_order_release);
        }
        m_vRecordChunks[chunk][number & (RECORD_CHUNK_SIZE - 1)] = words;
        return static_cast<std::uint32_t>(number);
    }

    // A new chunk of this size; its number, or a throw when the ids are used up.
    std::uint32_t addChunk(std::size_t size)
    {
        if (m_vChunks.size() >= MAX_CHUNKS)
            throw std::bad_alloc();
        // Growing this vector moves the owning pointers, not the buffers, so published addresses
        // stay valid.
        m_vChunks.push_back(std::make_unique_for_overwrite<char[]>(size));
        m_iChunkBytes += size;
        auto index = static_cast<std::uint32_t>(m_vChunks.size() - 1);
        s_chunks[index].store(m_vChunks.back().get(), std::memory_order_release);
        return index;
    }

    std::uint32_t store(std::string_view text)
    {
        if (text.size() > 0xffffffffu - 8)
            throw std::bad_alloc();
        const std::size_t header = headerSize(text);
        std::size_t need = header + text.size() + 1;
        if (need > CHUNK_SIZE / 4) {
            // A large text gets a chunk of its own; the current chunk goes on being filled.
            std::uint32_t index = addChunk(need);
            place(m_vChunks[index].get(), text);
            return (index << OFFSET_BITS) | static_cast<std::uint32_t>(header);
        }
        if (need > m_iChunkLeft) {
            m_iCurrent = addChunk(CHUNK_SIZE);
            m_iChunkUsed = 0;
            m_iChunkLeft = CHUNK_SIZE;
        }
        std::size_t offset = m_iChunkUsed;
        place(m_vChunks[m_iCurrent].get() + offset, text);
        m_iChunkUsed += need;
        m_iChunkLeft -= need;
        return (m_iCurrent << OFFSET_BITS) | static_cast<std::uint32_t>(offset + header);
    }

    static std::size_t headerSize(std::string_view text)
    {
        return text.size() < pool_detail::LONG_TEXT ? 1 : 1 + sizeof(std::uint32_t);
    }

    static void place(char *p, std::string_view text)
    {
        std::uint32_t len = static_cast<std::uint32_t>(text.size());
        if (len < pool_detail::LONG_TEXT) {
            *p++ = static_cast<char>(len);
        } else {
            std::memcpy(p, &len, sizeof(len));
            p += sizeof(len);
            *p++ = static_cast<char>(pool_detail::LONG_TEXT);
        }
        std::memcpy(p, text.data(), text.size());
        p[text.size()] = '\0';
    }

    std::mutex m_mutex;
    IdTable m_texts{1024};
    std::vector<std::unique_ptr<char[]>> m_vChunks;
    std::uint32_t m_iCurrent = 0;  // the chunk being filled
    std::size_t m_iChunkUsed = 0;
    std::size_t m_iChunkLeft = 0;
    std::size_t m_iChunkBytes = 0;
    IdTable m_records{256};
    std::vector<std::unique_ptr<RecordWords[]>> m_vRecordChunks;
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
    // Must not reach the pool, whose table uses 0 for a free slot.
    if (text.empty())
        return 0;
    return thePool().intern(text);
}

std::uint32_t PoolString::storeUnique(std::string_view text)
{
    if (text.empty())
        return 0;
    return thePool().storeUnique(text);
}

std::uint32_t PoolRecord::intern(const Words &words)
{
    if (words == Words{})
        return 0;
    return thePool().internRecord(words);
}

std::size_t PoolString::poolCount()
{
    return thePool().count();
}
std::size_t PoolString::poolBytes()
{
    return thePool().bytes();
}

void PoolString::clearPool()
{
    thePool().clear();
}

PoolString::Batch::Batch() : m_bOwner(!t_inBatch)
{
    if (m_bOwner) {
        thePool().lockForBatch();
        t_inBatch = true;
        s_batchHeld.fetch_add(1, std::memory_order_relaxed);
    }
}

PoolString::Batch::~Batch()
{
    if (m_bOwner) {
        s_batchHeld.fetch_sub(1, std::memory_order_relaxed);
        t_inBatch = false;
        thePool().unlockAfterBatch();
    }
}
