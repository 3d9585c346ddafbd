#pragma once

#include "package/Checksum.h"
#include "package/Dependency.h"
#include "package/EVR.h"
#include "package/PoolString.h"

#include <cstddef>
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
    std::vector<PoolString> m_vFiles;  // repository packages: the paths the primary list names
    PoolText m_sLocation;              // repository packages: file location relative to the repository base
    PoolString m_sBaseURL;             // repository packages: the location's own base (xml:base); empty when none
    PoolString m_sPackageDir;          // repository packages: the package cache directory, ending in "/"
    Checksum m_checksum;               // repository packages: type and expected digest of the file

    // "name-epoch:version-release"; a package without version prints as "name-".
    std::string label() const;
    // Repository packages: the file's path in the package cache, the package cache directory and
    // the last component of the location (every package of a list shares the directory's text).
    std::string localPath() const;
};

namespace package_detail {

// Iterator over a map's values, so that collections hand out Package references.
template <class MapIterator, class Value>
class ValueIterator {
public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = Package;
    using difference_type = std::ptrdiff_t;
    using pointer = Value *;
    using reference = Value &;

    ValueIterator() = default;
    explicit ValueIterator(MapIterator it) : m_it(it) {}
    template <class OtherIt, class OtherValue>
    requires std::is_convertible_v<const OtherIt &, MapIterator>
    ValueIterator(const ValueIterator<OtherIt, OtherValue> &other) : m_it(other.base())
    {}

    reference operator*() const { return m_it->second; }
    pointer operator->() const { return &m_it->second; }
    ValueIterator &operator++()
    {
        ++m_it;
        return *this;
    }
    ValueIterator operator++(int)
    {
        ValueIterator old = *this;
        ++m_it;
        return old;
    }
    ValueIterator &operator--()
    {
        --m_it;
        return *this;
    }
    ValueIterator operator--(int)
    {
        ValueIterator old = *this;
        --m_it;
        return old;
    }
    template <class OtherIt, class OtherValue>
    bool operator==(const ValueIterator<OtherIt, OtherValue> &other) const
    {
        return m_it == other.base();
    }

    const MapIterator &base() const { return m_it; }

private:
    MapIterator m_it{};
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
// references to them stay valid until they are erased.
class PackageList {
    using Map = std::multimap<PoolString, Package, NameLess>;

public:
    using iterator = package_detail::ValueIterator<Map::iterator, Package>;
    using const_iterator = package_detail::ValueIterator<Map::const_iterator, const Package>;
    using Range = package_detail::Range<iterator>;
    using ConstRange = package_detail::Range<const_iterator>;

    // Adds the package behind those of the same name.
    Package &insert(const Package &pkg)
    {
        return m_mPackages.emplace_hint(m_mPackages.upper_bound(pkg.m_sName), pkg.m_sName, pkg)->second;
    }
    Package &insert(Package &&pkg)
    {
        PoolString name = pkg.m_sName;
        return m_mPackages.emplace_hint(m_mPackages.upper_bound(name), name, std::move(pkg))->second;
    }

    // The packages of this name, in insertion order.
    Range equalRange(PoolString name)
    {
        auto r = m_mPackages.equal_range(name);
        return {iterator(r.first), iterator(r.second)};
    }
    ConstRange equalRange(PoolString name) const
    {
        auto r = m_mPackages.equal_range(name);
        return {const_iterator(r.first), const_iterator(r.second)};
    }
    std::size_t count(PoolString name) const { return m_mPackages.count(name); }
    bool contains(PoolString name) const { return m_mPackages.find(name) != m_mPackages.end(); }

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

// Packages ordered by name, at most one per name: the packages an update pass installs.
class UpdateSet {
    using Map = std::map<PoolString, Package, NameLess>;

public:
    using iterator = package_detail::ValueIterator<Map::iterator, Package>;
    using const_iterator = package_detail::ValueIterator<Map::const_iterator, const Package>;

    // Adds a copy of the package. When a package of that name is already present nothing
    // changes: the result is false and points at the package present.
    std::pair<iterator, bool> insert(const Package &pkg)
    {
        auto r = m_mPackages.try_emplace(pkg.m_sName, pkg);
        return {iterator(r.first), r.second};
    }

    // The package of this name, or end().
    iterator find(PoolString name) { return iterator(m_mPackages.find(name)); }
    const_iterator find(PoolString name) const { return const_iterator(m_mPackages.find(name)); }
    bool contains(PoolString name) const { return m_mPackages.find(name) != m_mPackages.end(); }
    // Removes the package of this name; false when there was none.
    bool erase(PoolString name) { return m_mPackages.erase(name) != 0; }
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
