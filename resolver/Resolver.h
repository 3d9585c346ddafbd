#pragma once

#include "package/Dependency.h"
#include "package/Package.h"
#include "package/RichDependency.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct Config;
class FutureSystem;
class InstalledHeaders;

// Which repository packages a dependency pull may take.
enum PullMode : int {
    PULL_ALL_AVAILABLE = 0,
    PULL_UPDATES_ONLY = 1,
    PULL_SKIP_UPDATES = 2,
};

// "all available", "updates only", "skip updates"; "unknown" for any other value.
const char *pullModeName(int mode);

// Decides what an update pass installs: picks the update set from the repository's package
// list against the installed packages, checks the dependencies of the future system and
// pulls further repository packages where something is missing.
class Resolver {
public:
    Resolver();
    ~Resolver();
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    // Reads the installed packages from the rpm database (header checks as the configuration
    // asks). A second initialisation is refused.
    [[nodiscard]] bool init(const Config &config);
    // init(config) in two steps: readInstalled does all of its work with the rpm database and
    // touches no resolver, so it may run ahead on a thread of its own while nothing else uses
    // the database; init(config, read) then takes up what it read. Without mayRecover a
    // database that cannot be opened is left as it is (opened false, no repair).
    struct InstalledRead;
    [[nodiscard]] static InstalledRead readInstalled(const Config &config, bool mayRecover = true);
    // readInstalled in two steps again: the database's part, which leaves the string pool
    // alone (a list's parse may hold it meanwhile), then the texts into the pool, which
    // writes no records.
    struct HeadersRead;
    [[nodiscard]] static HeadersRead readInstalledHeaders(const Config &config, bool mayRecover = true);
    [[nodiscard]] static InstalledRead internRead(HeadersRead read);
    [[nodiscard]] bool init(const Config &config, InstalledRead read);
    // Takes the installed packages as given instead of reading the rpm database (tests,
    // benchmarks). Refused like init(config) when already initialised; a null list fails
    // with the record of an unreadable database.
    [[nodiscard]] bool init(std::unique_ptr<PackageList> installed);

    // The installed packages; null before a successful init.
    const PackageList *installed() const { return m_pInstalled.get(); }

    // The update set: for each name, the best repository package that updates, replaces or
    // is pulled for the device. The name sets are looked up by exact name; an empty include
    // set restricts nothing.
    [[nodiscard]] UpdateSet findUpdates(const PackageList &repository, const std::set<std::string> &includeSet,
                                        const std::set<std::string> &excludeSet,
                                        const std::set<std::string> &excludeGroups,
                                        const std::set<std::string> &pullSet) const;

    // True when one of the candidate's obsoletes entries hits an installed package.
    [[nodiscard]] bool obsoletesInstalled(const Package &candidate) const;
    // True when the candidate is newer than every installed package of its name, or, with
    // none of its name installed, when it obsoletes an installed package.
    [[nodiscard]] bool updatesInstalled(const Package &candidate) const;

    // Fills unsatisfied with the non-file requirements of the future system (installed
    // packages not replaced by name, plus the update set) that nothing in it provides.
    // True when it stays empty.
    [[nodiscard]] bool checkDependencies(const UpdateSet &updateSet, DependencySet &unsatisfied) const;
    // Adds the best repository package of each name not yet chosen whose provides meet an
    // unsatisfied requirement, and removes the requirements met. True when something was pulled.
    [[nodiscard]] bool pullPackages(const PackageList &repository, int mode, DependencySet &unsatisfied,
                                    UpdateSet &updateSet) const;
    // pullPackages with PULL_UPDATES_ONLY, then with PULL_SKIP_UPDATES; true when either pulled.
    [[nodiscard]] bool pullDependencies(const PackageList &repository, DependencySet &unsatisfied,
                                        UpdateSet &updateSet) const;
    // Fills failed with the requirements of the update set on the provide's name that the
    // provide does not meet. True when it stays empty.
    [[nodiscard]] bool checkProvide(const Dependency &provide, const UpdateSet &updateSet, DependencySet &failed) const;

    // The whole closure: check, pull, check again until everything is satisfied (true), a
    // pull adds nothing (false), or a termination request was recorded after a pull (false;
    // the caller tests the flag). unsatisfied holds what is still missing.
    [[nodiscard]] bool closeDependencies(const PackageList &repository, DependencySet &unsatisfied,
                                         UpdateSet &updateSet) const;

    // The repository packages that hold each path by the repository's file lists (which name
    // every file, where the primary list names only some), by the pool id of the path.
    using FileHolders = std::unordered_map<std::uint32_t, std::vector<const Package *>>;
    // Finds the holders of these paths among the packages of the repository list the closure
    // is given; false when the file lists cannot be had or read (after the records).
    using FileListLookup = std::function<bool(const std::vector<PoolString> &paths, FileHolders &holders)>;
    // Where the closure asks for a file requirement that neither the device nor the primary
    // list answers; without one such a requirement is left to rpm's own check.
    void setFileListLookup(FileListLookup lookup) { m_fileListLookup = std::move(lookup); }
    // True when a look-up failed: the closure then ends unsatisfied, and the run as for a
    // repository whose data cannot be read.
    bool fileListsFailed() const { return m_bFileListsFailed; }

    // The names of the installed packages that hold each path, by the pool id of the path.
    using FileOwners = std::unordered_map<std::uint32_t, std::vector<PoolString>>;
    // Adds the installed owners of these paths to the map (an empty list where nobody holds one).
    using FileLookup = std::function<void(const std::vector<PoolString> &paths, FileOwners &owners)>;

    // What readInstalled found: the database could be opened, the installed packages (null
    // when they could not be read) and the owners of their file requirements.
    struct InstalledRead {
        bool opened = false;
        std::unique_ptr<PackageList> installed;
        FileOwners owners;
    };

    // What readInstalledHeaders found: the database could be opened, the installed packages'
    // headers (null when they could not be read) and the owners of their file requirements.
    struct HeadersRead {
        bool opened = false;
        std::unique_ptr<InstalledHeaders> headers;
        std::vector<std::pair<std::string_view, std::vector<std::string>>> owners;
    };

private:
    // How a requirement stands in the future system. A file requirement that neither the
    // device nor the repository's lists can place is left to rpm's own check.
    enum Verdict { MET, UNMET, LEFT_TO_RPM };

    void adoptInstalled(std::unique_ptr<PackageList> installed);
    Verdict judge(const Dependency &req, const FutureSystem &future) const;
    // Does the package itself meet the (non-rich) dependency: a provide, a listed file, or a
    // file the rpm database gives it.
    bool packageMeets(const Package &pkg, const Dependency &leaf) const;
    // Does the part of a rich dependency hold in the future system (only: in that one package).
    bool holds(const RichDependency &tree, const RichDependency::Node &node, const Package *only,
               const FutureSystem &future) const;
    // The candidates that make the part of a rich dependency hold, added to pulls: for "or"
    // those of the first alternative the candidates can meet without a conflict with the
    // future system or with what pulls holds. False (pulls as it was) when they cannot.
    bool pullFor(const RichDependency &tree, const RichDependency::Node &node, const FutureSystem &future,
                 const std::vector<const Package *> &candidates, std::vector<const Package *> &pulls) const;
    // The runs of a repository list (packages of one name) with the names their packages
    // provide or list, in one array: what a pull scans for outstanding names.
    struct RunIndex {
        const PackageList *list = nullptr;
        std::size_t size = 0;
        std::vector<PackageList::const_iterator> starts;  // of every run, then the list's end
        std::vector<std::uint32_t> offsets;               // into names, of every run, then the end
        std::vector<std::uint32_t> names;                 // pool ids
    };
    const RunIndex &runIndex(const PackageList &repository) const;
    // The parsed tree of a rich dependency; null when rpm rejects its text.
    const RichDependency *richTree(const Dependency &dep) const;
    const std::vector<PoolString> &fileOwners(PoolString path) const;
    void lookUpFiles(const std::vector<PoolString> &paths) const;
    // Does a package of the repository last given list the path (as a file or a provide).
    bool repositoryLists(PoolString path) const;
    // The best package for the device of a run of repository packages of one name: the highest
    // EVR among those that may replace the installed packages of the name (same architecture,
    // or one of the two architecture-independent). Among equal EVRs the earliest in the list,
    // except for a name new to the device, where the architecture rpm scores best wins. Null
    // when none may replace. With trace, the packages passed over are logged.
    // With slot, the builds that may replace that installed package alone are looked at.
    const Package *bestOfRun(PackageList::const_iterator first, PackageList::const_iterator last, bool trace,
                             const Package *slot = nullptr) const;
    // The builds of a run that may update the device: for a name new to it the best of the
    // run; for an installed name, for each installed package the best build that may replace
    // it (so two builds for a name installed in two architectures), each build once. Whether
    // a build is newer than what it replaces is left to the caller.
    void buildsOfRun(PackageList::const_iterator first, PackageList::const_iterator last, bool trace,
                     std::vector<const Package *> &builds) const;
    // Where an architecture-independent build is among several, keeps the newest build alone.
    static void keepOneIndependent(std::vector<const Package *> &builds);
    // True when the candidate is newer than every installed package of its name that it may
    // replace. With trace, each installed package looked at is logged.
    bool newerThanReplaced(const Package &candidate, bool trace) const;
    // True when the candidate, new to the device, obsoletes installed packages that all have
    // an update of their own in the repository past the obsoleted range (and allowed by the
    // include set): the rename would replace nothing that the run leaves as it is.
    bool renameIsMoot(const PackageList &repository, const Package &candidate,
                      const std::unordered_set<PoolString> &include) const;
    // The installed package's own update in the repository (a newer build that may replace
    // it, allowed by the include set); null when there is none.
    const Package *ownUpdate(const PackageList &repository, const Package &installed,
                             const std::unordered_set<PoolString> &include) const;
    // The installed package that taking these builds of a name new to the device would erase
    // without a replacement: one they obsolete (rpm erases it whatever its architecture), of
    // an architecture none of them may replace, whose update (by updateOf) is missing or
    // obsoleted too. Null when there is none.
    const Package *strandedBy(const std::vector<const Package *> &builds,
                              const std::function<const Package *(const Package &)> &updateOf) const;
    // True when the package conflicts with a package of the future system or of pending (or
    // one of those with it); a package of its own name does not count, as it replaces that.
    bool conflictsInFuture(const Package &pkg, const FutureSystem &future,
                           const std::vector<const Package *> &pending) const;
    // Asks the file lists for the open file requirements of the chosen packages that nothing
    // else answers.
    void lookUpListedFiles(const std::vector<std::pair<const Package *, Dependency>> &open,
                           const UpdateSet &updateSet) const;
    // rpm's score of an architecture for this device, lower is closer; unknown ones last.
    int archScore(PoolString arch) const;
    // True when a package of the candidate's name is installed in the same or a newer version.
    bool installedAtOrAbove(const Package &candidate) const;
    // The installed packages of this name (an empty range when there are none).
    PackageList::ConstRange installedNamed(PoolString name) const;

    std::unique_ptr<PackageList> m_pInstalled;
    // The installed packages by the pool id of their name: one hash look-up instead of a
    // walk down the tree with text comparisons, for every repository name of every pull.
    std::unordered_map<std::uint32_t, PackageList::ConstRange> m_mInstalledByName;
    // Architecture scores by the pool id of the architecture.
    mutable std::unordered_map<std::uint32_t, int> m_mArchScores;
    // File requirements: the installed owners found so far and how to find more (the rpm
    // database's file index after init(config); the installed packages' lists otherwise).
    FileLookup m_fileLookup;
    mutable FileOwners m_mFileOwners;
    mutable bool m_bInstalledFilesKnown = false;  // the installed lists went into m_mFileOwners
    // The repository list last given to the selection or a pull, and the paths its packages list.
    mutable const PackageList *m_pRepository = nullptr;
    mutable const PackageList *m_pIndexedRepository = nullptr;
    mutable std::unordered_set<std::uint32_t> m_repositoryFiles;
    mutable std::unique_ptr<RunIndex> m_pRunIndex;
    // File requirements answered by the repository's file lists: the paths asked, their
    // holders, each holder's paths, and whether a look-up failed.
    FileListLookup m_fileListLookup;
    mutable std::unordered_set<std::uint32_t> m_askedFiles;
    mutable FileHolders m_mFileHolders;
    mutable std::unordered_map<const Package *, std::vector<PoolString>> m_mHeldFiles;
    mutable bool m_bFileListsFailed = false;
    // Rich dependencies as rpm parses them, by the pool id of their text; null when rejected.
    mutable std::unordered_map<std::uint32_t, std::unique_ptr<RichDependency>> m_mRichTrees;
};
