#pragma once

#include "package/EVR.h"
#include "package/PoolString.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// rpm's own sense bits; only these three are ever stored in a Dependency.
inline constexpr std::int32_t SENSE_LESS = 2;
inline constexpr std::int32_t SENSE_GREATER = 4;
inline constexpr std::int32_t SENSE_EQUAL = 8;
inline constexpr std::int32_t SENSE_MASK = SENSE_LESS | SENSE_GREATER | SENSE_EQUAL;

// One provides, requires or obsoletes entry with its version range (20 bytes).
// A name that begins with "/" is a file dependency. Flags 0 means unversioned.
struct Dependency {
    PoolString m_sName;
    EVR m_evr;
    std::int32_t m_iFlags = 0;

    Dependency() = default;
    explicit Dependency(PoolString name) : m_sName(name) {}
    Dependency(PoolString name, const EVR &evr, std::int32_t flags) : m_sName(name), m_evr(evr), m_iFlags(flags) {}

    // "=", "<", ">", "<=", ">=" for 8, 2, 4, 10, 12; "?" for every other value.
    static const char *senseText(std::int32_t flags);
    const char *senseText() const { return senseText(m_iFlags); }

    // The name alone when unversioned, else "name sense epoch:version[-release]".
    std::string toString() const;

    // True when some version can satisfy both entries (the same name is part of the test).
    // Symmetric: a.overlaps(b) == b.overlaps(a).
    bool overlaps(const Dependency &other) const;

    bool isFileDependency() const { return m_sName.startsWith('/'); }

    // Dependency order: name (bytes as unsigned values), then EVR::compare, then flags as
    // signed integers.
    static int compare(const Dependency &a, const Dependency &b);
    friend bool operator<(const Dependency &a, const Dependency &b) { return compare(a, b) < 0; }
    // Equal in dependency order (what DependencySet treats as a duplicate).
    friend bool operator==(const Dependency &a, const Dependency &b) { return compare(a, b) == 0; }
};

// An ordered set of Dependency without duplicates, in dependency order. Held as one sorted
// vector: a package's few dozen entries take 20 bytes each and no node allocations.
// Adding an entry equal (in dependency order) to one present changes nothing.
class DependencySet {
public:
    using value_type = Dependency;
    using const_iterator = std::vector<Dependency>::const_iterator;
    using iterator = const_iterator;  // entries are immutable in place: they define the order
    using size_type = std::size_t;

    DependencySet() = default;
    DependencySet(std::initializer_list<Dependency> entries) { assign(std::vector<Dependency>(entries)); }

    // Adds one entry in its place; false when an equal entry was already there.
    bool insert(const Dependency &dep);
    // Replaces the content by these entries, sorted, duplicates dropped, capacity trimmed.
    // The cheap way to fill a set with many entries at once.
    void assign(std::vector<Dependency> entries);
    // Removes the entry equal to dep; false when there was none.
    bool erase(const Dependency &dep);
    const_iterator erase(const_iterator pos) { return m_vEntries.erase(pos); }
    // Removes every entry for which pred(entry) is true; returns how many went.
    template <class Pred>
    size_type eraseIf(Pred pred)
    {
        return std::erase_if(m_vEntries, pred);
    }
    void clear() { m_vEntries.clear(); }
    void shrinkToFit() { m_vEntries.shrink_to_fit(); }

    bool contains(const Dependency &dep) const { return find(dep) != end(); }
    const_iterator find(const Dependency &dep) const;
    // First entry not less than dep in dependency order.
    const_iterator lowerBound(const Dependency &dep) const;
    // The entries that bear this name, in dependency order.
    std::pair<const_iterator, const_iterator> equalRange(PoolString name) const;

    const_iterator begin() const { return m_vEntries.begin(); }
    const_iterator end() const { return m_vEntries.end(); }
    size_type size() const { return m_vEntries.size(); }
    bool empty() const { return m_vEntries.empty(); }
    const Dependency &operator[](size_type index) const { return m_vEntries[index]; }
    const std::vector<Dependency> &entries() const { return m_vEntries; }

    bool operator==(const DependencySet &other) const = default;

private:
    std::vector<Dependency> m_vEntries;
};
