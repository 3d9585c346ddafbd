#include "driver/UpdateRun.h"

#include "config/Config.h"
#include "driver/InstallGate.h"
#include "driver/InstallJournal.h"
#include "driver/InstallProof.h"
#include "driver/KeptCheck.h"
#include "driver/Lifecycle.h"
#include "driver/Recovery.h"
#include "driver/RunReport.h"
#include "driver/Signals.h"
#include "driver/Status.h"
#include "package/Dependency.h"
#include "package/EVR.h"
#include "package/Package.h"
#include "repo/CacheUpkeep.h"
#include "repo/Repository.h"
#include "resolver/Resolver.h"
#include "rpmdb/PackageSignature.h"
#include "rpmdb/RpmDB.h"
#include "support/ChildProcess.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/QuietThread.h"
#include "support/Version.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace {

constexpr const char *HOOK_PROGRAM = "/usr/lib/updater/hook";
constexpr const char *UPDATER_PACKAGE = "updater";
// Not looked up among the updates: it is the name under which the version of the running program
// is offered to the resolver.
constexpr const char *UPDATER_RUNNING = "updater-running";

// Status changes whose failure does not stop the run.
void setStatus(UpdateStatus status, bool syncDir)
{
    // For stages that inform more than protect. Where going on without the record would be
    // dangerous, as just before rpm starts, saveStatus is called directly and its result ends the
    // run.
    if (!saveStatus(status, syncDir) && isLogged(WARNING))
        logMessage(WARNING, "failed updating status file");
}

// True just for a set holding the single name "updater", whether the retry put it there or the
// caller asked for it.
bool isUpdaterOnly(const NameSet &includeSet)
{
    return includeSet.size() == 1 && *includeSet.begin() == UPDATER_PACKAGE;
}

// REBOOT is a success that also asks for a restart, so both values let the next pass go ahead.
bool succeeded(RunResult result)
{
    return result == RunResult::OK || result == RunResult::REBOOT;
}

// Restores the termination signals for a download and catches them again however the
// download ends, so that every later step only records a signal.
class RestoredSignals {
public:
    RestoredSignals() : m_bRestored(restoreTerminationSignals()) {}
    ~RestoredSignals()
    {
        // Covers the early returns between construction and catchAgain(). The report is disarmed
        // first, so that it is tied to a signal only while a signal can end the process.
        if (!m_bCaught) {
            runReport().disarmSignalReport();
            (void)catchTerminationSignals();
        }
    }
    // A copy would have a destructor of its own and catch the signals a second time.
    RestoredSignals(const RestoredSignals &) = delete;
    RestoredSignals &operator=(const RestoredSignals &) = delete;

    bool restored() const { return m_bRestored; }
    // From here on a signal that ends the process leaves the run report of that end.
    void reportOnSignal() { runReport().armSignalReport(); }
    // Catches the signals again now; false when that failed.
    [[nodiscard]] bool catchAgain()
    {
        // Set before the attempt, so the destructor does not repeat it even when catching fails;
        // the caller sees that failure in the result.
        m_bCaught = true;
        runReport().disarmSignalReport();
        return catchTerminationSignals();
    }

private:
    bool m_bRestored;
    bool m_bCaught = false;
};

// The resolver's read of the rpm database, started as soon as the repository update is done
// with the database, so that it runs beside the index's signature check and the primary
// list's download and parse instead of after them. The parse holds the string pool from its
// start to its end, so the thread reads the headers' texts into buffers of its own. They go
// into the pool between two packages of the parse once the read has ended: the buffers are
// gone then long before the parse's end, where a run's memory peaks. Its records are held back
// and written when the resolver takes up the read, where a read in turn would write them.
class InstalledReadAhead {
public:
    explicit InstalledReadAhead(const Config &config) : m_config(config) {}
    // A read nobody took up is waited for and dropped with its records.
    ~InstalledReadAhead()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    InstalledReadAhead(const InstalledReadAhead &) = delete;
    InstalledReadAhead &operator=(const InstalledReadAhead &) = delete;

    // Starts the read on a thread of its own, once; without a thread the read waits for take().
    void start()
    {
        if (m_bStarted)
            return;
        m_bStarted = true;
        // Without a thread to be had the resolver reads in turn.
        m_thread = startQuietThread([this] {
            {
                HeldRecords::Scope hold(m_held);
                // A database that cannot be opened is left to the read in turn, which repairs
                // it where it can.
                m_read = Resolver::readInstalledHeaders(m_config, false);
            }
            m_bEnded.store(true, std::memory_order_release);
        });
    }

    // Between two packages of the parse: puts the texts of a read that has ended into the
    // pool, which the parse's thread holds. Writes no records.
    void internIfEnded()
    {
        if (!m_bEnded.load(std::memory_order_acquire) || !m_thread.joinable())
            return;
        m_thread.join();
        if (m_read.opened) {
            m_interned = Resolver::internRead(std::move(m_read));
            m_bInterned = true;
        }
    }

    // The read ahead with its records written now, or else a read in turn.
    Resolver::InstalledRead take()
    {
        if (m_thread.joinable())
            m_thread.join();
        if (m_bInterned || m_read.opened) {
            m_held.release();
            return m_bInterned ? std::move(m_interned) : Resolver::internRead(std::move(m_read));
        }
        m_held.drop();
        return Resolver::readInstalled(m_config);
    }

private:
    const Config &m_config;
    bool m_bStarted = false;
    std::atomic<bool> m_bEnded = false;
    bool m_bInterned = false;
    std::thread m_thread;
    HeldRecords m_held;
    Resolver::HeadersRead m_read;
    Resolver::InstalledRead m_interned;
};

// The repository's packages may call back into a read ahead, and its primary list's parse ask
// the kept check result, only while the metadata loads.
class BetweenPackagesScope {
public:
    BetweenPackagesScope(Repository &repository, InstalledReadAhead &readAhead, KeptCheck &kept)
        : m_repository(repository)
    {
        m_repository.setBetweenPackages([&readAhead] { readAhead.internIfEnded(); });
        m_repository.setPrimaryWanted([&kept](const RepoDataMap &dataFiles) { return !kept.holds(dataFiles); });
    }
    ~BetweenPackagesScope()
    {
        m_repository.setBetweenPackages({});
        m_repository.setPrimaryWanted({});
    }
    BetweenPackagesScope(const BetweenPackagesScope &) = delete;
    BetweenPackagesScope &operator=(const BetweenPackagesScope &) = delete;

private:
    Repository &m_repository;
};

RunResult loadMetadata(const Config &config, Repository &repository, InstalledReadAhead &readAhead, KeptCheck &kept)
{
    // The installed packages are read ahead unless the kept check result may spare the read.
    const Repository::DatabaseFree databaseFree = [&readAhead, &kept] {
        if (!kept.databaseMatches())
            readAhead.start();
    };
    BetweenPackagesScope betweenPackages(repository, readAhead, kept);
    if (config.cacheOnly) {
        if (!repository.loadFromCache(databaseFree)) {
            if (isLogged(ERROR))
                logMessage(ERROR, "could not load repository data");
            return RunResult::ERROR;
        }
        return RunResult::OK;
    }
    // While the index is fetched a termination signal acts as it did before the
    // process started: nothing is installed yet, so stopping at once is safe.
    RestoredSignals download;
    if (!download.restored() || terminated)
        return RunResult::ERROR;
    download.reportOnSignal();
    bool updated = repository.update("", databaseFree);
    if (!updated && isLogged(ERROR))
        logMessage(ERROR, "could not update repository data");
    if (!download.catchAgain() || !updated)
        return RunResult::ERROR;
    return RunResult::OK;
}

// Pulls repository packages into the update set until every requirement is met or
// nothing more can be pulled.
RunResult closeDependencies(const Config &config, Resolver &resolver, Repository &repository, UpdateSet &updates)
{
    // A file requirement that neither the device nor the primary list answers is looked up in
    // the repository's file lists, fetched for that alone.
    resolver.setFileListLookup(
        [&config, &repository](const std::vector<PoolString> &paths, Resolver::FileHolders &holders) {
            return repository.findFileHolders(paths, !config.cacheOnly, holders);
        });
    DependencySet unsatisfied;
    const bool satisfied = resolver.closeDependencies(repository.packages(), unsatisfied, updates);
    if (terminated)
        return RunResult::ERROR;
    if (resolver.fileListsFailed()) {
        // As for a primary list that cannot be had or read.
        if (isLogged(ERROR))
            logMessage(ERROR, "%s",
                       config.cacheOnly ? "could not load repository data" : "could not update repository data");
        return RunResult::ERROR;
    }
    if (satisfied)
        return RunResult::OK;
    if (isLogged(ERROR)) {
        logMessage(ERROR, "unsatisfied non-file dependencies:");
        for (const Dependency &dependency : unsatisfied) {
            if (!dependency.m_sName.empty() && !dependency.isFileDependency())
                logMessage(ERROR, "\t%s", dependency.toString().c_str());
        }
        logMessage(ERROR, "cannot update");
    }
    return RunResult::FAILED;
}

// A package asks for a newer updater by requiring a higher "updater-running".
RunResult checkUpdaterVersion(Resolver &resolver, const UpdateSet &updates)
{
    // Built as "updater-running = this version" and checked against what the updates require. If a
    // package needs a higher one, the FAILED below leads to the updater-only pass, which can bring
    // in the newer updater first.
    Dependency running(UPDATER_RUNNING, EVR::parse(UPDATER_VERSION), SENSE_EQUAL);
    DependencySet failed;
    if (resolver.checkProvide(running, updates, failed))
        return RunResult::OK;
    if (isLogged(ERROR)) {
        for (const Dependency &dependency : failed)
            logMessage(ERROR, "newer updater required to install: %s", dependency.toString().c_str());
    }
    return RunResult::FAILED;
}

void reportNoUpdates(const Config &config)
{
    if (!config.quiet && isLogged(INFO)) {
        logMessage(INFO, "--- 0 UPDATE(S) ---");
        logMessage(INFO, "no updates");
    }
}

void reportUpdates(const Config &config, const UpdateSet &updates, unsigned count)
{
    // A record per package, thousands of them: written to each output in a few pieces.
    Logger::Burst burst;
    if (!config.quiet && isLogged(INFO)) {
        logMessage(INFO, "--- %u UPDATE(S) ---", count);
        auto release = config.releasePackage.empty() ? updates.end() : updates.find(config.releasePackage);
        auto updater = updates.find(UPDATER_PACKAGE);
        if (release != updates.end())
            logMessage(INFO, "--- FIRMWARE %s-%s ---", release->m_evr.m_sVersion.c_str(),
                       release->m_evr.m_sRelease.c_str());
        else if (updater != updates.end())
            logMessage(INFO, "--- UPDATER %s-%s ---", updater->m_evr.m_sVersion.c_str(),
                       updater->m_evr.m_sRelease.c_str());
    }
    if (isLogged(INFO)) {
        const char *what = config.checkOnly      ? "need to"
                           : config.downloadOnly ? "downloading ahead for"
                           : config.testOnly     ? "testing"
                                                 : "starting";
        logMessage(INFO, "%s update (%u packages):", what, count);
        for (const Package &package : updates)
            logMessage(INFO, "\t%s", baseName(package.location()).c_str());
    }
}

RunResult downloadPackages(Repository &repository, const UpdateSet &updates, unsigned count)
{
    // Like the index, the packages may be abandoned at once on a termination signal.
    RestoredSignals download;
    if (!download.restored() || terminated)
        return RunResult::ERROR;
    if (isLogged(INFO))
        logMessage(INFO, "downloading %d packages", static_cast<int>(count));
    // If a signal ends the process during the download, DOWNLOADING stays in the status file;
    // checkStartupStatus lets the next run start from it.
    setStatus(UpdateStatus::DOWNLOADING, false);
    download.reportOnSignal();
    bool downloaded = repository.getPackages(updates);
    // Takes precedence over the download result: with the signals not caught, rpm could be cut off
    // halfway, so the run ends with ERROR and without a retry.
    if (!download.catchAgain())
        return RunResult::ERROR;
    if (!downloaded) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed downloading packages");
        return RunResult::FAILED;
    }
    return RunResult::OK;
}

// No package whose signature is not acceptable reaches rpm.
RunResult checkSignatures(const Config &config, const UpdateSet &updates)
{
    if (config.noPkgSigCheck)
        return RunResult::OK;
    RpmDB db;
    if (!db.open(!config.checkDbHeaders)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed opening rpm DB");
        return RunResult::ERROR;
    }
    if (!db.hasPublicKeys())
        return RunResult::OK;
    if (isLogged(INFO))
        logMessage(INFO, "verifying package signatures");
    for (const Package &package : updates) {
        if (!db.checkPackageSignature(package.localPath()))
            return RunResult::FAILED;
    }
    return RunResult::OK;
}

// Records the pass's packages and rpm's command in the install journal. An unfinished
// installation recorded there is never installed over.
bool writePassJournal(const ChildProcess &rpm, InstallJournal &journal)
{
    if (installJournalExists()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "an unfinished installation is recorded in '%s', not installing over it",
                       installJournalPath().c_str());
        return false;
    }
    journal.argv = rpm.args();  // the program name first
    return writeInstallJournal(journal);
}

// Reads the pass back from the rpm database and removes the journal of a pass that has
// nothing left to finish. True when every package is proven and the journal is gone.
bool provePass(const ChildProcess &rpm, const InstallJournal &journal, const Config &config)
{
    const Proof proof = proveInstalled(journal.packages, !config.checkDbHeaders);
    // A transaction left half done keeps its journal: it is finished by a recovery, and no
    // later pass installs over it. Only a proven one, or one that rpm itself refused and
    // that changed nothing, has nothing to finish: an rpm that claims success for
    // packages the database lacks may have written their files all the same.
    const bool finished = proof == Proof::PROVEN || (proof == Proof::UNCHANGED && rpm.exitCode() != 0);
    return finished && removeInstallJournal() && proof == Proof::PROVEN;
}

// The lines of rpm's output that say why it failed: its "error:" lines, the indented lines
// that follow them, and indented problem lines ("\tinstalling package x needs 4MB more space
// on the /opt filesystem"), at most MAX_RPM_REASONS.
constexpr std::size_t MAX_RPM_REASONS = 10;

std::vector<std::string> rpmFailureReasons(const std::vector<std::string> &output)
{
    std::vector<std::string> reasons;
    bool afterError = false;
    for (const std::string &line : output) {
        const bool indented = !line.empty() && (line[0] == '\t' || line[0] == ' ');
        if (line.rfind("error:", 0) == 0)
            afterError = true;
        else if (!(afterError && indented))
            afterError = false;
        // rpm lists the problems of its transaction check indented, with or without an
        // "error:" heading before them.
        const bool problem = indented && (line.find(" needs ") != std::string::npos ||
                                          line.find(" conflicts with ") != std::string::npos ||
                                          line.find(" is needed by ") != std::string::npos);
        if (!afterError && !problem)
            continue;
        std::size_t start = line.find_first_not_of(" \t");
        if (line.rfind("error: ", 0) == 0)
            start = line.find_first_not_of(' ', 6);
        if (start != std::string::npos)
            reasons.push_back(line.substr(start));
        if (reasons.size() == MAX_RPM_REASONS)
            break;
    }
    return reasons;
}

// What the hook's posttest or postupdate stage learns in UPDATER_RESULT of the test or the
// installation it follows: rpm ended with 0; rpm ended with another code (given in
// UPDATER_RPM_EXIT_CODE); rpm was never started (the test or update stage failed, the
// status could not be written, a termination signal, rpm could not be started); rpm was
// killed.
constexpr const char *OUTCOME_OK = "ok";
constexpr const char *OUTCOME_FAILED = "failed";
constexpr const char *OUTCOME_NOT_STARTED = "not-started";
constexpr const char *OUTCOME_INTERRUPTED = "interrupted";

// The stage after a test or update stage. Every path out of a pass whose test or update
// stage ran passes here once, so that a hook that stopped services for the installation
// can always start them again; its result is ignored.
void runPostHook(bool test, unsigned count, const char *outcome, int rpmExitCode = -1)
{
    std::vector<std::string> env{std::string("UPDATER_RESULT=") + outcome};
    if (rpmExitCode >= 0)
        env.push_back("UPDATER_RPM_EXIT_CODE=" + std::to_string(rpmExitCode));
    (void)runHook(test ? "posttest" : "postupdate", std::to_string(count), env);
}

// The status must still be writable once the packages are downloaded: a full state
// directory found only before rpm starts costs the downloads and the hook stages, and
// leaves no record of the stage. Two blocks of room (the status file and its temporary
// copy during the replacement) is the least that works; the report only warns when it
// cannot be written.
constexpr std::uint64_t STATE_SPACE_NEEDED = std::uint64_t{8} * 1024;

RunResult installPackages(const Config &config, const UpdateSet &updates, unsigned count)
{
    const bool test = config.testOnly;
    ChildProcess rpm("rpm");
    RunResult success;
    if (test) {
        rpm.addArg("--test");
        if (isLogged(INFO))
            logMessage(INFO, "testing package(s) update");
        success = RunResult::OK;
    } else {
        rpm.addArg("--define=__nofsync nofsync");
        rpm.addArg("-v");
        if (isLogged(INFO))
            logMessage(INFO, "updating package(s)");
        success = config.noReboot ? RunResult::OK : RunResult::REBOOT;
    }
    rpm.addArg("-U");
    InstallJournal journal;
    for (const Package &package : updates) {
        rpm.addArg(package.localPath());
        journal.packages.push_back(journalPackage(package));
    }

    if (terminated) {
        runPostHook(test, count, OUTCOME_NOT_STARTED);
        return RunResult::ERROR;
    }
    // Durable before rpm touches anything: a crash from here on is found at the next start.
    // The journal, the second record of the installation, comes first: a status file lost
    // with a crash no longer hides an interrupted transaction.
    const bool journaled = test || writePassJournal(rpm, journal);
    if (!journaled || !saveStatus(test ? UpdateStatus::TESTING : UpdateStatus::UPDATING, true)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed setting status file for launching rpm, cannot continue");
        // rpm never ran: the journal just written names nothing (one found there stays)
        if (journaled && !test)
            (void)removeInstallJournal();
        runPostHook(test, count, OUTCOME_NOT_STARTED);
        return RunResult::ERROR;
    }
    if (!rpm.run()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed starting rpm to install packages, no packages upgraded");
        setStatus(UpdateStatus::READY, true);
        runPostHook(test, count, OUTCOME_NOT_STARTED);
        if (!test)
            (void)removeInstallJournal();
        return RunResult::FAILED;
    }
    if (!test)
        sync();
    if (!rpm.exited()) {
        if (test) {
            if (isLogged(WARNING))
                logMessage(WARNING, "rpm was interrupted while testing package(s) installation");
            runPostHook(test, count, OUTCOME_INTERRUPTED);
            return RunResult::ERROR;
        }
        if (isLogged(FATAL))
            logMessage(FATAL, "rpm was interrupted, installation may be incomplete; SYSTEM MAY BE CORRUPTED");
        setStatus(UpdateStatus::CORRUPTED, false);
        runPostHook(test, count, OUTCOME_INTERRUPTED);
        return RunResult::FATAL;
    }
    // rpm finished on its own: record that before the hook runs, so that a crash or a
    // kill during the hook does not leave UPDATING behind for a completed installation.
    const bool recorded = saveStatus(UpdateStatus::PKGSDONE, true);
    if (!recorded && isLogged(WARNING))
        logMessage(WARNING, "failed updating status file");
    // The proof comes before the hook as well: a kill during the hook leaves no journal
    // behind a proven installation.
    const bool proven = test || !recorded || provePass(rpm, journal, config);
    runPostHook(test, count, rpm.exitCode() == 0 && proven ? OUTCOME_OK : OUTCOME_FAILED, rpm.exitCode());
    if (!recorded && !test) {
        // UPDATING stays on disk: a reboot would bring up a device that refuses every run.
        if (isLogged(FATAL))
            logMessage(FATAL, "failed recording the end of the installation in the status file; not rebooting, "
                              "SYSTEM MAY BE CORRUPTED");
        return RunResult::FATAL;
    }
    if (rpm.exitCode() != 0) {
        if (isLogged(ERROR)) {
            logMessage(ERROR, "package installation FAILED (exit code %i)", rpm.exitCode());
            // rpm's own words (a dependency, the space a file system lacks, a failed
            // scriptlet) as errors of their own, so that they reach the run report.
            for (const std::string &reason : rpmFailureReasons(rpm.outputLines()))
                logMessage(ERROR, "rpm: %s", reason.c_str());
        }
        return RunResult::FAILED;
    }
    if (!proven)
        return RunResult::FAILED;
    if (isLogged(INFO))
        logMessage(INFO, "packages %s OK", test ? "tested" : "installed");
    return success;
}

}  // namespace

std::string hookStartFault(const std::string &path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return "'" + path + "' is missing";
    if (!S_ISREG(info.st_mode))
        return "'" + path + "' is not a file";
    if (access(path.c_str(), X_OK) != 0)
        return "'" + path + "' is not executable";
    // A script whose interpreter is missing fails in exec with "No such file or directory"
    // for a file that is there.
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (!file)
        return std::string();
    char line[256] = {};
    const bool read = std::fgets(line, sizeof(line), file) != nullptr;
    std::fclose(file);
    if (!read || line[0] != '#' || line[1] != '!')
        return std::string();
    std::string interpreter(line + 2);
    interpreter.erase(0, interpreter.find_first_not_of(" \t"));
    interpreter.erase(std::min(interpreter.find_first_of(" \t\r\n"), interpreter.size()));
    if (!interpreter.empty() && access(interpreter.c_str(), X_OK) != 0)
        return "'" + path + "' names the interpreter '" + interpreter + "', which is missing";
    return std::string();
}

RunResult runHook(const std::string &stage, const std::string &data, const std::vector<std::string> &env)
{
    ChildProcess hook(HOOK_PROGRAM);
    hook.addArg(stage);
    hook.addArg(UPDATER_VERSION);
    if (!data.empty())
        hook.addArg(data);
    for (const std::string &entry : env)
        hook.addEnv(entry);
    if (isLogged(INFO))
        logMessage(INFO, "running %s hook", stage.c_str());
    if (!hook.run()) {
        if (isLogged(WARNING))
            logMessage(WARNING, "failed starting hook, continuing anyways");
        return RunResult::OK;
    }
    if (!hook.exited()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "hook was interrupted");
        return RunResult::ERROR;
    }
    if (stage == "init" && hook.exitCode() == HOOK_EXIT_NOT_NOW) {
        announceDeferral(hookDeferral(hook.lastOutputLine()));
        return RunResult::DEFERRED;
    }
    if (hook.exitCode() != 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "hook failed (exit code %i)", hook.exitCode());
        // A hook that cannot be executed ends its child with 1 as well: say which fault it is.
        if (hook.exitCode() == 1 && isLogged(WARNING)) {
            const std::string fault = hookStartFault(HOOK_PROGRAM);
            if (!fault.empty())
                logMessage(WARNING,
                           "the hook %s: no update runs without it (an example is "
                           "/usr/share/doc/updater/examples/hook)",
                           fault.c_str());
        }
        return RunResult::FAILED;
    }
    return RunResult::OK;
}

RunResult runUpdate(const Config &config, const NameSet &includeSet, const NameSet &excludeSet,
                    const NameSet &excludeGroups, const NameSet &pullSet, Repository &repository, unsigned &count,
                    std::uint64_t *bytesNeeded)
{
    count = 0;
    InstalledReadAhead readAhead(config);
    KeptCheck kept(config, repository, includeSet.empty() && excludeSet.empty() && excludeGroups.empty());
    RunResult result = loadMetadata(config, repository, readAhead, kept);
    if (result != RunResult::OK)
        return result;
    runReport().noteIndex(repository.dataFiles());
    if (kept.held()) {
        reportNoUpdates(config);
        return RunResult::OK;
    }

    UpdateSet updates;
    {
        Resolver resolver;
        if (!resolver.init(config, readAhead.take())) {
            if (isLogged(ERROR))
                logMessage(ERROR, "could not initialize resolver");
            return RunResult::ERROR;
        }
        runReport().noteInstalled(resolver.installed());
        // A release package name that no package has is a typing error in the product's
        // layout: the real release package would go into the first pass. Said by the check.
        const std::string &release = config.releasePackage;
        if (config.checkOnly && !release.empty() && isLogged(WARNING) && !repository.packages().contains(release) &&
            !(resolver.installed() && resolver.installed()->contains(release)))
            logMessage(WARNING, "release package '%s' of the configuration is neither installed nor in the repository",
                       release.c_str());
        updates = resolver.findUpdates(repository.packages(), includeSet, excludeSet, excludeGroups, pullSet);
        if (updates.empty()) {
            kept.keepEmpty();
            reportNoUpdates(config);
            return RunResult::OK;
        }
        result = closeDependencies(config, resolver, repository, updates);
        if (result != RunResult::OK)
            return result;
        result = checkUpdaterVersion(resolver, updates);
        if (result != RunResult::OK)
            return result;
        runReport().noteUpdates(updates, resolver.installed());
    }

    const unsigned updateCount = static_cast<unsigned>(updates.size());
    count = updateCount;
    reportUpdates(config, updates, updateCount);
    if (config.checkOnly) {
        if (bytesNeeded)
            *bytesNeeded = repository.bytesToFetch(updates);
        return RunResult::OK;
    }

    if (terminated || !ignoreSighup())
        return RunResult::ERROR;
    if (!checkFreeSpace(STATE_DIR, STATE_SPACE_NEEDED, "the status files"))
        return RunResult::FAILED;
    result = runHook("download");
    if (result != RunResult::OK)
        return result;
    result = downloadPackages(repository, updates, updateCount);
    if (result != RunResult::OK)
        return result;
    result = checkSignatures(config, updates);
    if (result != RunResult::OK || config.downloadOnly)
        return result;
    // The window closed while the packages came (a long download, a clock set across it):
    // nothing is installed outside it. With the download ahead they wait in the cache.
    if (!config.testOnly) {
        if (const std::optional<Deferral> deferral = windowClosed(config, std::time(nullptr))) {
            announceDeferral(*deferral);
            return RunResult::DEFERRED;
        }
    }
    result = runHook(config.testOnly ? "test" : "update", std::to_string(updateCount));
    if (result != RunResult::OK) {
        runPostHook(config.testOnly, updateCount, OUTCOME_NOT_STARTED);
        return result;
    }
    result = installPackages(config, updates, updateCount);
    if (succeeded(result))
        runReport().passSucceeded();
    return result;
}

namespace {

// The passes over one repository: a check pass and the two installing passes, or a
// single pass, plus at most one pass for the updater alone.
class PassLoop {
public:
    PassLoop(const Config &config, const NameSet &packageNames, Repository &repository)
        : m_config(config), m_repository(repository), m_includeSet(packageNames),
          m_pullSet(config.addonPackages.begin(), config.addonPackages.end()),
          m_bTwoPass(packageNames.empty() && !config.checkOnly), m_bNamesGiven(!packageNames.empty()),
          m_bKeepPackages(config.fleet.window.set && config.fleet.window.downloadAhead),
          // packages installed by the recovery at start-up need the reboot like a pass's
          m_bRebootNeeded(installationRecovered() && !config.noReboot)
    {}

    RunResult run();
    // The run's result is ERROR, yet an earlier pass installed packages that need the reboot.
    bool rebootAfterError() const { return m_bRebootAfterError; }

private:
    RunResult runPasses();
    void skipEmptyPasses();
    // The updates the check pass found wait (see InstallGate): the download ahead, then the
    // deferral. Returns the run's result.
    RunResult defer(const Deferral &deferral);
    void decideUpdateState(RunResult last);

    const Config &m_config;
    Repository &m_repository;
    NameSet m_includeSet;
    const NameSet m_pullSet;
    bool m_bTwoPass;
    const bool m_bNamesGiven;
    unsigned m_iFirstCount = 0;
    unsigned m_iHandledCount = 0;
    // With the download ahead, packages stay in the cache until a run installs them.
    const bool m_bKeepPackages;
    bool m_bRebootNeeded;
    bool m_bRebootAfterError = false;
};

RunResult PassLoop::defer(const Deferral &deferral)
{
    if (deferral.reason == "window" && m_bKeepPackages) {
        // The whole update set of the check, fetched and proven now, so that the window is
        // spent installing. A failure is the run's, as any failed download is.
        Config config = m_config;
        config.cacheOnly = true;
        config.quiet = true;
        config.downloadOnly = true;
        unsigned count = 0;
        const RunResult result = runUpdate(config, m_includeSet, {}, {}, m_pullSet, m_repository, count);
        if (result != RunResult::OK)
            return result == RunResult::FAILED ? RunResult::ERROR : result;
    }
    announceDeferral(deferral);
    return RunResult::OK;
}

RunResult PassLoop::runPasses()
{
    const NameSet updaterOnly{UPDATER_PACKAGE};
    RunResult result = RunResult::OK;
    for (int pass = 0;; ++pass) {
        Config config = m_config;
        setStatus(UpdateStatus::ANALYZING, false);
        // A test installs nothing, so a later pass of the same run tests the same packages
        // again: they stay in the cache until the run ends instead of being fetched twice.
        if (!m_config.noCacheClean && !m_bKeepPackages && !(m_config.testOnly && pass > 0))
            (void)m_repository.cleanPackageCache(true, journalPackageFiles());
        NameSet excludeSet;
        NameSet excludeGroups;
        if (pass == 0) {
            if (m_bTwoPass)
                config.checkOnly = true;
        } else {
            // The metadata loaded by the first pass is reused.
            config.cacheOnly = true;
            if (m_bTwoPass && pass == 1) {
                config.quiet = true;
                excludeSet.insert(m_config.addonPackages.begin(), m_config.addonPackages.end());
                if (!m_config.releasePackage.empty())
                    excludeSet.insert(m_config.releasePackage);
                excludeGroups.insert(m_config.addonGroups.begin(), m_config.addonGroups.end());
                if (!m_config.quiet && isLogged(INFO))
                    logMessage(INFO, "pass 1: all but add-ons");
            } else if (m_bTwoPass) {
                config.quiet = true;
                if (!m_config.quiet && isLogged(INFO))
                    logMessage(INFO, "pass 2: add-ons");
                m_bTwoPass = false;
            }
        }

        // Once a pass has installed, the run goes on to its end whatever the window: stopping
        // halfway would leave the device half updated.
        if (m_iHandledCount > 0 || m_bRebootNeeded)
            config.fleet.window.set = false;
        // Only a full run that installs waits; the check pass decides it.
        const bool gated = pass == 0 && m_bTwoPass && !m_config.testOnly && holdsUpdates(m_config);
        std::uint64_t bytesNeeded = 0;

        unsigned count = 0;
        runReport().beginPass(pass);
        const unsigned long warningsBefore = theLogger().warningCount();
        result = runUpdate(config, m_includeSet, excludeSet, excludeGroups, m_pullSet, m_repository, count,
                           gated && meteredRuleApplies(m_config) ? &bytesNeeded : nullptr);
        if (result == RunResult::DEFERRED)
            return RunResult::OK;
        if (gated && result == RunResult::OK && count > 0) {
            if (const std::optional<Deferral> deferral =
                    holdUpdates(m_config, m_repository, bytesNeeded, std::time(nullptr))) {
                m_iFirstCount = count;
                return defer(*deferral);
            }
        }
        if (m_iFirstCount == 0)
            m_iFirstCount = count;
        // Only a pass that installed its packages counts: one whose download or rpm failed
        // changed nothing that would make the update state PENDING.
        if (!config.checkOnly && succeeded(result))
            m_iHandledCount += count;

        // A warning of the check pass (a package of a foreign architecture, say) would be
        // written again by each installing pass: then they are made as before.
        if (m_bTwoPass && pass == 0 && result == RunResult::OK && count == 0 &&
            theLogger().warningCount() == warningsBefore) {
            skipEmptyPasses();
            return result;
        }
        if (result == RunResult::FAILED) {
            // A transaction left half done keeps its journal, and no pass installs over it:
            // a retry could only fail, after reading a database that may have just failed.
            if (m_includeSet != updaterOnly && !installJournalExists()) {
                if (isLogged(ERROR))
                    logMessage(ERROR, "failed updating, will try updating updater only");
                if (!m_config.quiet && isLogged(INFO))
                    logMessage(INFO, "--- RETRY UPDATER ONLY ---");
                m_bTwoPass = false;
                m_includeSet = updaterOnly;
                continue;
            }
            result = RunResult::ERROR;
        } else if (result == RunResult::REBOOT) {
            m_bRebootNeeded = true;
        } else if (result == RunResult::OK && m_includeSet == updaterOnly && count == 0) {
            // The updater package itself had no update, so the retry cured nothing.
            result = RunResult::ERROR;
        }
        if (!(succeeded(result) && m_bTwoPass))
            return result;
    }
}

// The check pass found nothing and warned of nothing: the installing passes would choose
// among the same packages against the same installed ones with exclusions added, so they would
// find nothing either, and being quiet they would write no record of their own. They are not
// made; only their announcements are, so the run's records stay what they were.
// Their status (ANALYZING again) and cache cleaning would rewrite what is already there.
void PassLoop::skipEmptyPasses()
{
    if (!m_config.quiet && isLogged(INFO)) {
        logMessage(INFO, "pass 1: all but add-ons");
        logMessage(INFO, "pass 2: add-ons");
    }
    m_bTwoPass = false;
}

void PassLoop::decideUpdateState(RunResult last)
{
    // A test run installs nothing: it leaves the state a check would leave, so that device
    // management never takes a dry run for a device brought up to date.
    const unsigned installed = m_config.testOnly ? 0 : m_iHandledCount;
    UpdateState state = readUpdateState();
    // A run that started, so its status allowed it, and completed replaces CORRUPTED.
    const bool completed = installed >= m_iFirstCount && succeeded(last);
    if (state != UpdateState::CORRUPTED || completed) {
        if (installed > 0 && (installed < m_iFirstCount || isUpdaterOnly(m_includeSet)))
            state = UpdateState::PENDING;
        else if (completed)
            state = UpdateState::COMPLETE;
        else if (state != UpdateState::PENDING && m_iFirstCount > 0)
            state = UpdateState::AVAILABLE;
    }
    if (state != UpdateState::NONE)
        saveUpdateState(state);
}

RunResult PassLoop::run()
{
    const RunResult last = runPasses();
    // Packages fetched ahead stay until a run installs them; packages proven but not installed
    // (a later file failed, rpm refused, a test run) stay for the next run. Either kind stays
    // only as long as the repository names it.
    const bool keep = m_bKeepPackages && m_iHandledCount == 0 && m_iFirstCount > 0;
    if (!m_config.noCacheClean)
        (void)m_repository.cleanPackageCache(keep || !succeeded(last) || m_config.testOnly, journalPackageFiles());
    if (!m_bNamesGiven)
        decideUpdateState(last);

    if (succeeded(last) && m_iHandledCount > 0 && m_iHandledCount < m_iFirstCount && !isUpdaterOnly(m_includeSet) &&
        !m_config.checkOnly && !m_config.testOnly) {
        if (isLogged(FATAL))
            logMessage(FATAL, "failed passing all updates but update process succeeded, SYSTEM MAY BE CORRUPTED\n");
        setStatus(UpdateStatus::CORRUPTED, false);
        return RunResult::FATAL;
    }
    // An interrupted installation outweighs the reboot an earlier pass asked for: the
    // device keeps its CORRUPTED status and the run reports FATAL instead of success.
    if (last == RunResult::FATAL)
        return RunResult::FATAL;
    // The worst pass decides: a failure after a pass that asked for the reboot is still the
    // run's result, and the reboot follows all the same.
    // A termination signal is no failure of a pass: the run was asked to stop.
    if (m_bRebootNeeded && last == RunResult::ERROR && !terminated)
        m_bRebootAfterError = true;
    if (m_bRebootNeeded && !m_bRebootAfterError)
        return RunResult::REBOOT;
    return last;
}

// Ends the run before any pass: the status goes back to READY.
int endBeforePasses(RunResult result)
{
    if (result != RunResult::FATAL)
        setStatus(UpdateStatus::READY, false);
    return static_cast<int>(result);
}

}  // namespace

int performUpdateRun(const Config &config, const NameSet &packageNames)
{
    RunResult result = runHook("init");
    if (result != RunResult::OK) {
        // A failing init hook is an ordinary error of the run: the exit statuses know
        // nothing of FAILED.
        if (result == RunResult::FAILED)
            result = RunResult::ERROR;
        else if (result == RunResult::DEFERRED)
            result = RunResult::OK;
        return endBeforePasses(result);
    }

    if (config.repositories.empty()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "no repositories configured, nothing to do");
        return endBeforePasses(RunResult::ERROR);
    }
    const RepositoryDef *active = nullptr;
    for (const RepositoryDef &def : config.repositories) {
        if (def.isEnabled()) {
            active = &def;
            break;
        }
    }
    if (!active) {
        if (isLogged(ERROR))
            logMessage(ERROR, "no active repository, nothing to do");
        return endBeforePasses(RunResult::ERROR);
    }
    if (!config.quiet && isLogged(INFO))
        logMessage(INFO, "updating packages from repository '%s' (URI '%s')", active->name.c_str(),
                   active->location.c_str());

    auto packages = std::make_unique<PackageList>();
    bool rebootAfterError = false;
    {
        Repository repository(config, *active);
        runReport().setRepository(active->id, repository.uri());
        if (!repository.isFileURI() && !config.cacheOnly && config.maxWaitTime > 0 && !randomDelay(config.maxWaitTime))
            return endBeforePasses(RunResult::ERROR);
        if (terminated)
            return endBeforePasses(RunResult::ERROR);
        PassLoop passes(config, packageNames, repository);
        result = passes.run();
        rebootAfterError = passes.rebootAfterError();
        *packages = repository.takePackages();
    }
    buryPackages(std::move(packages));
    if (result != RunResult::FATAL)
        setStatus(UpdateStatus::READY, false);
    return rebootAfterError ? EXIT_STATUS_REBOOT_AFTER_ERROR : static_cast<int>(result);
}
