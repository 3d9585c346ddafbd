#include "resolver/Resolver.h"

#include "driver/Signals.h"
#include "support/Logger.h"

#include <algorithm>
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

// The end of the run of packages that share the name of *first.
PackageList::const_iterator runEnd(PackageList::const_iterator first, PackageList::const_iterator end)
{
    PackageList::const_iterator it = first;
    while (it != end && it->m_sName == first->m_sName)
        ++it;
    return it;
}

// A package as the target of an obsoletes entry: its name at exactly its EVR.
Dependency exactly(const Package &pkg)
{
    return Dependency(pkg.m_sName, pkg.m_evr, SENSE_EQUAL);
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
    if (installedNamed(candidate.m_sName).empty())
        return obsoletesInstalled(candidate);
    return !installedAtOrAbove(candidate);
}

bool Resolver::installedAtOrAbove(const Package &candidate) const
{
    for (const Package &pkg : installedNamed(candidate.m_sName)) {
        if (EVR::compare(pkg.m_evr, candidate.m_evr) >= 0)
            return true;
    }
    return false;
}

UpdateSet Resolver::findUpdates(const PackageList &repository, const std::set<std::string> &includeSet,
                                const std::set<std::string> &excludeSet, const std::set<std::string> &excludeGroups,
                                const std::set<std::string> &pullSet) const
{
    if (isLogged(DEBUG))
        logMessage(DEBUG, "resolving for newer packages");
    const NameIds include = toNameIds(includeSet);
    const NameIds exclude = toNameIds(excludeSet);
    const NameIds groups = toNameIds(excludeGroups);
    const NameIds pull = toNameIds(pullSet);
    // Names obsoleted by excluded packages; grows during the walk.
    NameIds excludedNames;
    UpdateSet updates;

    for (auto it = repository.begin(), end = repository.end(); it != end;) {
        auto last = runEnd(it, end);
        const Package *best = &*it;
        for (auto p = std::next(it); p != last; ++p) {
            if (EVR::compare(p->m_evr, best->m_evr) > 0) {
                if (isLogged(TRACE))
                    logMessage(TRACE, "dropping update %s for newer %s", best->label().c_str(), p->label().c_str());
                best = &*p;
            } else if (isLogged(TRACE)) {
                logMessage(TRACE, "dropping update %s, has newer %s", p->label().c_str(), best->label().c_str());
            }
        }
        it = last;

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
            for (const Dependency &obsolete : best->m_obsoletes) {
                if (isLogged(TRACE))
                    logMessage(TRACE, "adding %s to exclude set, obsoleted by excluded package",
                               obsolete.m_sName.c_str());
                excludedNames.insert(obsolete.m_sName);
                updates.erase(obsolete.m_sName);
            }
            continue;
        }

        PackageList::ConstRange same = installedNamed(best->m_sName);
        if (same.empty()) {
            if (pull.contains(best->m_sName)) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "considering %s as newer because in pull set", best->label().c_str());
            } else if (!obsoletesInstalled(*best)) {
                continue;
            }
        } else {
            bool newer = true;
            for (const Package &pkg : same) {
                if (isLogged(TRACE))
                    logMessage(TRACE, "checking installed %s", pkg.label().c_str());
                if (EVR::compare(pkg.m_evr, best->m_evr) >= 0) {
                    newer = false;
                    break;
                }
            }
            if (!newer)
                continue;
        }

        auto added = updates.insert(*best);
        if (added.second) {
            if (isLogged(DEBUG))
                logMessage(DEBUG, "found newer package %s", best->label().c_str());
        } else if (isLogged(ERROR)) {
            logMessage(ERROR, "internal error: failed including package %s, already have %s", best->label().c_str(),
                       added.first->label().c_str());
        }
    }

    // A chosen package may replace another chosen one: installing both would fight.
    for (auto it = updates.begin(); it != updates.end(); ++it) {
        const Package &pkg = *it;
        if (pkg.m_obsoletes.empty())
            continue;
        if (isLogged(TRACE))
            logMessage(TRACE, "checking if %s obsoletes any new packages", pkg.label().c_str());
        for (const Dependency &obsolete : pkg.m_obsoletes) {
            if (isLogged(TRACE))
                logMessage(TRACE, "checking obsoletes '%s'", obsolete.toString().c_str());
            auto other = updates.find(obsolete.m_sName);
            if (other == updates.end() || other == it || !obsolete.overlaps(exactly(*other)))
                continue;
            if (isLogged(DEBUG))
                logMessage(DEBUG, "removing %s from new packages, obsoleted by %s", other->label().c_str(),
                           pkg.label().c_str());
            updates.erase(other);
        }
    }

    if (isLogged(DEBUG))
        logMessage(DEBUG, "done resolving for newer packages");
    return updates;
}

bool Resolver::checkDependencies(const UpdateSet &updateSet, DependencySet &unsatisfied) const
{
    if (isLogged(DEBUG))
        logMessage(DEBUG, "checking dependencies for %u new packages", static_cast<unsigned>(updateSet.size()));
    unsatisfied.clear();
    const PackageList &installed = m_pInstalled ? *m_pInstalled : emptyList();

    // The future system: installed packages not replaced under their own name, then the
    // chosen packages.
    std::vector<const Package *> future;
    future.reserve(installed.size() + updateSet.size());
    for (const Package &pkg : installed) {
        if (!updateSet.contains(pkg.m_sName))
            future.push_back(&pkg);
    }
    for (const Package &pkg : updateSet)
        future.push_back(&pkg);

    // Every provide of the future system, indexed by the name's pool id: finding the
    // provides of a requirement's name is a binary search, not a walk over all of them.
    std::vector<std::pair<std::uint32_t, const Dependency *>> provides;
    std::size_t provideCount = 0;
    for (const Package *pkg : future)
        provideCount += pkg->m_provides.size();
    provides.reserve(provideCount);
    for (const Package *pkg : future) {
        for (const Dependency &dep : pkg->m_provides)
            provides.emplace_back(dep.m_sName.id(), &dep);
    }
    std::sort(provides.begin(), provides.end(), [](const auto &a, const auto &b) { return a.first < b.first; });

    if (isLogged(TRACE)) {
        std::vector<Dependency> all;
        all.reserve(provides.size());
        for (const auto &entry : provides)
            all.push_back(*entry.second);
        DependencySet unionSet;
        unionSet.assign(std::move(all));
        for (const Dependency &dep : unionSet)
            logMessage(TRACE, "dep %s", dep.toString().c_str());
    }

    std::vector<Dependency> missing;
    for (const Package *pkg : future) {
        for (const Dependency &req : pkg->m_requires) {
            auto range = std::equal_range(provides.begin(), provides.end(),
                                          std::pair<std::uint32_t, const Dependency *>(req.m_sName.id(), nullptr),
                                          [](const auto &a, const auto &b) { return a.first < b.first; });
            bool satisfied = false;
            for (auto it = range.first; it != range.second && !satisfied; ++it)
                satisfied = it->second->overlaps(req);
            if (satisfied)
                continue;
            if (req.isFileDependency()) {
                // File requirements are left to rpm: the file lists are not part of the repository list.
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "ignoring non-satisfied file dependency %s for %s", req.toString().c_str(),
                               pkg->label().c_str());
                continue;
            }
            missing.push_back(req);
            if (isLogged(DEBUG))
                logMessage(DEBUG, "failed dep: %s is needed by %s", req.toString().c_str(), pkg->label().c_str());
        }
    }
    unsatisfied.assign(std::move(missing));
    return unsatisfied.empty();
}

bool Resolver::pullPackages(const PackageList &repository, int mode, DependencySet &unsatisfied,
                            UpdateSet &updateSet) const
{
    if (unsatisfied.empty())
        return false;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "resolving dependencies (%s)", pullModeName(mode));

    // Names with an outstanding requirement: most provides of the repository are rejected
    // by one hash look-up. Requirements met during the walk are marked and dropped at the end.
    NameIds wanted;
    for (const Dependency &req : unsatisfied)
        wanted.insert(req.m_sName);
    std::vector<char> removed(unsatisfied.size(), 0);
    const Dependency *base = unsatisfied.entries().data();
    unsigned pulled = 0;
    NameIds chosen;
    chosen.reserve(updateSet.size());
    for (const Package &pkg : updateSet)
        chosen.insert(pkg.m_sName);

    for (auto it = repository.begin(), end = repository.end(); it != end;) {
        if (chosen.contains(it->m_sName)) {
            if (isLogged(TRACE))
                logMessage(TRACE, "package %s already in", it->label().c_str());
            ++it;
            continue;
        }
        if (isLogged(TRACE))
            logMessage(TRACE, "checking package %s", it->label().c_str());
        auto last = runEnd(it, end);
        const Package *best = &*it;
        for (auto p = std::next(it); p != last; ++p) {
            if (EVR::compare(p->m_evr, best->m_evr) > 0)
                best = &*p;
        }
        it = last;
        if (isLogged(TRACE))
            logMessage(TRACE, "found %s as best", best->label().c_str());

        if (mode == PULL_UPDATES_ONLY || mode == PULL_SKIP_UPDATES) {
            bool updates = updatesInstalled(*best);
            if (mode == PULL_UPDATES_ONLY && !updates) {
                if (isLogged(TRACE))
                    logMessage(TRACE, "skip package %s which does not update installed package", best->label().c_str());
                continue;
            }
            if (mode == PULL_SKIP_UPDATES && updates) {
                if (isLogged(TRACE))
                    logMessage(TRACE, "skip package %s which updates installed package", best->label().c_str());
                continue;
            }
        }

        // Whatever the mode: a pull never downgrades or reinstalls a package, which rpm would
        // refuse and which would not meet the requirement on the device anyway.
        if (installedAtOrAbove(*best)) {
            if (isLogged(TRACE))
                logMessage(TRACE, "skip package %s which is installed in the same or a newer version",
                           best->label().c_str());
            continue;
        }

        for (const Dependency &prov : best->m_provides) {
            if (isLogged(TRACE))
                logMessage(TRACE, "check prov %s", prov.toString().c_str());
            if (!wanted.contains(prov.m_sName))
                continue;
            bool first = true;
            auto range = unsatisfied.equalRange(prov.m_sName);
            for (auto r = range.first; r != range.second; ++r) {
                std::size_t index = static_cast<std::size_t>(&*r - base);
                if (removed[index])
                    continue;
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "checking provide %s", prov.toString().c_str());
                if (!prov.overlaps(*r))
                    continue;
                if (first) {
                    first = false;
                    if (isLogged(DEBUG))
                        logMessage(DEBUG, "pulling package %s to satisfy '%s'", best->label().c_str(),
                                   r->toString().c_str());
                    ++pulled;
                    (void)updateSet.insert(*best);
                    chosen.insert(best->m_sName);
                }
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "removing require '%s', provided by pulled package", r->toString().c_str());
                removed[index] = 1;
            }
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

bool Resolver::closeDependencies(const PackageList &repository, DependencySet &unsatisfied, UpdateSet &updateSet) const
{
    unsatisfied.clear();
    for (;;) {
        if (checkDependencies(updateSet, unsatisfied))
            return true;
        if (!pullDependencies(repository, unsatisfied, updateSet))
            return false;
        if (terminated)
            return false;
    }
}
