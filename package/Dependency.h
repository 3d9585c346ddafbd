#pragma once

#include "package/EVR.h"
#include "package/PackedArray.h"
#include "package/PoolString.h"
#include "package/StepIterator.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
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
    // The same text from parts that are not in the string pool: for a thread that must not
    // intern while another holds the pool.
    static std::string format(std::string_view name, std::int32_t flags, std::int32_t epoch, std::string_view version,
                              std::string_view release);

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

// A Dependency as a set holds it (8 bytes): the name's pool id and one id for epoch, version,
// release and flags together, interned as a PoolRecord. A list's million entries bear only a few
// thousand different version ranges, most of them a package's own version.
struct PackedDependency {
    std::uint32_t m_iName = 0;
    std::uint32_t m_iRange = 0;  // 0: unversioned, flags 0

    static PackedDependency pack(const Dependency &dep);
    Dependency unpack() const;
    PoolString name() const { return PoolString::fromId(m_iName); }

    bool operator==(const PackedDependency &other) const = default;
};

// An ordered set of Dependency without duplicates, in dependency order. Held as one sorted
// array of packed entries: a package's few dozen entries take 8 bytes each and no node
// allocations. The iterators hand out the entries as Dependency values.
// Adding an entry equal (in dependency order) to one present changes nothing.
class DependencySet {
    using Packed = PackedArray<PackedDependency>;

public:
    class const_iterator : public StepIterator<const_iterator, Packed::const_iterator> {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Dependency;
        using reference = Dependency;
        // What operator-> hands out: the entry, unpacked.
        struct pointer {
            Dependency dep;
            const Dependency *operator->() const { return &dep; }
        };

        const_iterator() = default;
        explicit const_iterator(Packed::const_iterator it) : StepIterator(it) {}

        Dependency operator*() const { return m_it->unpack(); }
        pointer operator->() const { return {m_it->unpack()}; }
        Dependency operator[](difference_type n) const { return m_it[n].unpack(); }
        PoolString name() const { return m_it->name(); }
        const PackedDependency &packed() const { return *m_it; }
        friend auto operator<=>(const const_iterator &a, const const_iterator &b) { return a.m_it <=> b.m_it; }
    };
    using value_type = Dependency;
    using iterator = const_iterator;  // entries are immutable in place: they define the order
    using size_type = std::size_t;

    DependencySet() = default;
    DependencySet(std::initializer_list<Dependency> entries) { assign(std::vector<Dependency>(entries)); }

    // Adds one entry in its place; false when an equal entry was already there.
    bool insert(const Dependency &dep);
    // Replaces the content by these entries, sorted, duplicates dropped, capacity trimmed.
    // The cheap way to fill a set with many entries at once.
    void assign(std::vector<Dependency> entries) { assignFrom(entries); }
    // The same, sorting the caller's buffer in place (a reader that reuses one buffer).
    void assignFrom(std::vector<Dependency> &entries);
    // Removes the entry equal to dep; false when there was none.
    bool erase(const Dependency &dep);
    const_iterator erase(const_iterator pos) { return const_iterator(m_vEntries.erase(pos.base())); }
    // Removes every entry for which pred(entry) is true; returns how many went.
    template <class Pred>
    size_type eraseIf(Pred pred)
    {
        return m_vEntries.eraseIf([&pred](const PackedDependency &p) { return pred(p.unpack()); });
    }
    void clear() { m_vEntries.clear(); }
    void shrinkToFit() { m_vEntries.shrinkToFit(); }
    // The entries' storage, as for PackedArray: its size, and moving the entries into storage
    // that the caller owns.
    std::size_t storageBytes() const { return m_vEntries.storageBytes(); }
    void placeInto(void *storage) { m_vEntries.placeInto(storage); }

    bool contains(const Dependency &dep) const { return find(dep) != end(); }
    const_iterator find(const Dependency &dep) const;
    // First entry not less than dep in dependency order.
    const_iterator lowerBound(const Dependency &dep) const;
    // The entries that bear this name, in dependency order.
    std::pair<const_iterator, const_iterator> equalRange(PoolString name) const;

    const_iterator begin() const { return const_iterator(m_vEntries.begin()); }
    const_iterator end() const { return const_iterator(m_vEntries.end()); }
    size_type size() const { return m_vEntries.size(); }
    bool empty() const { return m_vEntries.empty(); }
    Dependency operator[](size_type index) const { return m_vEntries[index].unpack(); }
    // The entries, unpacked.
    std::vector<Dependency> entries() const;
    // The entries as stored.
    const Packed &packed() const { return m_vEntries; }

    // Equal entries in dependency order, one by one.
    bool operator==(const DependencySet &other) const;

private:
    Packed m_vEntries;
};
