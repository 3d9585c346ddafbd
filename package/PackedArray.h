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
// Only for values that may be copied byte by byte; at most 2^32 - 1 of them.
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
        : m_pData(other.m_pData), m_iSize(other.m_iSize), m_iCapacity(other.m_iCapacity)
    {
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
        if (this != &other) {
            std::free(m_pData);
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
    ~PackedArray() { std::free(m_pData); }

    // Replaces the content by [first, last), in an allocation of exactly that size.
    void assign(const T *first, const T *last)
    {
        const auto count = static_cast<std::size_t>(last - first);
        if (count != m_iCapacity) {
            T *fresh = nullptr;
            if (count > 0)
                fresh = allocate(count);
            std::free(m_pData);
            m_pData = fresh;
            m_iCapacity = static_cast<std::uint32_t>(count);
        }
        if (count > 0)
            std::memcpy(static_cast<void *>(m_pData), first, count * sizeof(T));
        m_iSize = static_cast<std::uint32_t>(count);
    }

    void reserve(std::size_t count)
    {
        if (count > m_iCapacity)
            resize(count);
    }
    void shrinkToFit()
    {
        if (m_iSize < m_iCapacity)
            resize(m_iSize);
    }
    void clear() { m_iSize = 0; }

    void pushBack(const T &value)
    {
        if (m_iSize == m_iCapacity)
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
        if (m_iSize == m_iCapacity)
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
    size_type capacity() const { return m_iCapacity; }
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
    static T *allocate(std::size_t count)
    {
        if (count > UINT32_MAX)
            throw std::bad_alloc();
        void *memory = std::malloc(count * sizeof(T));
        if (!memory)
            throw std::bad_alloc();
        return static_cast<T *>(memory);
    }
    void resize(std::size_t count)
    {
        if (count > UINT32_MAX)
            throw std::bad_alloc();
        if (count == 0) {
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
    void grow() { resize(m_iCapacity == 0 ? 1 : std::size_t{m_iCapacity} * 2); }

    T *m_pData = nullptr;
    std::uint32_t m_iSize = 0;
    std::uint32_t m_iCapacity = 0;
};
