/*
 * Renders dependency entries as text, tests whether one version can satisfy two of them, and keeps
 * them in a sorted vector without duplicates. Dependency::compare is the one order behind the set:
 * insertion, bulk filling and lookup use it directly or through operator< and operator==, and the
 * binary searches work only while the vector stays sorted by it.
 */
#include "package/Dependency.h"

#include <algorithm>

const char *Dependency::senseText(std::int32_t flags)
{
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
    // The version decides, not the flags: an entry with flags but no version prints as its bare
    // name.
    if (m_evr.m_sVersion.empty())
        return m_sName.str();
    std::string text(m_sName.view());
    text += ' ';
    text += senseText();
    text += ' ';
    text += m_evr.toString();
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

    // The older anchor must reach up or the newer one down: ">= 1" and "= 2" overlap, "< 1" and "=
    // 2" do not.
    if (place < 0)
        return (m_iFlags & SENSE_GREATER) || (other.m_iFlags & SENSE_LESS);
    if (place > 0)
        return (m_iFlags & SENSE_LESS) || (other.m_iFlags & SENSE_GREATER);
    // At equal anchors a shared sense bit is needed: "<= 2" and ">= 2" share SENSE_EQUAL (10 & 12
    // = 8), "< 2" and ">= 2" share nothing (2 & 12 = 0).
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
    return a.m_iFlags < b.m_iFlags ? -1 : (a.m_iFlags > b.m_iFlags ? 1 : 0);
}

bool DependencySet::insert(const Dependency &dep)
{
    // Entries from one source usually arrive in order: try the end first.
    if (m_vEntries.empty() || Dependency::compare(m_vEntries.back(), dep) < 0) {
        m_vEntries.push_back(dep);
        return true;
    }
    auto it = std::lower_bound(m_vEntries.begin(), m_vEntries.end(), dep);
    if (it != m_vEntries.end() && Dependency::compare(*it, dep) == 0)
        return false;
    m_vEntries.insert(it, dep);
    return true;
}

void DependencySet::assign(std::vector<Dependency> entries)
{
    // std::unique drops only neighbours, so sorting comes first; the stable sort keeps the
    // earliest of entries that compare equal, such as versions 1.0 and 1.00.
    std::stable_sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    entries.shrink_to_fit();
    m_vEntries = std::move(entries);
}

bool DependencySet::erase(const Dependency &dep)
{
    auto it = find(dep);
    if (it == end())
        return false;
    m_vEntries.erase(it);
    return true;
}

DependencySet::const_iterator DependencySet::find(const Dependency &dep) const
{
    auto it = lowerBound(dep);
    if (it != end() && Dependency::compare(*it, dep) == 0)
        return it;
    return end();
}

DependencySet::const_iterator DependencySet::lowerBound(const Dependency &dep) const
{
    return std::lower_bound(m_vEntries.begin(), m_vEntries.end(), dep);
}

std::pair<DependencySet::const_iterator, DependencySet::const_iterator> DependencySet::equalRange(PoolString name) const
{
    // The name is the first key of the order, so a search by name alone is valid and its entries
    // lie together; an unknown name gives an empty range.
    auto first = std::lower_bound(m_vEntries.begin(), m_vEntries.end(), name, [](const Dependency &d, PoolString n) {
        return PoolString::compare(d.m_sName, n) < 0;
    });
    auto last = first;
    while (last != m_vEntries.end() && last->m_sName == name)
        ++last;
    return {first, last};
}
