#include "resolver/Resolver.h"

#include "package/RichDependency.h"
#include "support/IdSet.h"
#include "support/Logger.h"
#include "support/Termination.h"

#include <rpm/rpmlib.h>

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using NameIds = std::unordered_set<PoolString>;

NameIds toNameIds(const std::set<std::string> &names)
{
    NameIds ids;
    ids.reserve(names.size());
    for (const std::string &name : names)
        ids.insert(PoolString(name));
    return ids;
}

const PackageList &emptyList()
{
    static const PackageList list;
    return list;
}

// A set of names by pool id, for the provides of every repository package in every pull: one
// probe per test, in a table as large as the outstanding names, never as large as the pool.
class NameMarks {
public:
    void insert(PoolString name) { (void)m_ids.insert(name.id()); }
    bool contains(PoolString name) const { return contains(name.id()); }
    bool contains(std::uint32_t id) const { return m_ids.contains(id); }

private:
    IdSet m_ids;
};

// The end of the run of packages that share the name of *first.
PackageList::const_iterator runEnd(PackageList::const_iterator first, PackageList::const_iterator end)
{
    PackageList::const_iterator it = first;
    while (it != end && it->m_sName == first->m_sName)
        ++it;
    return it;
}

// Whether a candidate may replace any of the installed packages of its name (see
// mayReplaceBuild); a name new to the device takes any build.
bool mayReplace(const Package &candidate, PackageList::ConstRange installed)
{
    if (installed.empty())
        return true;
    for (const Package &pkg : installed) {
        if (mayReplaceBuild(candidate, pkg))
            return true;
    }
    return false;
}

// Does the update set hold a package that replaces this installed one (its name, an
// architecture it may replace).
bool isReplaced(const Package &installed, const UpdateSet &updates)
{
    for (const Package &pkg : updates.equalRange(installed.m_sName)) {
        if (mayReplaceBuild(pkg, installed))
            return true;
    }
    return false;
}

// Does one of a's conflicts hit b: a provide of b, or b's own name and version.
bool conflictsWith(const Package &a, const Package &b)
{
    for (const Dependency &conflict : a.m_conflicts) {
        if (conflict.m_sName == b.m_sName && conflict.overlaps(Dependency(b.m_sName, b.m_evr, SENSE_EQUAL)))
            return true;
        auto range = b.m_provides.equalRange(conflict.m_sName);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->overlaps(conflict))
                return true;
        }
    }
    return false;
}

// A package as the target of an obsoletes entry: its name at exactly its EVR.
Dependency exactly(const Package &pkg)
{
    return Dependency(pkg.m_sName, pkg.m_evr, SENSE_EQUAL);
}

// Does one of the obsoletes of a hit b.
bool obsoletesOne(const Package &a, const Package &b)
{
    const Dependency target = exactly(b);
    return std::any_of(a.m_obsoletes.begin(), a.m_obsoletes.end(),
                       [&target](const Dependency &obsolete) { return obsolete.overlaps(target); });
}

}  // namespace

const char *pullModeName(int mode)
{
    switch (mode) {
    case PULL_ALL_AVAILABLE:
        return "all available";
    case PULL_UPDATES_ONLY:
        return "updates only";
    case PULL_SKIP_UPDATES:
        return "skip updates";
    default:
        return "unknown";
    }
}

Resolver::Resolver() = default;
Resolver::~Resolver() = default;

bool Resolver::init(std::unique_ptr<PackageList> installed)
{
    if (m_pInstalled) {
        if (isLogged(ERROR))
            logMessage(ERROR, "attempted to reinitilize a resolver");
        return false;
    }
    if (!installed) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed getting list of installed packages");
        return false;
    }
    adoptInstalled(std::move(installed));
    return true;
}

void Resolver::adoptInstalled(std::unique_ptr<PackageList> installed)
{
    m_pInstalled = std::move(installed);
    m_mInstalledByName.clear();
    const PackageList &list = *m_pInstalled;
    for (auto it = list.begin(), end = list.end(); it != end;) {
        auto last = runEnd(it, end);
        m_mInstalledByName.emplace(it->m_sName.id(), PackageList::ConstRange{it, last});
        it = last;
    }
}

PackageList::ConstRange Resolver::installedNamed(PoolString name) const
{
    auto found = m_mInstalledByName.find(name.id());
    if (found == m_mInstalledByName.end())
        return {};
    return found->second;
}

bool Resolver::obsoletesInstalled(const Package &candidate) const
{
    for (const Dependency &obsolete : candidate.m_obsoletes) {
        if (isLogged(TRACE))
            logMessage(TRACE, "checking obsoletes '%s'", obsolete.toString().c_str());
        for (const Package &pkg : installedNamed(obsolete.m_sName)) {
            if (obsolete.overlaps(exactly(pkg))) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "considering %s newer than %s due to obsoletes", candidate.label().c_str(),
                               pkg.label().c_str());
                return true;
            }
        }
    }
    return false;
}

bool Resolver::updatesInstalled(const Package &candidate) const
{
    const PackageList::ConstRange installed = installedNamed(candidate.m_sName);
    if (installed.empty())
        return obsoletesInstalled(candidate);
    // Newer than each installed package it would replace, and replacing one at all (a build of
    // another architecture than the installed ones would be put beside them).
    bool replaces = false;
    for (const Package &pkg : installed) {
        if (!mayReplaceBuild(candidate, pkg))
            continue;
        if (EVR::compare(pkg.m_evr, candidate.m_evr) >= 0)
            return false;
        replaces = true;
    }
    return replaces;
}

int Resolver::archScore(PoolString arch) const
{
    auto found = m_mArchScores.find(arch.id());
    if (found != m_mArchScores.end())
        return found->second;
    // rpm's score: 1 for the device's own architecture, higher for compatible ones, 0 for one
    // the device cannot run (which the primary reader has dropped already).
    int score = arch.empty() ? 0 : rpmMachineScore(RPM_MACHTABLE_INSTARCH, arch.c_str());
    if (score <= 0)
        score = std::numeric_limits<int>::max();
    m_mArchScores.emplace(arch.id(), score);
    return score;
}

const Package *Resolver::bestOfRun(PackageList::const_iterator first, PackageList::const_iterator last, bool trace,
                                   const Package *slot) const
{
    const PackageList::ConstRange installed = installedNamed(first->m_sName);
    const bool logged = trace && isLogged(TRACE);
    const Package *best = nullptr;
    for (auto it = first; it != last; ++it) {
        const Package *pkg = &*it;
        if (slot ? !mayReplaceBuild(*pkg, *slot) : !mayReplace(*pkg, installed)) {
            if (logged)
                logMessage(TRACE, "dropping update %s of architecture %s, not the installed one", pkg->label().c_str(),
                           pkg->m_sArch.c_str());
            continue;
        }
        if (!best) {
            best = pkg;
            continue;
        }
        const int order = EVR::compare(pkg->m_evr, best->m_evr);
        if (order > 0) {
            if (logged)
                logMessage(TRACE, "dropping update %s for newer %s", best->label().c_str(), pkg->label().c_str());
            best = pkg;
        } else if (order == 0 && installed.empty() && archScore(pkg->m_sArch) < archScore(best->m_sArch)) {
            // New to the device: of two builds of one version, the one closest to the device.
            if (logged)
                logMessage(TRACE, "dropping update %s of architecture %s for architecture %s", best->label().c_str(),
                           best->m_sArch.c_str(), pkg->m_sArch.c_str());
            best = pkg;
        } else if (logged) {
            logMessage(TRACE, "dropping update %s, has newer %s", pkg->label().c_str(), best->label().c_str());
        }
    }
    return best;
}

void Resolver::buildsOfRun(PackageList::const_iterator first, PackageList::const_iterator last, bool trace,
                           std::vector<const Package *> &builds) const
{
    builds.clear();
    const PackageList::ConstRange installed = installedNamed(first->m_sName);
    if (installed.empty()) {
        const Package *best = bestOfRun(first, last, trace);
        if (!best)
            return;
        builds.push_back(best);
        // A new name that obsoletes installed packages takes their place in each of their
        // architectures: rpm erases every obsoleted package whatever its architecture, so a
        // library installed for both would otherwise lose its other build.
        for (const Dependency &obsolete : best->m_obsoletes) {
            for (const Package &pkg : installedNamed(obsolete.m_sName)) {
                if (mayReplaceBuild(*best, pkg) || !obsolete.overlaps(exactly(pkg)))
                    continue;
                const Package *other = bestOfRun(first, last, false, &pkg);
                if (other && std::find(builds.begin(), builds.end(), other) == builds.end())
                    builds.push_back(other);
            }
        }
        return;
    }
    // Each installed package has its own best build among those that may replace it: a name
    // installed in two architectures thus has two, and a name installed in one has one, the
    // one it always had.
    bool firstSlot = true;
    for (const Package &slot : installed) {
        const Package *best = bestOfRun(first, last, trace && firstSlot, &slot);
        firstSlot = false;
        if (best && std::find(builds.begin(), builds.end(), best) == builds.end())
            builds.push_back(best);
    }
}

void Resolver::keepOneIndependent(std::vector<const Package *> &builds)
{
    // An architecture-independent build replaces every build of its name: beside another
    // build it would fight that one for the same installed packages, so the newest one alone
    // is taken.
    if (builds.size() < 2 ||
        std::none_of(builds.begin(), builds.end(), [](const Package *p) { return isArchIndependent(*p); }))
        return;
    const Package *newest = builds.front();
    for (const Package *pkg : builds) {
        if (EVR::compare(pkg->m_evr, newest->m_evr) > 0)
            newest = pkg;
    }
    builds.assign(1, newest);
}

bool Resolver::newerThanReplaced(const Package &candidate, bool trace) const
{
    for (const Package &pkg : installedNamed(candidate.m_sName)) {
        if (!mayReplaceBuild(candidate, pkg))
            continue;
        if (trace && isLogged(TRACE))
            logMessage(TRACE, "checking installed %s", pkg.label().c_str());
        if (EVR::compare(pkg.m_evr, candidate.m_evr) >= 0)
            return false;
    }
    return true;
}

bool Resolver::installedAtOrAbove(const Package &candidate) const
{
    for (const Package &pkg : installedNamed(candidate.m_sName)) {
        if (mayReplaceBuild(candidate, pkg) && EVR::compare(pkg.m_evr, candidate.m_evr) >= 0)
            return true;
    }
    return false;
}

const Package *Resolver::ownUpdate(const PackageList &repository, const Package &installed,
                                   const std::unordered_set<PoolString> &include) const
{
    if (!include.empty() && !include.contains(installed.m_sName))
        return nullptr;
    const PackageList::ConstRange run = repository.equalRange(installed.m_sName);
    if (run.empty())
        return nullptr;
    std::vector<const Package *> builds;
    buildsOfRun(run.begin(), run.end(), false, builds);
    for (const Package *build : builds) {
        if (mayReplaceBuild(*build, installed) && newerThanReplaced(*build, false))
            return build;
    }
    return nullptr;
}

bool Resolver::renameIsMoot(const PackageList &repository, const Package &candidate,
                            const std::unordered_set<PoolString> &include) const
{
    bool hit = false;
    for (const Dependency &obsolete : candidate.m_obsoletes) {
        for (const Package &pkg : installedNamed(obsolete.m_sName)) {
            if (!obsolete.overlaps(exactly(pkg)))
                continue;
            hit = true;
            // The obsoleted package's own update in this run, when it leaves the obsoleted range.
            const Package *update = ownUpdate(repository, pkg, include);
            if (!update || obsoletesOne(candidate, *update))
                return false;
            if (isLogged(DEBUG))
                logMessage(DEBUG, "not taking %s, %s is updated to %s past what it obsoletes",
                           candidate.label().c_str(), pkg.label().c_str(), update->label().c_str());
        }
    }
    return hit;
}

const Package *Resolver::strandedBy(const std::vector<const Package *> &builds,
                                    const std::function<const Package *(const Package &)> &updateOf) const
{
    for (const Package *build : builds) {
        for (const Dependency &obsolete : build->m_obsoletes) {
            for (const Package &pkg : installedNamed(obsolete.m_sName)) {
                if (!obsolete.overlaps(exactly(pkg)) ||
                    std::any_of(builds.begin(), builds.end(),
                                [&pkg](const Package *b) { return mayReplaceBuild(*b, pkg); }))
                    continue;
                const Package *update = updateOf(pkg);
                if (!update || std::any_of(builds.begin(), builds.end(),
                                           [update](const Package *b) { return obsoletesOne(*b, *update); }))
                    return &pkg;
            }
        }
    }
    return nullptr;
}

UpdateSet Resolver::findUpdates(const PackageList &repository, const std::set<std::string> &includeSet,
                                const std::set<std::string> &excludeSet, const std::set<std::string> &excludeGroups,
                                const std::set<std::string> &pullSet) const
{
    m_pRepository = &repository;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "resolving for newer packages");
    const NameIds include = toNameIds(includeSet);
    const NameIds exclude = toNameIds(excludeSet);
    const NameIds groups = toNameIds(excludeGroups);
    const NameIds pull = toNameIds(pullSet);
    // Names obsoleted by excluded packages; grows during the walk.
    NameIds excludedNames;
    UpdateSet updates;

    std::vector<const Package *> builds;
    for (auto it = repository.begin(), end = repository.end(); it != end;) {
        auto last = runEnd(it, end);
        buildsOfRun(it, last, true, builds);
        it = last;
        if (builds.empty())
            continue;
        const Package *best = builds.front();

        if (isLogged(TRACE))
            logMessage(TRACE, "checking update %s (group %s)", best->label().c_str(), best->m_sGroup.c_str());

        if (!include.empty() && !include.contains(best->m_sName)) {
            if (isLogged(TRACE))
                logMessage(TRACE, "skipping package not in include set");
            continue;
        }

        if (exclude.contains(best->m_sName) || groups.contains(best->m_sGroup) ||
            excludedNames.contains(best->m_sName)) {
            if (isLogged(TRACE))
                logMessage(TRACE, "skipping package in exclude set");
            // What an excluded package would replace must stay as it is, whatever the version.
            for (const Package *build : builds) {
                for (const Dependency &obsolete : build->m_obsoletes) {
                    if (isLogged(TRACE))
                        logMessage(TRACE, "adding %s to exclude set, obsoleted by excluded package",
                                   obsolete.m_sName.c_str());
                    excludedNames.insert(obsolete.m_sName);
                    updates.erase(obsolete.m_sName);
                }
            }
            continue;
        }

        if (installedNamed(best->m_sName).empty()) {
            if (pull.contains(best->m_sName)) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "considering %s as newer because in pull set", best->label().c_str());
            } else if (!obsoletesInstalled(*best) || renameIsMoot(repository, *best, include)) {
                // A rename is taken only for what the run does not update anyway.
                continue;
            }
            // rpm erases an obsoleted package whatever its architecture: a package of an
            // architecture that no build of the new name replaces, and that has no update of
            // its own, would be lost.
            const Package *stranded =
                strandedBy(builds, [&](const Package &pkg) { return ownUpdate(repository, pkg, include); });
            if (stranded) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "not taking %s, it would erase %s of architecture %s", best->label().c_str(),
                               stranded->label().c_str(), stranded->m_sArch.c_str());
                continue;
            }
        } else {
            // No downgrades, no reinstalls: each build must be newer than what it replaces.
            std::erase_if(builds, [this](const Package *build) { return !newerThanReplaced(*build, true); });
            keepOneIndependent(builds);
            if (builds.empty())
                continue;
        }

        for (const Package *build : builds) {
            auto added = updates.insert(*build);
            if (added.second) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "found newer package %s", build->label().c_str());
            } else if (isLogged(ERROR)) {
                logMessage(ERROR, "internal error: failed including package %s, already have %s",
                           build->label().c_str(), added.first->label().c_str());
            }
        }
    }

    // A chosen package may replace another chosen one: installing both would fight.
    for (auto it = updates.begin(); it != updates.end(); ++it) {
        const Package &pkg = *it;
        const UpdateSet::const_iterator self = it;
        if (pkg.m_obsoletes.empty())
            continue;
        if (isLogged(TRACE))
            logMessage(TRACE, "checking if %s obsoletes any new packages", pkg.label().c_str());
        for (const Dependency &obsolete : pkg.m_obsoletes) {
            if (isLogged(TRACE))
                logMessage(TRACE, "checking obsoletes '%s'", obsolete.toString().c_str());
            // Every build of the name counts on its own: one may lie in the range, another not.
            const UpdateSet::ConstRange named = updates.equalRange(obsolete.m_sName);
            for (UpdateSet::const_iterator other = named.begin(); other != named.end();) {
                if (other == self || !obsolete.overlaps(exactly(*other))) {
                    ++other;
                    continue;
                }
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "removing %s from new packages, obsoleted by %s", other->label().c_str(),
                               pkg.label().c_str());
                other = updates.erase(other);
            }
        }
    }

    if (isLogged(DEBUG))
        logMessage(DEBUG, "done resolving for newer packages");
    return updates;
}

// The packages of the future system (installed ones not replaced under their own name, then
// the chosen ones) with every provide, and the files the chosen ones list, indexed by the pool
// id of the name: a table tells where the entries of a requirement's name begin.
class FutureSystem {
public:
    struct Entry {
        PackedDependency provide;  // or a file the package lists: its path, unversioned
    };
    using Iterator = std::vector<Entry>::const_iterator;

    FutureSystem(const PackageList &installed, const UpdateSet &updates) : m_updates(updates)
    {
        m_vPackages.reserve(installed.size() + updates.size());
        for (const Package &pkg : installed) {
            if (!isReplaced(pkg, updates))
                m_vPackages.push_back(&pkg);
        }
        for (const Package &pkg : updates)
            m_vPackages.push_back(&pkg);
        std::size_t count = 0;
        for (const Package *pkg : m_vPackages)
            count += pkg->m_provides.size() + pkg->m_vFiles.size();
        m_vEntries.reserve(count);
        for (const Package *pkg : m_vPackages) {
            for (const PackedDependency &dep : pkg->m_provides.packed())
                m_vEntries.push_back({dep});
            for (PoolString file : pkg->m_vFiles)
                m_vEntries.push_back({{file.id(), 0}});
        }
        std::sort(m_vEntries.begin(), m_vEntries.end(),
                  [](const Entry &a, const Entry &b) { return a.provide.m_iName < b.provide.m_iName; });
        // Where each name's entries begin, in an open-addressed table: a probe or two per
        // requirement instead of a binary search over all the provides. The table is made
        // once, so it is sized to its names (at most 70 % full) rather than to a power of two.
        std::size_t names = 0;
        for (std::size_t i = 0; i < m_vEntries.size(); ++i) {
            if (i == 0 || m_vEntries[i].provide.m_iName != m_vEntries[i - 1].provide.m_iName)
                ++names;
        }
        m_vSlots.assign(std::max<std::size_t>(16, names * 10 / 7 + 1), 0);
        for (std::uint32_t i = 0; i < m_vEntries.size(); ++i) {
            const std::uint32_t name = m_vEntries[i].provide.m_iName;
            if (i > 0 && name == m_vEntries[i - 1].provide.m_iName)
                continue;
            std::size_t slot = slotOf(name);
            while (m_vSlots[slot] != 0)
                slot = nextSlot(slot);
            m_vSlots[slot] = i + 1;
        }
    }

    const std::vector<const Package *> &packages() const { return m_vPackages; }
    const UpdateSet &updates() const { return m_updates; }

    std::pair<Iterator, Iterator> named(PoolString name) const
    {
        for (std::size_t slot = slotOf(name.id());; slot = nextSlot(slot)) {
            const std::uint32_t found = m_vSlots[slot];
            if (found == 0)
                return {m_vEntries.end(), m_vEntries.end()};
            // The name's entries lie together in the sorted entries.
            auto first = m_vEntries.begin() + (found - 1);
            if (first->provide.m_iName == name.id()) {
                auto last = first + 1;
                while (last != m_vEntries.end() && last->provide.m_iName == name.id())
                    ++last;
                return {first, last};
            }
        }
    }

    // A provide of the requirement's name that overlaps it, or a listed file of that path.
    bool provides(const Dependency &req) const
    {
        auto range = named(req.m_sName);
        for (auto it = range.first; it != range.second; ++it) {
            // An unversioned provide (or a listed file) meets every requirement on its name.
            if (it->provide.m_iRange == 0 || it->provide.unpack().overlaps(req))
                return true;
        }
        return false;
    }

private:
    std::size_t slotOf(std::uint32_t id) const
    {
        // Multiplicative hashing (the product wraps in 32 bits on purpose), then the hash's
        // share of the table's size.
        const std::uint32_t hash = id * 0x9e3779b1u;
        return static_cast<std::size_t>((std::uint64_t{hash} * m_vSlots.size()) >> 32);
    }
    std::size_t nextSlot(std::size_t slot) const { return slot + 1 == m_vSlots.size() ? 0 : slot + 1; }

    const UpdateSet &m_updates;
    std::vector<const Package *> m_vPackages;
    std::vector<Entry> m_vEntries;
    std::vector<std::uint32_t> m_vSlots;  // the index of a name's first entry + 1; 0: a free slot
};

const Resolver::RunIndex &Resolver::runIndex(const PackageList &repository) const
{
    if (m_pRunIndex && m_pRunIndex->list == &repository && m_pRunIndex->size == repository.size())
        return *m_pRunIndex;
    auto index = std::make_unique<RunIndex>();
    index->list = &repository;
    index->size = repository.size();
    std::size_t count = 0;
    for (const Package &pkg : repository)
        count += pkg.m_provides.size() + pkg.m_vFiles.size();
    index->names.reserve(count);
    for (auto it = repository.begin(), end = repository.end(); it != end;) {
        auto last = runEnd(it, end);
        index->starts.push_back(it);
        index->offsets.push_back(static_cast<std::uint32_t>(index->names.size()));
        for (auto p = it; p != last; ++p) {
            for (const PackedDependency &dep : p->m_provides.packed())
                index->names.push_back(dep.m_iName);
            for (PoolString file : p->m_vFiles)
                index->names.push_back(file.id());
        }
        it = last;
    }
    index->starts.push_back(repository.end());
    index->offsets.push_back(static_cast<std::uint32_t>(index->names.size()));
    m_pRunIndex = std::move(index);
    return *m_pRunIndex;
}

const RichDependency *Resolver::richTree(const Dependency &dep) const
{
    auto found = m_mRichTrees.find(dep.m_sName.id());
    if (found != m_mRichTrees.end())
        return found->second.get();
    auto tree = std::make_unique<RichDependency>();
    if (!tree->parse(dep.m_sName.view()))
        tree.reset();
    return m_mRichTrees.emplace(dep.m_sName.id(), std::move(tree)).first->second.get();
}

const std::vector<PoolString> &Resolver::fileOwners(PoolString path) const
{
    auto found = m_mFileOwners.find(path.id());
    if (found == m_mFileOwners.end()) {
        lookUpFiles({path});
        found = m_mFileOwners.find(path.id());
    }
    static const std::vector<PoolString> none;
    return found == m_mFileOwners.end() ? none : found->second;
}

void Resolver::lookUpFiles(const std::vector<PoolString> &paths) const
{
    if (paths.empty())
        return;
    if (m_fileLookup) {
        m_fileLookup(paths, m_mFileOwners);
    } else if (m_pInstalled && !m_bInstalledFilesKnown) {
        // Without the rpm database the installed packages' own file lists answer, all at once.
        for (const Package &pkg : *m_pInstalled) {
            for (PoolString file : pkg.m_vFiles)
                m_mFileOwners[file.id()].push_back(pkg.m_sName);
        }
        m_bInstalledFilesKnown = true;
    }
    for (PoolString path : paths)
        (void)m_mFileOwners[path.id()];
}

bool Resolver::repositoryLists(PoolString path) const
{
    if (!m_pRepository)
        return false;
    if (m_pIndexedRepository != m_pRepository) {
        m_repositoryFiles.clear();
        for (const Package &pkg : *m_pRepository) {
            for (PoolString file : pkg.m_vFiles)
                m_repositoryFiles.insert(file.id());
            for (const PackedDependency &dep : pkg.m_provides.packed()) {
                if (dep.name().startsWith('/'))
                    m_repositoryFiles.insert(dep.m_iName);
            }
        }
        m_pIndexedRepository = m_pRepository;
    }
    return m_repositoryFiles.contains(path.id());
}

Resolver::Verdict Resolver::judge(const Dependency &req, const FutureSystem &future) const
{
    // The provides first: they need the name's pool id only, not its text (no name of a
    // provide is a rich expression).
    if (future.provides(req))
        return MET;
    if (RichDependency::isRich(req)) {
        const RichDependency *tree = richTree(req);
        return tree && holds(*tree, tree->root(), nullptr, future) ? MET : UNMET;
    }
    if (!req.isFileDependency())
        return UNMET;
    // A file of an installed package that stays; the chosen packages' listed files are among
    // the provides above.
    const std::vector<PoolString> &owners = fileOwners(req.m_sName);
    for (PoolString owner : owners) {
        if (!future.updates().contains(owner))
            return MET;
    }
    // A chosen package that the file lists name as the holder.
    auto held = m_mFileHolders.find(req.m_sName.id());
    if (held != m_mFileHolders.end()) {
        for (const Package *holder : held->second) {
            for (const Package &chosen : future.updates().equalRange(holder->m_sName)) {
                if (&chosen == holder)
                    return MET;
            }
        }
    }
    // Nobody on the device holds it, and a repository package names it (in the primary list,
    // or in the file lists fetched for it): that one is pulled. A file that only a replaced
    // package held may well be in its replacement too, whose files the primary list names
    // only in part: rpm's own check judges that.
    if (owners.empty() && (repositoryLists(req.m_sName) || held != m_mFileHolders.end()))
        return UNMET;
    return LEFT_TO_RPM;
}

bool Resolver::packageMeets(const Package &pkg, const Dependency &leaf) const
{
    auto range = pkg.m_provides.equalRange(leaf.m_sName);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->overlaps(leaf))
            return true;
    }
    if (!leaf.isFileDependency())
        return false;
    if (std::find(pkg.m_vFiles.begin(), pkg.m_vFiles.end(), leaf.m_sName) != pkg.m_vFiles.end())
        return true;
    // An installed package holds the files the rpm database gives it.
    const std::vector<PoolString> &owners = fileOwners(leaf.m_sName);
    if (std::find(owners.begin(), owners.end(), pkg.m_sName) == owners.end())
        return false;
    for (const Package &installed : installedNamed(pkg.m_sName)) {
        if (&installed == &pkg)
            return true;
    }
    return false;
}

bool Resolver::holds(const RichDependency &tree, const RichDependency::Node &node, const Package *only,
                     const FutureSystem &future) const
{
    auto operand = [&](std::size_t i) -> const RichDependency::Node & { return tree.node(node.operands[i]); };
    auto hasOperand = [&](std::size_t i) { return node.operands.size() > i; };
    switch (node.op) {
    case RichDependency::LEAF:
        return only ? packageMeets(*only, node.leaf) : judge(node.leaf, future) != UNMET;
    case RichDependency::AND:
        for (std::uint32_t index : node.operands) {
            if (!holds(tree, tree.node(index), only, future))
                return false;
        }
        return true;
    case RichDependency::OR:
        for (std::uint32_t index : node.operands) {
            if (holds(tree, tree.node(index), only, future))
                return true;
        }
        return false;
    case RichDependency::IF:
        if (!hasOperand(1))
            return false;
        if (holds(tree, operand(1), only, future))
            return holds(tree, operand(0), only, future);
        return !hasOperand(2) || holds(tree, operand(2), only, future);
    case RichDependency::UNLESS:
        if (!hasOperand(1))
            return false;
        if (holds(tree, operand(1), only, future))
            return !hasOperand(2) || holds(tree, operand(2), only, future);
        return holds(tree, operand(0), only, future);
    case RichDependency::WITH:
    case RichDependency::WITHOUT: {
        if (!hasOperand(1))
            return false;
        // One package must meet both sides (or the first and not the second).
        const bool with = node.op == RichDependency::WITH;
        auto meets = [&](const Package &pkg) {
            return holds(tree, operand(0), &pkg, future) && holds(tree, operand(1), &pkg, future) == with;
        };
        if (only)
            return meets(*only);
        for (const Package *pkg : future.packages()) {
            if (meets(*pkg))
                return true;
        }
        return false;
    }
    }
    return false;
}

bool Resolver::conflictsInFuture(const Package &pkg, const FutureSystem &future,
                                 const std::vector<const Package *> &pending) const
{
    // The package replaces what bears its own name; everything else stays beside it.
    auto clash = [&pkg](const Package &other) {
        return other.m_sName != pkg.m_sName && (conflictsWith(pkg, other) || conflictsWith(other, pkg));
    };
    const Package *found = nullptr;
    for (const Package *other : future.packages()) {
        if (clash(*other)) {
            found = other;
            break;
        }
    }
    for (auto it = pending.begin(); !found && it != pending.end(); ++it) {
        if (clash(**it))
            found = *it;
    }
    if (found && isLogged(DEBUG))
        logMessage(DEBUG, "passing over %s, which conflicts with %s", pkg.label().c_str(), found->label().c_str());
    return found != nullptr;
}

bool Resolver::pullFor(const RichDependency &tree, const RichDependency::Node &node, const FutureSystem &future,
                       const std::vector<const Package *> &candidates, std::vector<const Package *> &pulls) const
{
    // pulls holds what the requirement takes so far (and what the pull took before it): an
    // alternative is passed over when its package conflicts with the future system or with
    // those, and whatever a failed part added is taken back out.
    auto operand = [&](std::size_t i) -> const RichDependency::Node & { return tree.node(node.operands[i]); };
    auto hasOperand = [&](std::size_t i) { return node.operands.size() > i; };
    auto firstMeeting = [&](const RichDependency::Node &wanted) {
        for (const Package *pkg : candidates) {
            if (holds(tree, wanted, pkg, future) && !conflictsInFuture(*pkg, future, pulls)) {
                pulls.push_back(pkg);
                return true;
            }
        }
        return false;
    };
    if (holds(tree, node, nullptr, future))
        return true;
    const std::size_t mark = pulls.size();
    switch (node.op) {
    case RichDependency::LEAF:
    case RichDependency::WITH:
    case RichDependency::WITHOUT:
        return firstMeeting(node);
    case RichDependency::AND:
        for (std::uint32_t index : node.operands) {
            if (!pullFor(tree, tree.node(index), future, candidates, pulls)) {
                pulls.resize(mark);
                return false;
            }
        }
        return true;
    case RichDependency::OR:
        // The first alternative that a repository package can meet without a conflict.
        for (std::uint32_t index : node.operands) {
            if (pullFor(tree, tree.node(index), future, candidates, pulls))
                return true;
            pulls.resize(mark);
        }
        return false;
    case RichDependency::IF:
        if (!hasOperand(1))
            return false;
        if (holds(tree, operand(1), nullptr, future))
            return pullFor(tree, operand(0), future, candidates, pulls);
        return hasOperand(2) && pullFor(tree, operand(2), future, candidates, pulls);
    case RichDependency::UNLESS:
        if (!hasOperand(1))
            return false;
        if (holds(tree, operand(1), nullptr, future))
            return hasOperand(2) && pullFor(tree, operand(2), future, candidates, pulls);
        return pullFor(tree, operand(0), future, candidates, pulls);
    }
    return false;
}

bool Resolver::checkDependencies(const UpdateSet &updateSet, DependencySet &unsatisfied) const
{
    if (isLogged(DEBUG))
        logMessage(DEBUG, "checking dependencies for %u new packages", static_cast<unsigned>(updateSet.size()));
    unsatisfied.clear();
    const FutureSystem future(m_pInstalled ? *m_pInstalled : emptyList(), updateSet);

    if (isLogged(TRACE)) {
        std::vector<Dependency> all;
        for (const Package *pkg : future.packages()) {
            for (const Dependency &dep : pkg->m_provides)
                all.push_back(dep);
        }
        DependencySet unionSet;
        unionSet.assign(std::move(all));
        for (const Dependency &dep : unionSet)
            logMessage(TRACE, "dep %s", dep.toString().c_str());
    }

    // The requirements that no provide meets, in the order of the check; the installed owners
    // of the files among them are looked up at once.
    std::vector<std::pair<const Package *, Dependency>> open;
    std::vector<PoolString> unknownFiles;
    for (const Package *pkg : future.packages()) {
        for (const Dependency &req : pkg->m_requires) {
            if (future.provides(req))
                continue;
            open.emplace_back(pkg, req);
            if (req.isFileDependency() && !m_mFileOwners.contains(req.m_sName.id()))
                unknownFiles.push_back(req.m_sName);
        }
    }
    std::sort(unknownFiles.begin(), unknownFiles.end(), NameLess());
    unknownFiles.erase(std::unique(unknownFiles.begin(), unknownFiles.end()), unknownFiles.end());
    lookUpFiles(unknownFiles);
    lookUpListedFiles(open, updateSet);

    std::vector<Dependency> missing;
    for (const auto &[pkg, req] : open) {
        switch (judge(req, future)) {
        case MET:
            break;
        case LEFT_TO_RPM:
            if (isLogged(DEBUG)) {
                logMessage(DEBUG, "file requirement %s not found in the package lists", req.toString().c_str());
                logMessage(DEBUG, "ignoring non-satisfied file dependency %s for %s", req.toString().c_str(),
                           pkg->label().c_str());
            }
            break;
        case UNMET:
            missing.push_back(req);
            if (isLogged(DEBUG))
                logMessage(DEBUG, "failed dep: %s is needed by %s", req.toString().c_str(), pkg->label().c_str());
            break;
        }
    }
    unsatisfied.assign(std::move(missing));
    return unsatisfied.empty();
}

bool Resolver::pullPackages(const PackageList &repository, int mode, DependencySet &unsatisfied,
                            UpdateSet &updateSet) const
{
    m_pRepository = &repository;
    if (unsatisfied.empty())
        return false;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "resolving dependencies (%s)", pullModeName(mode));

    // Names with an outstanding requirement: most provides of the repository are rejected
    // by one hash look-up. Requirements met during the walk are marked and dropped at the end.
    NameMarks wanted;
    bool wantFiles = false;
    bool wantRich = false;
    for (const Dependency &req : unsatisfied) {
        wanted.insert(req.m_sName);
        wantFiles = wantFiles || req.isFileDependency();
        wantRich = wantRich || RichDependency::isRich(req);
    }
    // The names of the packages that the repository's file lists name for an outstanding file.
    NameIds holderNames;
    if (wantFiles && !m_mFileHolders.empty()) {
        for (const Dependency &req : unsatisfied) {
            auto found = req.isFileDependency() ? m_mFileHolders.find(req.m_sName.id()) : m_mFileHolders.end();
            if (found == m_mFileHolders.end())
                continue;
            for (const Package *holder : found->second)
                holderNames.insert(holder->m_sName);
        }
    }
    const bool skipRuns = !wantRich && !isLogged(TRACE);
    std::vector<char> removed(unsatisfied.size(), 0);
    unsigned pulled = 0;
    NameIds chosen;
    chosen.reserve(updateSet.size());
    for (const Package &pkg : updateSet)
        chosen.insert(pkg.m_sName);
    // The packages a rich requirement may take, whatever the mode: its first alternative that
    // any package meets is the one to pull.
    std::vector<const Package *> richCandidates;
    // The builds of each visited name that is installed in several architectures: a pull of
    // one takes them all, as the selection would.
    std::unordered_map<std::uint32_t, std::vector<const Package *>> siblings;
    auto take = [&](const Package *pkg) {
        ++pulled;
        auto found = siblings.find(pkg->m_sName.id());
        if (found == siblings.end()) {
            (void)updateSet.insert(*pkg);
        } else {
            for (const Package *build : found->second)
                (void)updateSet.insert(*build);
        }
        chosen.insert(pkg->m_sName);
    };

    // Pulls best for the requirements of this name that the provide (a listed file: null) meets.
    auto offer = [&](const Package *best, PoolString name, const Dependency *prov) {
        bool first = true;
        auto range = unsatisfied.equalRange(name);
        for (auto r = range.first; r != range.second; ++r) {
            std::size_t index = static_cast<std::size_t>(r - unsatisfied.begin());
            if (removed[index])
                continue;
            if (isLogged(DEBUG))
                logMessage(DEBUG, "checking provide %s", prov ? prov->toString().c_str() : name.c_str());
            if (prov && !prov->overlaps(*r))
                continue;
            if (first) {
                first = false;
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "pulling package %s to satisfy '%s'", best->label().c_str(),
                               r->toString().c_str());
                take(best);
            }
            if (isLogged(DEBUG))
                logMessage(DEBUG, "removing require '%s', provided by pulled package", r->toString().c_str());
            removed[index] = 1;
        }
    };

    // One build of a run, as the walk in name order meets it.
    auto visitBuild = [&](const Package *best) {
        if (isLogged(TRACE))
            logMessage(TRACE, "found %s as best", best->label().c_str());
        if (wantRich && !installedAtOrAbove(*best))
            richCandidates.push_back(best);

        if (mode == PULL_UPDATES_ONLY || mode == PULL_SKIP_UPDATES) {
            bool updates = updatesInstalled(*best);
            if (mode == PULL_UPDATES_ONLY && !updates) {
                if (isLogged(TRACE))
                    logMessage(TRACE, "skip package %s which does not update installed package", best->label().c_str());
                return;
            }
            if (mode == PULL_SKIP_UPDATES && updates) {
                if (isLogged(TRACE))
                    logMessage(TRACE, "skip package %s which updates installed package", best->label().c_str());
                return;
            }
        }

        // Whatever the mode: a pull never downgrades or reinstalls a package, which rpm would
        // refuse and which would not meet the requirement on the device anyway.
        if (installedAtOrAbove(*best)) {
            if (isLogged(TRACE))
                logMessage(TRACE, "skip package %s which is installed in the same or a newer version",
                           best->label().c_str());
            return;
        }

        const bool traced = isLogged(TRACE);
        for (const PackedDependency &packed : best->m_provides.packed()) {
            if (traced)
                logMessage(TRACE, "check prov %s", packed.unpack().toString().c_str());
            if (wanted.contains(packed.m_iName)) {
                const Dependency prov = packed.unpack();
                offer(best, prov.m_sName, &prov);
            }
        }
        if (wantFiles) {
            for (PoolString file : best->m_vFiles) {
                if (wanted.contains(file))
                    offer(best, file, nullptr);
            }
            auto held = holderNames.empty() ? m_mHeldFiles.end() : m_mHeldFiles.find(best);
            if (held != m_mHeldFiles.end()) {
                for (PoolString file : held->second) {
                    if (wanted.contains(file))
                        offer(best, file, nullptr);
                }
            }
        }
    };

    // Does the package meet a requirement still open (silently: most packages do not).
    auto meetsOpen = [&](const Package &pkg) {
        for (const PackedDependency &packed : pkg.m_provides.packed()) {
            if (!wanted.contains(packed.m_iName))
                continue;
            const Dependency prov = packed.unpack();
            auto range = unsatisfied.equalRange(prov.m_sName);
            for (auto r = range.first; r != range.second; ++r) {
                if (!removed[static_cast<std::size_t>(r - unsatisfied.begin())] && prov.overlaps(*r))
                    return true;
            }
        }
        return false;
    };
    // A name new to the device is pulled in the architecture closest to it; a requirement
    // that only another architecture's build meets (a library's 32-bit soname, wanted by an
    // i686 package) pulls that build beside it, the newest of its architecture.
    // The architecture of the build just visited and those already chosen of this name (in
    // this walk or an earlier one) are passed over; an independent build among the chosen
    // serves every architecture.
    auto visitOtherArchitectures = [&](PackageList::const_iterator first, PackageList::const_iterator last,
                                       const Package *visited) {
        const UpdateSet::ConstRange taken = updateSet.equalRange(first->m_sName);
        auto isTaken = [&taken, visited](PoolString arch) {
            return (visited && visited->m_sArch == arch) ||
                   std::any_of(taken.begin(), taken.end(),
                               [arch](const Package &p) { return isArchIndependent(p) || p.m_sArch == arch; });
        };
        std::vector<const Package *> others;
        for (auto it = first; it != last; ++it) {
            if (isArchIndependent(*it) || isTaken(it->m_sArch))
                continue;
            auto same = std::find_if(others.begin(), others.end(),
                                     [&it](const Package *p) { return p->m_sArch == it->m_sArch; });
            if (same == others.end())
                others.push_back(&*it);
            else if (EVR::compare(it->m_evr, (*same)->m_evr) > 0)
                *same = &*it;
        }
        for (const Package *other : others) {
            if (meetsOpen(*other))
                visitBuild(other);
        }
    };

    // One run of the repository's packages of a name.
    std::vector<const Package *> builds;
    auto visit = [&](PackageList::const_iterator first, PackageList::const_iterator last) {
        if (chosen.contains(first->m_sName)) {
            if (isLogged(TRACE)) {
                for (auto p = first; p != last; ++p)
                    logMessage(TRACE, "package %s already in", p->label().c_str());
            }
            // A name new to the device, chosen in one architecture, may still be wanted in
            // another by a package pulled since.
            if (installedNamed(first->m_sName).empty())
                visitOtherArchitectures(first, last, nullptr);
            return;
        }
        if (isLogged(TRACE))
            logMessage(TRACE, "checking package %s", first->label().c_str());
        buildsOfRun(first, last, false, builds);
        if (builds.empty()) {
            if (isLogged(TRACE))
                logMessage(TRACE, "skip package %s which has no architecture of the installed package",
                           first->label().c_str());
            return;
        }
        if (installedNamed(first->m_sName).empty() && !builds.front()->m_obsoletes.empty()) {
            // As in the selection: never a new name whose obsoletes would erase an installed
            // package that nothing of this run replaces.
            const Package *stranded = strandedBy(builds, [&updateSet](const Package &pkg) -> const Package * {
                for (const Package &update : updateSet.equalRange(pkg.m_sName)) {
                    if (mayReplaceBuild(update, pkg))
                        return &update;
                }
                return nullptr;
            });
            if (stranded) {
                if (isLogged(TRACE))
                    logMessage(TRACE, "skip package %s which would erase %s of architecture %s",
                               builds.front()->label().c_str(), stranded->label().c_str(), stranded->m_sArch.c_str());
                return;
            }
        }
        if (builds.size() > 1) {
            // A pull of one build takes every build that updates an installed package of the
            // name, as the selection would have.
            std::vector<const Package *> &updating = siblings[first->m_sName.id()];
            updating.clear();
            for (const Package *build : builds) {
                if (!installedAtOrAbove(*build))
                    updating.push_back(build);
            }
            keepOneIndependent(updating);
        }
        for (const Package *build : builds) {
            if (chosen.contains(build->m_sName))
                break;
            visitBuild(build);
        }
        if (builds.size() == 1 && !isArchIndependent(*builds.front()) && installedNamed(first->m_sName).empty())
            visitOtherArchitectures(first, last, builds.front());
    };

    if (skipRuns) {
        // Only a run with a provide (or a listed file) of an outstanding name can change
        // anything; without trace records (which tell of every package) and rich requirements
        // (which may take any package) the others are passed over, found by one sequential
        // pass over the names of the runs.
        const RunIndex &index = runIndex(repository);
        for (std::size_t run = 0; run + 1 < index.starts.size(); ++run) {
            const std::uint32_t *name = index.names.data() + index.offsets[run];
            const std::uint32_t *stop = index.names.data() + index.offsets[run + 1];
            while (name != stop && !wanted.contains(*name))
                ++name;
            if (name != stop || (!holderNames.empty() && holderNames.contains(index.starts[run]->m_sName)))
                visit(index.starts[run], index.starts[run + 1]);
        }
    } else {
        for (auto it = repository.begin(), end = repository.end(); it != end;) {
            auto last = runEnd(it, end);
            visit(it, last);
            it = last;
        }
    }

    if (wantRich) {
        const FutureSystem future(m_pInstalled ? *m_pInstalled : emptyList(), updateSet);
        // What the rich requirements took so far: a later one must not conflict with it either.
        std::vector<const Package *> taken;
        for (std::size_t index = 0; index < unsatisfied.size(); ++index) {
            const Dependency &req = unsatisfied[index];
            const RichDependency *tree = removed[index] || !RichDependency::isRich(req) ? nullptr : richTree(req);
            std::vector<const Package *> pulls = taken;
            if (!tree || !pullFor(*tree, tree->root(), future, richCandidates, pulls))
                continue;
            for (auto it = pulls.begin() + static_cast<std::ptrdiff_t>(taken.size()); it != pulls.end(); ++it) {
                const Package *pkg = *it;
                if (chosen.contains(pkg->m_sName))
                    continue;
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "pulling package %s to satisfy '%s'", pkg->label().c_str(),
                               req.toString().c_str());
                take(pkg);
            }
            taken = std::move(pulls);
            if (isLogged(DEBUG))
                logMessage(DEBUG, "removing require '%s', provided by pulled package", req.toString().c_str());
            removed[index] = 1;
        }
    }

    if (pulled != 0) {
        std::vector<Dependency> left;
        left.reserve(unsatisfied.size());
        for (std::size_t i = 0; i < unsatisfied.size(); ++i) {
            if (!removed[i])
                left.push_back(unsatisfied[i]);
        }
        unsatisfied.assign(std::move(left));
    }
    if (isLogged(DEBUG))
        logMessage(DEBUG, "pulled %u packages", pulled);
    return pulled != 0;
}

bool Resolver::pullDependencies(const PackageList &repository, DependencySet &unsatisfied, UpdateSet &updateSet) const
{
    // Updates of installed packages first: a requirement they meet is not a reason to add
    // a package new to the device.
    bool updates = pullPackages(repository, PULL_UPDATES_ONLY, unsatisfied, updateSet);
    bool others = pullPackages(repository, PULL_SKIP_UPDATES, unsatisfied, updateSet);
    return updates || others;
}

bool Resolver::checkProvide(const Dependency &provide, const UpdateSet &updateSet, DependencySet &failed) const
{
    failed.clear();
    for (const Package &pkg : updateSet) {
        // Every requirement on the name counts, whatever its place in dependency order: one
        // that only an older updater meets (< 1.8, = 1.8.1) must not be installed by this one.
        auto range = pkg.m_requires.equalRange(provide.m_sName);
        for (auto it = range.first; it != range.second; ++it) {
            if (provide.overlaps(*it))
                continue;
            (void)failed.insert(*it);
            if (isLogged(DEBUG))
                logMessage(DEBUG, "failed satisfy of '%s': %s is needed by %s", provide.toString().c_str(),
                           it->toString().c_str(), pkg.label().c_str());
        }
    }
    return failed.empty();
}

void Resolver::lookUpListedFiles(const std::vector<std::pair<const Package *, Dependency>> &open,
                                 const UpdateSet &updateSet) const
{
    if (!m_fileListLookup || m_bFileListsFailed)
        return;
    // The file requirements of the chosen packages that neither the device nor the primary
    // list answers, each asked of the repository's file lists once. An installed package
    // that stays had its requirements judged when it was installed: what it lacks is no
    // reason to fetch the file lists on every run.
    auto chosen = [&updateSet](const Package *pkg) {
        for (const Package &other : updateSet.equalRange(pkg->m_sName)) {
            if (&other == pkg)
                return true;
        }
        return false;
    };
    std::vector<PoolString> paths;
    for (const auto &[pkg, req] : open) {
        if (!req.isFileDependency() || m_askedFiles.contains(req.m_sName.id()) || !fileOwners(req.m_sName).empty() ||
            repositoryLists(req.m_sName) || !chosen(pkg))
            continue;
        m_askedFiles.insert(req.m_sName.id());
        paths.push_back(req.m_sName);
    }
    if (paths.empty())
        return;
    FileHolders holders;
    if (!m_fileListLookup(paths, holders)) {
        m_bFileListsFailed = true;
        return;
    }
    for (auto &[path, packages] : holders) {
        for (const Package *pkg : packages)
            m_mHeldFiles[pkg].push_back(PoolString::fromId(path));
        if (!packages.empty())
            m_mFileHolders[path] = std::move(packages);
    }
}

bool Resolver::closeDependencies(const PackageList &repository, DependencySet &unsatisfied, UpdateSet &updateSet) const
{
    unsatisfied.clear();
    bool satisfied = false;
    for (;;) {
        if (checkDependencies(updateSet, unsatisfied)) {
            satisfied = true;
            break;
        }
        if (m_bFileListsFailed || !pullDependencies(repository, unsatisfied, updateSet) || terminated)
            break;
    }
    if (m_bFileListsFailed)
        satisfied = false;
    // The pulls' index of the repository is not needed for the rest of the pass.
    m_pRunIndex.reset();
    return satisfied;
}
