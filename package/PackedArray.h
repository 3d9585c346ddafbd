#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

// A growable array of plain values in 16 bytes (a pointer and two 32-bit counts) instead of a
// vector's 24: a package holds four of them, and a list holds tens of thousands of packages.
// Only for values that may be copied byte by byte; at most 2^31 - 1 of them.
//
// The values may also lie in storage that another object owns (placeInto): a package list keeps
// the arrays of its records back to back in blocks of its own, which saves the allocation header
// and the slack of four small allocations per package. Such an array does not free its storage;
// it moves its values into an allocation of its own before it grows, and a move copies them out,
// so that no array outlives the storage it points into.
template <class T>
class PackedArray {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = T *;
    using const_iterator = const T *;

    PackedArray() = default;
    PackedArray(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
    PackedArray(const PackedArray &other) { assign(other.begin(), other.end()); }
    PackedArray(PackedArray &&other) noexcept
    {
        if (other.placed()) {
            assign(other.begin(), other.end());
            return;
        }
        m_pData = other.m_pData;
        m_iSize = other.m_iSize;
        m_iCapacity = other.m_iCapacity;
        other.m_pData = nullptr;
        other.m_iSize = other.m_iCapacity = 0;
    }
    PackedArray &operator=(const PackedArray &other)
    {
        if (this != &other)
            assign(other.begin(), other.end());
        return *this;
    }
    PackedArray &operator=(PackedArray &&other) noexcept
    {
        if (this == &other)
            return *this;
        if (other.placed()) {
            assign(other.begin(), other.end());
        } else {
            release();
            m_pData = other.m_pData;
            m_iSize = other.m_iSize;
            m_iCapacity = other.m_iCapacity;
            other.m_pData = nullptr;
            other.m_iSize = other.m_iCapacity = 0;
        }
        return *this;
    }
    PackedArray &operator=(std::initializer_list<T> values)
    {
        assign(values.begin(), values.end());
        return *this;
    }
    ~PackedArray() { release(); }

    // Replaces the content by [first, last), in an allocation of exactly that size.
    void assign(const T *first, const T *last)
    {
        const auto count = static_cast<std::size_t>(last - first);
        if (count != capacity() || placed()) {
            T *fresh = nullptr;
            if (count > 0)
                fresh = allocate(count);
            release();
            m_pData = fresh;
            m_iCapacity = static_cast<std::uint32_t>(count);
        }
        if (count > 0)
            std::memcpy(static_cast<void *>(m_pData), first, count * sizeof(T));
        m_iSize = static_cast<std::uint32_t>(count);
    }

    void reserve(std::size_t count)
    {
        if (count > capacity())
            resize(count);
    }
    void shrinkToFit()
    {
        if (m_iSize < capacity() && !placed())
            resize(m_iSize);
    }

    // Bytes that placeInto needs for the values.
    std::size_t storageBytes() const { return std::size_t{m_iSize} * sizeof(T); }
    // Moves the values into storage (storageBytes() bytes, aligned for T) that the caller owns
    // and keeps alive as long as this array points into it; an empty array holds no storage.
    void placeInto(void *storage)
    {
        if (m_iSize == 0) {
            release();
            m_pData = nullptr;
            m_iCapacity = 0;
            return;
        }
        std::memcpy(storage, static_cast<const void *>(m_pData), storageBytes());
        release();
        m_pData = static_cast<T *>(storage);
        m_iCapacity = m_iSize | PLACED;
    }
    // The values lie in storage that another object owns.
    bool placed() const { return (m_iCapacity & PLACED) != 0; }
    void clear() { m_iSize = 0; }

    void pushBack(const T &value)
    {
        if (m_iSize == capacity())
            grow();
        m_pData[m_iSize++] = value;
    }
    template <class... Args>
    T &emplaceBack(Args &&...args)
    {
        T value(std::forward<Args>(args)...);
        pushBack(value);
        return m_pData[m_iSize - 1];
    }
    iterator insert(const_iterator pos, const T &value)
    {
        const auto at = static_cast<std::size_t>(pos - m_pData);
        const T copy = value;  // value may lie in the array itself
        if (m_iSize == capacity())
            grow();
        std::memmove(static_cast<void *>(m_pData + at + 1), m_pData + at, (m_iSize - at) * sizeof(T));
        m_pData[at] = copy;
        ++m_iSize;
        return m_pData + at;
    }
    iterator erase(const_iterator pos)
    {
        const auto at = static_cast<std::size_t>(pos - m_pData);
        std::memmove(static_cast<void *>(m_pData + at), m_pData + at + 1, (m_iSize - at - 1) * sizeof(T));
        --m_iSize;
        return m_pData + at;
    }
    // Removes every value for which pred(value) is true, keeping the order of the others;
    // returns how many went.
    template <class Pred>
    size_type eraseIf(Pred pred)
    {
        T *kept = std::remove_if(m_pData, m_pData + m_iSize, pred);
        const auto removed = static_cast<size_type>(m_pData + m_iSize - kept);
        m_iSize -= static_cast<std::uint32_t>(removed);
        return removed;
    }

    iterator begin() { return m_pData; }
    iterator end() { return m_pData + m_iSize; }
    const_iterator begin() const { return m_pData; }
    const_iterator end() const { return m_pData + m_iSize; }
    T *data() { return m_pData; }
    const T *data() const { return m_pData; }
    size_type size() const { return m_iSize; }
    size_type capacity() const { return m_iCapacity & ~PLACED; }
    bool empty() const { return m_iSize == 0; }
    T &operator[](size_type index) { return m_pData[index]; }
    const T &operator[](size_type index) const { return m_pData[index]; }
    T &back() { return m_pData[m_iSize - 1]; }
    const T &back() const { return m_pData[m_iSize - 1]; }

    friend bool operator==(const PackedArray &a, const PackedArray &b)
    {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    static constexpr std::uint32_t PLACED = 0x80000000u;  // capacity bit: storage owned elsewhere

    static T *allocate(std::size_t count)
    {
        if (count >= PLACED)
            throw std::bad_alloc();
        void *memory = std::malloc(count * sizeof(T));
        if (!memory)
            throw std::bad_alloc();
        return static_cast<T *>(memory);
    }
    void release()
    {
        if (!placed())
            std::free(m_pData);
    }
    // count is at least the size.
    void resize(std::size_t count)
    {
        if (count >= PLACED)
            throw std::bad_alloc();
        if (placed()) {
            T *fresh = count > 0 ? allocate(count) : nullptr;
            if (m_iSize > 0)
                std::memcpy(static_cast<void *>(fresh), m_pData, storageBytes());
            m_pData = fresh;
        } else if (count == 0) {
            std::free(m_pData);
            m_pData = nullptr;
        } else {
            void *memory = std::realloc(m_pData, count * sizeof(T));
            if (!memory)
                throw std::bad_alloc();
            m_pData = static_cast<T *>(memory);
        }
        m_iCapacity = static_cast<std::uint32_t>(count);
    }
    void grow() { resize(capacity() == 0 ? 1 : capacity() * 2); }

    T *m_pData = nullptr;
    std::uint32_t m_iSize = 0;
    std::uint32_t m_iCapacity = 0;
};
