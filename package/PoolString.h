#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace pool_detail {
// Texts lie back to back in chunks of 1 MiB (a text larger than a quarter of that gets a chunk
// of its own); an id is the text's chunk number and its offset in the chunk, so reading a text
// takes no table and no lock. Each text is NUL-terminated and preceded by its length: one byte
// for the usual short text, else the byte LONG_TEXT after the 4-byte length.
inline constexpr std::uint32_t OFFSET_BITS = 20;
inline constexpr std::uint32_t CHUNK_SIZE = 1u << OFFSET_BITS;
inline constexpr std::uint32_t MAX_CHUNKS = 1u << (32 - OFFSET_BITS);
inline constexpr unsigned char LONG_TEXT = 0xff;
extern std::atomic<const char *> s_chunks[MAX_CHUNKS];

inline std::uint32_t lengthBefore(const char *text)
{
    const auto shortLength = static_cast<unsigned char>(text[-1]);
    if (shortLength != LONG_TEXT)
        return shortLength;
    std::uint32_t len;
    std::memcpy(&len, text - 1 - sizeof(len), sizeof(len));
    return len;
}

// Records of four words lie in chunks of 4096; an id is the chunk number and the index in it.
inline constexpr std::uint32_t RECORD_INDEX_BITS = 12;
inline constexpr std::uint32_t RECORD_CHUNK_SIZE = 1u << RECORD_INDEX_BITS;
inline constexpr std::uint32_t MAX_RECORD_CHUNKS = 1u << 16;
using RecordWords = std::array<std::uint32_t, 4>;
extern std::atomic<const RecordWords *> s_recordChunks[MAX_RECORD_CHUNKS];
}  // namespace pool_detail

// An immutable byte string held in a process-wide intern pool.
//
// A repository of tens of thousands of packages carries over a million dependency
// entries whose names, versions and releases repeat over and over. Each distinct text
// is stored once; a PoolString is a 4-byte handle to it, so a Dependency takes 20 bytes
// and equality of two texts is one integer comparison. Texts are not freed while the
// process runs: the pool only grows with texts not seen before, which a second parse of
// the same list does not add.
//
// The id 0 is the empty string, so a default PoolString costs no pool access.
// The pool is safe to use from several threads (interning takes a lock, reading does not),
// although the updater itself interns from one thread; a Batch spares a long single-threaded
// run of interning (a list parse) the lock of every text.
class PoolString {
public:
    PoolString() = default;
    PoolString(std::string_view text) : m_iId(intern(text)) {}
    PoolString(const std::string &text) : m_iId(intern(text)) {}
    PoolString(const char *text) : m_iId(text ? intern(std::string_view(text)) : 0) {}

    PoolString &operator=(std::string_view text)
    {
        m_iId = intern(text);
        return *this;
    }
    PoolString &operator=(const std::string &text)
    {
        m_iId = intern(text);
        return *this;
    }
    PoolString &operator=(const char *text)
    {
        m_iId = text ? intern(std::string_view(text)) : 0;
        return *this;
    }

    // The text, NUL-terminated; valid for the rest of the process.
    const char *c_str() const { return data(m_iId); }
    const char *data() const { return data(m_iId); }
    std::size_t size() const { return m_iId == 0 ? 0 : length(m_iId); }
    std::size_t length() const { return size(); }
    bool empty() const { return m_iId == 0; }
    std::string_view view() const { return {data(m_iId), size()}; }
    std::string str() const { return std::string(view()); }
    char operator[](std::size_t index) const { return data(m_iId)[index]; }
    char front() const { return *data(m_iId); }
    bool startsWith(char c) const { return m_iId != 0 && *data(m_iId) == c; }

    operator std::string_view() const { return view(); }
    operator std::string() const { return str(); }

    // The pool handle: equal texts have equal ids. Not an order, and not dense: an id is the
    // text's byte offset in the pool, so a structure keyed by id is sized by the number of its
    // keys (a hash or IdSet from support/IdSet.h), never by the largest id.
    std::uint32_t id() const { return m_iId; }
    // The text of an id that id() gave in this process.
    static PoolString fromId(std::uint32_t id)
    {
        PoolString text;
        text.m_iId = id;
        return text;
    }

    // Byte-wise comparison as unsigned values; a proper prefix sorts first.
    static int compare(PoolString a, PoolString b)
    {
        if (a.m_iId == b.m_iId)
            return 0;
        return a.view().compare(b.view());
    }

    friend bool operator==(PoolString a, PoolString b) { return a.m_iId == b.m_iId; }
    friend bool operator==(PoolString a, std::string_view b) { return a.view() == b; }
    friend bool operator==(PoolString a, const std::string &b) { return a.view() == b; }
    friend bool operator==(PoolString a, const char *b) { return a.view() == std::string_view(b ? b : ""); }
    friend std::strong_ordering operator<=>(PoolString a, PoolString b) { return compare(a, b) <=> 0; }

    // Number of distinct texts in the pool and the bytes they take (for benchmarks).
    static std::size_t poolCount();
    static std::size_t poolBytes();

    // Forgets every text and record and gives back the pool's memory: every PoolString made before
    // holds a dangling id afterwards. Only for a process that interns unrelated inputs one
    // after another and keeps nothing of them (a fuzz target between two inputs).
    static void clearPool();

    // While a Batch lives, the thread that made it interns without taking the pool's lock
    // for each text; other threads that intern wait until it ends.
    class Batch {
    public:
        Batch();
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        bool m_bOwner;
    };

private:
    friend class PoolRecord;
    friend class PoolText;
    static std::uint32_t intern(std::string_view text);
    // Stores the text without looking for an equal one (the id 0 for the empty text).
    static std::uint32_t storeUnique(std::string_view text);
    static const char *data(std::uint32_t id)
    {
        if (id == 0)
            return "";
        return pool_detail::s_chunks[id >> pool_detail::OFFSET_BITS].load(std::memory_order_acquire) +
               (id & (pool_detail::CHUNK_SIZE - 1));
    }
    static std::uint32_t length(std::uint32_t id) { return pool_detail::lengthBefore(data(id)); }

    std::uint32_t m_iId = 0;
};

// An immutable text kept in the pool's chunks like a PoolString's, but not interned: for texts
// that are unique by nature (a package's location, its digest), which no look-up would ever
// share and whose entries in the intern table would only cost memory. Equal texts may have
// different handles, so these compare by their bytes.
class PoolText {
public:
    PoolText() = default;
    PoolText(std::string_view text) : m_iId(PoolString::storeUnique(text)) {}
    PoolText(const std::string &text) : m_iId(PoolString::storeUnique(text)) {}
    PoolText(const char *text) : m_iId(text ? PoolString::storeUnique(text) : 0) {}
    // The exception: a text that many records hold (the directory of many locations) is
    // interned, so that they share one copy.
    static PoolText shared(std::string_view text)
    {
        PoolText shared;
        shared.m_iId = PoolString::intern(text);
        return shared;
    }

    const char *c_str() const { return text().c_str(); }
    const char *data() const { return text().data(); }
    std::size_t size() const { return text().size(); }
    std::size_t length() const { return size(); }
    bool empty() const { return m_iId == 0; }
    std::string_view view() const { return text().view(); }
    std::string str() const { return text().str(); }
    operator std::string_view() const { return view(); }
    operator std::string() const { return str(); }

    friend bool operator==(PoolText a, PoolText b) { return a.m_iId == b.m_iId || a.view() == b.view(); }
    friend bool operator==(PoolText a, std::string_view b) { return a.view() == b; }
    friend bool operator==(PoolText a, const std::string &b) { return a.view() == b; }
    friend bool operator==(PoolText a, const char *b) { return a.view() == std::string_view(b ? b : ""); }

private:
    PoolString text() const { return PoolString::fromId(m_iId); }

    std::uint32_t m_iId = 0;
};

inline std::string operator+(const std::string &a, PoolText b)
{
    return a + std::string(b.view());
}
inline std::string operator+(PoolText a, const std::string &b)
{
    return std::string(a.view()) + b;
}
inline std::string operator+(const char *a, PoolText b)
{
    return a + std::string(b.view());
}
inline std::string operator+(PoolText a, const char *b)
{
    return std::string(a.view()) + b;
}

// Small fixed records of four words interned in the same pool, under the same lock and Batch:
// the version ranges of dependency entries, of which a list of a million entries holds only a
// few thousand different ones, each kept once and named by a 4-byte id. The id 0 is the record
// of four zero words.
class PoolRecord {
public:
    using Words = pool_detail::RecordWords;

    static std::uint32_t intern(const Words &words);
    // The hash the pool files a record under; for other tables of such words too.
    static std::size_t hashOf(const Words &words)
    {
        std::uint64_t h = 0x9e3779b97f4a7c15ull;
        for (std::uint32_t w : words)
            h = (h ^ w) * 0xff51afd7ed558ccdull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
    // The words of an id that intern() gave in this process.
    static const Words &words(std::uint32_t id)
    {
        static constexpr Words zero{};
        if (id == 0)
            return zero;
        return pool_detail::s_recordChunks[id >> pool_detail::RECORD_INDEX_BITS].load(
            std::memory_order_acquire)[id & (pool_detail::RECORD_CHUNK_SIZE - 1)];
    }
};

inline std::string operator+(const std::string &a, PoolString b)
{
    std::string r(a);
    r.append(b.view());
    return r;
}
inline std::string operator+(PoolString a, const std::string &b)
{
    std::string r(a.view());
    r.append(b);
    return r;
}
inline std::string operator+(const char *a, PoolString b)
{
    std::string r(a);
    r.append(b.view());
    return r;
}
inline std::string operator+(PoolString a, const char *b)
{
    std::string r(a.view());
    r.append(b);
    return r;
}

// Orders names byte by byte as unsigned values; a proper prefix sorts first.
struct NameLess {
    bool operator()(PoolString a, PoolString b) const { return PoolString::compare(a, b) < 0; }
};

template <>
struct std::hash<PoolString> {
    std::size_t operator()(PoolString s) const noexcept { return std::hash<std::uint32_t>()(s.id()); }
};
