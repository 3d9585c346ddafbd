#pragma once

#include "package/Checksum.h"
#include "package/Dependency.h"
#include "package/EVR.h"
#include "package/PackedArray.h"
#include "package/PoolString.h"
#include "package/StepIterator.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// An installed package or a package offered by the repository.
struct Package {
    PoolString m_sName;   // the key of every package collection
    PoolString m_sGroup;  // rpm group; empty for installed packages
    PoolString m_sArch;   // rpm architecture ("noarch", "x86_64", ...); empty where the source names none
    EVR m_evr;
    DependencySet m_requires;
    DependencySet m_provides;          // only the entries the source lists
    DependencySet m_obsoletes;         // empty for installed packages
    DependencySet m_conflicts;         // what may not be installed beside the package
    PackedArray<PoolString> m_vFiles;  // repository packages: the paths the primary list names
    PoolText m_sStoredLocation;        // repository packages: see location()
    PoolString m_sBaseURL;             // repository packages: the location's own base (xml:base); empty when none
    PoolString m_sPackageDir;          // repository packages: the package cache directory, ending in "/"
    Checksum m_checksum;               // repository packages: type and expected digest of the file
    // m_sStoredLocation holds only the location's directory (up to its last "/"), interned, and
    // the file is named as rpm names it: name-version-release.arch.rpm. Most lists name every
    // file so, in a few directories that thousands of packages share.
    bool m_bLocationNamed = false;
    std::uint64_t m_iPackageSize = 0;  // repository packages: the announced file size; 0 when none

    // "name-epoch:version-release"; a package without version prints as "name-".
    std::string label() const;
    // Repository packages: the file location relative to the repository base, as the list
    // gives it. setLocation comes after the name, version, release and architecture.
    std::string location() const;
    void setLocation(std::string_view location);
    // Repository packages: the file's path in the package cache, the package cache directory and
    // the last component of the location (every package of a list shares the directory's text).
    std::string localPath() const;
};

// True for a package built for no architecture: noarch, or none at all (imported keys,
// packages made by hand).
bool isArchIndependent(const Package &pkg);
// A package may replace an installed one of its name only in the same architecture, or where
// one of the two is architecture-independent: a device's x86_64 program must not turn into
// its i686 build because that one has the higher version.
bool mayReplaceBuild(const Package &candidate, const Package &installed);

// Storage for the arrays of a list's records (dependency sets and file lists), handed out from
// blocks and given back all at once: each package's arrays lie back to back in one piece of a
// block instead of four allocations with their own headers and slack.
class ArrayStorage {
public:
    ArrayStorage() = default;
    ArrayStorage(const ArrayStorage &) = delete;
    ArrayStorage &operator=(const ArrayStorage &) = delete;
    ArrayStorage(ArrayStorage &&other) noexcept;
    ArrayStorage &operator=(ArrayStorage &&other) noexcept;
    ~ArrayStorage() { clear(); }

    // Moves the package's arrays into this storage; they stay there until clear.
    void place(Package &pkg);
    void clear();

private:
    struct Block;
    void *allocate(std::size_t bytes);

    Block *m_pBlocks = nullptr;  // the newest first
    std::byte *m_pFree = nullptr;
    std::size_t m_iLeft = 0;
};

namespace package_detail {

// The record an element of a collection names: a map's mapped pointer, or the pointer itself.
template <class Key, class Record>
Record *recordOf(const std::pair<const Key, Record *> &element)
{
    return element.second;
}
template <class Record>
Record *recordOf(Record *element)
{
    return element;
}

// Iterator over a collection of pointers to packages (an index, or a map's values), handing
// out the records they point at; random access where the collection has it.
template <class Base, class Value>
class RecordIterator : public StepIterator<RecordIterator<Base, Value>, Base> {
    using Step = StepIterator<RecordIterator<Base, Value>, Base>;

public:
    using iterator_category = typename std::iterator_traits<Base>::iterator_category;
    using value_type = Package;
    using pointer = Value *;
    using reference = Value &;

    RecordIterator() = default;
    explicit RecordIterator(Base it) : Step(it) {}
    template <class OtherBase, class OtherValue>
    requires std::is_convertible_v<const OtherBase &, Base> && std::is_convertible_v<OtherValue *, Value *>
    RecordIterator(const RecordIterator<OtherBase, OtherValue> &other) : Step(other.base())
    {}

    reference operator*() const { return *recordOf(*this->m_it); }
    pointer operator->() const { return recordOf(*this->m_it); }
    reference operator[](std::ptrdiff_t n) const requires std::random_access_iterator<Base>
    {
        return *recordOf(this->m_it[n]);
    }
};

template <class Iterator>
struct Range {
    Iterator first;
    Iterator second;
    Iterator begin() const { return first; }
    Iterator end() const { return second; }
    bool empty() const { return first == second; }
    std::size_t size() const { return static_cast<std::size_t>(std::distance(first, second)); }
};

}  // namespace package_detail

// Packages ordered by name, several per name allowed; among equal names they keep the
// order in which they were added. Records never move once added, so pointers and
// references to them stay valid until the list is cleared.
//
// The records lie back to back in a deque, in the order of adding; the name order is an index
// of pointers, sorted when the list is first read after an insert. A list of sixty thousand
// packages thus costs no tree node per package, and reading it in any order costs one sort.
// Reading a list while another thread adds to it, or reading one list from two threads before
// the first read after the last insert, is not safe.
class PackageList {
    using Index = std::vector<Package *>;

public:
    using iterator = package_detail::RecordIterator<Index::const_iterator, Package>;
    using const_iterator = package_detail::RecordIterator<Index::const_iterator, const Package>;
    using Range = package_detail::Range<iterator>;
    using ConstRange = package_detail::Range<const_iterator>;

    PackageList() = default;
    // A copy would index the other list's records; a move keeps the records where they are.
    PackageList(const PackageList &) = delete;
    PackageList &operator=(const PackageList &) = delete;
    PackageList(PackageList &&) = default;
    PackageList &operator=(PackageList &&) = default;

    // Adds the package behind those of the same name. Its arrays move into the list's own
    // storage: a record copied or moved out of the list takes them along in allocations of its own.
    Package &insert(const Package &pkg) { return added(m_dPackages.emplace_back(pkg)); }
    Package &insert(Package &&pkg) { return added(m_dPackages.emplace_back(std::move(pkg))); }

    // The packages of this name, in insertion order.
    Range equalRange(PoolString name)
    {
        auto r = rangeOf(name);
        return {iterator(r.first), iterator(r.second)};
    }
    ConstRange equalRange(PoolString name) const
    {
        auto r = rangeOf(name);
        return {const_iterator(r.first), const_iterator(r.second)};
    }
    std::size_t count(PoolString name) const
    {
        auto r = rangeOf(name);
        return static_cast<std::size_t>(r.second - r.first);
    }
    bool contains(PoolString name) const { return count(name) != 0; }
    // Every record added since the list was last cleared, in the order of adding, also those
    // taken out since.
    const std::deque<Package> &records() const { return m_dPackages; }
    // Room in the name order for this many packages in all.
    void reserve(std::size_t count) { m_vIndex.reserve(count); }

    // Takes the package out of the list; its record is given back only when the list is cleared.
    iterator erase(const_iterator pos) { return iterator(m_vIndex.erase(pos.base())); }
    void clear()
    {
        m_vIndex.clear();
        m_dPackages.clear();
        m_storage.clear();
        m_bSorted = true;
    }

    iterator begin() { return iterator(index().begin()); }
    iterator end() { return iterator(index().end()); }
    const_iterator begin() const { return const_iterator(index().begin()); }
    const_iterator end() const { return const_iterator(index().end()); }
    std::size_t size() const { return m_vIndex.size(); }
    bool empty() const { return m_vIndex.empty(); }

private:
    Package &added(Package &pkg)
    {
        m_storage.place(pkg);
        if (m_bSorted && !m_vIndex.empty() && NameLess()(pkg.m_sName, m_vIndex.back()->m_sName))
            m_bSorted = false;
        m_vIndex.push_back(&pkg);
        return pkg;
    }
    const Index &index() const
    {
        if (!m_bSorted) {
            std::stable_sort(m_vIndex.begin(), m_vIndex.end(),
                             [](const Package *a, const Package *b) { return NameLess()(a->m_sName, b->m_sName); });
            m_bSorted = true;
        }
        return m_vIndex;
    }
    std::pair<Index::const_iterator, Index::const_iterator> rangeOf(PoolString name) const
    {
        const Index &all = index();
        auto first = std::lower_bound(all.begin(), all.end(), name, [](const Package *p, PoolString n) {
            return PoolString::compare(p->m_sName, n) < 0;
        });
        auto last = first;
        while (last != all.end() && (*last)->m_sName == name)
            ++last;
        return {first, last};
    }

    // Declared before the records, so that it is freed after them.
    ArrayStorage m_storage;
    std::deque<Package> m_dPackages;
    mutable Index m_vIndex;
    mutable bool m_bSorted = true;
};

// Packages ordered by name, then architecture, at most one per name and architecture: the
// packages an update pass installs. A name installed in two architectures (a multilib library)
// is updated in both, as two packages. The set names records that live elsewhere (the
// repository's package list), which must stay where they are for as long as the set is used;
// it hands them out read-only.
class UpdateSet {
    struct Key {
        PoolString name;
        PoolString arch;
    };
    // By name, then architecture; a name alone stands before every key of that name, so that
    // a look-up by name finds the first package of the name.
    struct KeyLess {
        using is_transparent = void;
        bool operator()(const Key &a, const Key &b) const
        {
            const int order = PoolString::compare(a.name, b.name);
            return order != 0 ? order < 0 : PoolString::compare(a.arch, b.arch) < 0;
        }
        bool operator()(const Key &a, PoolString name) const { return PoolString::compare(a.name, name) < 0; }
        bool operator()(PoolString name, const Key &b) const { return PoolString::compare(name, b.name) < 0; }
    };
    using Map = std::map<Key, const Package *, KeyLess>;

public:
    using iterator = package_detail::RecordIterator<Map::iterator, const Package>;
    using const_iterator = package_detail::RecordIterator<Map::const_iterator, const Package>;
    using ConstRange = package_detail::Range<const_iterator>;

    // Adds the package. When a package of that name and architecture is already present
    // nothing changes: the result is false and points at the package present.
    std::pair<iterator, bool> insert(const Package &pkg)
    {
        auto r = m_mPackages.try_emplace(Key{pkg.m_sName, pkg.m_sArch}, &pkg);
        return {iterator(r.first), r.second};
    }
    // A temporary would be gone before the set is read.
    std::pair<iterator, bool> insert(Package &&) = delete;

    // The first package of this name (in architecture order), or end().
    iterator find(PoolString name)
    {
        auto it = m_mPackages.lower_bound(name);
        return iterator(it != m_mPackages.end() && it->first.name == name ? it : m_mPackages.end());
    }
    const_iterator find(PoolString name) const
    {
        auto it = m_mPackages.lower_bound(name);
        return const_iterator(it != m_mPackages.end() && it->first.name == name ? it : m_mPackages.end());
    }
    // The packages of this name, in architecture order.
    ConstRange equalRange(PoolString name) const
    {
        auto r = m_mPackages.equal_range(name);
        return {const_iterator(r.first), const_iterator(r.second)};
    }
    bool contains(PoolString name) const { return m_mPackages.find(name) != m_mPackages.end(); }
    // Removes the packages of this name; false when there was none.
    bool erase(PoolString name)
    {
        auto r = m_mPackages.equal_range(name);
        const bool found = r.first != r.second;
        m_mPackages.erase(r.first, r.second);
        return found;
    }
    iterator erase(const_iterator pos) { return iterator(m_mPackages.erase(pos.base())); }
    void clear() { m_mPackages.clear(); }

    iterator begin() { return iterator(m_mPackages.begin()); }
    iterator end() { return iterator(m_mPackages.end()); }
    const_iterator begin() const { return const_iterator(m_mPackages.begin()); }
    const_iterator end() const { return const_iterator(m_mPackages.end()); }
    std::size_t size() const { return m_mPackages.size(); }
    bool empty() const { return m_mPackages.empty(); }

private:
    Map m_mPackages;
};
