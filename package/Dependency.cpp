/*
 * Holds dependency entries (a name, comparison flags and an epoch/version/release), tests whether
 * two of them overlap, and keeps sets of them sorted. Inside a set an entry is only two numbers:
 * the pool id of its name and the id of a pooled record with epoch, version, release and flags.
 * Values are packed on the way in and unpacked for comparison or for the caller. Lookups are
 * binary searches, so both ways of filling a set shown here, insert and assignFrom, leave it in
 * the order of Dependency::compare, without duplicates.
 */
#include "package/Dependency.h"

#include <algorithm>

const char *Dependency::senseText(std::int32_t flags)
{
    // The whole value is matched, so 0 or a further bit beside the sense bits gives "?".
    switch (flags) {
    case SENSE_EQUAL:
        return "=";
    case SENSE_LESS:
        return "<";
    case SENSE_GREATER:
        return ">";
    case SENSE_LESS | SENSE_EQUAL:
        return "<=";
    case SENSE_GREATER | SENSE_EQUAL:
        return ">=";
    default:
        return "?";
    }
}

std::string Dependency::toString() const
{
    return format(m_sName.view(), m_iFlags, m_evr.m_iEpoch, m_evr.m_sVersion.view(), m_evr.m_sRelease.view());
}

std::string Dependency::format(std::string_view name, std::int32_t flags, std::int32_t epoch, std::string_view version,
                               std::string_view release)
{
    std::string text(name);
    // Without a version the flags and epoch are left out too. Otherwise the epoch is written even
    // when 0, as in "foo >= 0:1.2-3".
    if (version.empty())
        return text;
    text += ' ';
    text += senseText(flags);
    text += ' ';
    text += std::to_string(epoch);
    text += ':';
    text += version;
    if (!release.empty()) {
        text += '-';
        text += release;
    }
    return text;
}

bool Dependency::overlaps(const Dependency &other) const
{
    if (m_sName != other.m_sName)
        return false;
    if (m_iFlags == 0 || other.m_iFlags == 0)
        return true;
    if (m_evr.m_sVersion.empty() || other.m_evr.m_sVersion.empty())
        return true;

    // Where this entry's anchor lies against the other's. A missing release on either side
    // matches any release, so releases count only when both entries carry one.
    int place;
    if (m_evr.m_iEpoch != other.m_evr.m_iEpoch) {
        place = m_evr.m_iEpoch < other.m_evr.m_iEpoch ? -1 : 1;
    } else {
        place = compareVersionText(m_evr.m_sVersion, other.m_evr.m_sVersion);
        if (place == 0 && !m_evr.m_sRelease.empty() && !other.m_evr.m_sRelease.empty())
            place = compareVersionText(m_evr.m_sRelease, other.m_evr.m_sRelease);
    }

    // With different anchors, one range must reach towards the other: ">= 1" and "< 2" give place
    // -1 and overlap, "<= 1" and ">= 2" do not.
    if (place < 0)
        return (m_iFlags & SENSE_GREATER) || (other.m_iFlags & SENSE_LESS);
    if (place > 0)
        return (m_iFlags & SENSE_LESS) || (other.m_iFlags & SENSE_GREATER);
    // At the same anchor a shared direction or equality is needed: "<= 2" and ">= 2" share the
    // equal bit, "< 2" and ">= 2" share nothing.
    return (m_iFlags & other.m_iFlags & (SENSE_LESS | SENSE_EQUAL | SENSE_GREATER)) != 0;
}

int Dependency::compare(const Dependency &a, const Dependency &b)
{
    int result = PoolString::compare(a.m_sName, b.m_sName);
    if (result != 0)
        return result;
    result = EVR::compare(a.m_evr, b.m_evr);
    if (result != 0)
        return result;
    // Flags break the tie by number, so "foo < 2" and "foo >= 2" are separate entries in a set.
    return a.m_iFlags < b.m_iFlags ? -1 : (a.m_iFlags > b.m_iFlags ? 1 : 0);
}

namespace {

// unpack() reads the words by position, so both must keep this order. The casts are undone there:
// epoch -1 is stored as 4294967295 and comes back as -1.
PoolRecord::Words wordsOf(const EVR &evr, std::int32_t flags)
{
    return {static_cast<std::uint32_t>(evr.m_iEpoch), evr.m_sVersion.id(), evr.m_sRelease.id(),
            static_cast<std::uint32_t>(flags)};
}

// Dependency order between a stored entry and a value.
int compareTo(const PackedDependency &stored, const Dependency &dep)
{
    // Ids show only whether names are the same, so the order comes from the text. Returning here
    // relies on different ids meaning different names.
    if (stored.m_iName != dep.m_sName.id())
        return PoolString::compare(stored.name(), dep.m_sName);
    return Dependency::compare(stored.unpack(), dep);
}

}  // namespace

PackedDependency PackedDependency::pack(const Dependency &dep)
{
    return {dep.m_sName.id(), PoolRecord::intern(wordsOf(dep.m_evr, dep.m_iFlags))};
}

Dependency PackedDependency::unpack() const
{
    const PoolRecord::Words &words = PoolRecord::words(m_iRange);
    return Dependency(
        PoolString::fromId(m_iName),
        EVR(static_cast<std::int32_t>(words[0]), PoolString::fromId(words[1]), PoolString::fromId(words[2])),
        static_cast<std::int32_t>(words[3]));
}

bool DependencySet::insert(const Dependency &dep)
{
    // Entries from one source usually arrive in order: try the end first.
    if (m_vEntries.empty() || compareTo(m_vEntries.back(), dep) < 0) {
        m_vEntries.pushBack(PackedDependency::pack(dep));
        return true;
    }
    const PackedDependency *it = lowerBound(dep).base();
    if (it != m_vEntries.end() && compareTo(*it, dep) == 0)
        return false;
    m_vEntries.insert(it, PackedDependency::pack(dep));
    return true;
}

// Sorts and deduplicates the caller's vector in place, then replaces the former content of the
// set.
void DependencySet::assignFrom(std::vector<Dependency> &entries)
{
    std::stable_sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    Packed packed;
    packed.reserve(entries.size());
    // Neighbours mostly share their range (a package's provides bear its own version): the
    // range of the entry before is reused without a look-up in the pool.
    PoolRecord::Words last{};
    // An entry whose four words are all zero gets range 0 without a call to intern, which relies
    // on that id standing for such a record.
    std::uint32_t lastRange = 0;
    for (const Dependency &dep : entries) {
        const PoolRecord::Words words = wordsOf(dep.m_evr, dep.m_iFlags);
        if (words != last) {
            last = words;
            lastRange = PoolRecord::intern(words);
        }
        packed.pushBack({dep.m_sName.id(), lastRange});
    }
    m_vEntries = std::move(packed);
}

bool DependencySet::erase(const Dependency &dep)
{
    auto it = find(dep);
    if (it == end())
        return false;
    m_vEntries.erase(it.base());
    return true;
}

DependencySet::const_iterator DependencySet::find(const Dependency &dep) const
{
    auto it = lowerBound(dep);
    if (it != end() && compareTo(it.packed(), dep) == 0)
        return it;
    return end();
}

DependencySet::const_iterator DependencySet::lowerBound(const Dependency &dep) const
{
    return const_iterator(
        std::lower_bound(m_vEntries.begin(), m_vEntries.end(), dep,
                         [](const PackedDependency &p, const Dependency &d) { return compareTo(p, d) < 0; }));
}

// An absent name gives an empty range at the place where it would be inserted.
std::pair<DependencySet::const_iterator, DependencySet::const_iterator> DependencySet::equalRange(PoolString name) const
{
    auto first =
        std::lower_bound(m_vEntries.begin(), m_vEntries.end(), name, [](const PackedDependency &p, PoolString n) {
            return p.m_iName != n.id() && PoolString::compare(p.name(), n) < 0;
        });
    auto last = first;
    while (last != m_vEntries.end() && last->m_iName == name.id())
        ++last;
    return {const_iterator(first), const_iterator(last)};
}

std::vector<Dependency> DependencySet::entries() const
{
    std::vector<Dependency> all;
    all.reserve(m_vEntries.size());
    for (const PackedDependency &p : m_vEntries)
        all.push_back(p.unpack());
    return all;
}

bool DependencySet::operator==(const DependencySet &other) const
{
    if (m_vEntries.size() != other.m_vEntries.size())
        return false;
    for (std::size_t i = 0; i < m_vEntries.size(); ++i) {
        // Different ids do not settle it: the unpacked values may still compare equal.
        if (m_vEntries[i] != other.m_vEntries[i] && m_vEntries[i].unpack() != other.m_vEntries[i].unpack())
            return false;
    }
    return true;
}
