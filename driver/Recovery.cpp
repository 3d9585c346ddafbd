#include "driver/Recovery.h"

#include "config/Config.h"
#include "driver/InstallJournal.h"
#include "driver/InstallProof.h"
#include "driver/RunReport.h"
#include "driver/Status.h"
#include "driver/UpdateRun.h"
#include "package/Checksum.h"
#include "package/Package.h"
#include "repo/Repository.h"
#include "rpmdb/RpmDB.h"
#include "support/ChildProcess.h"
#include "support/FileHandles.h"
#include "support/Logger.h"
#include "support/TempFile.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

bool s_bRecovered = false;

// The failed recoveries are counted per journal, by the digest of its bytes: a new journal
// (or none, for a CORRUPTED status without one) starts again at 0.
std::string failureKey()
{
    const std::string digest = installJournalDigest();
    return digest.empty() ? "none" : digest;
}

int failedRecoveries(const std::string &key)
{
    std::ifstream file(RECOVERY_FAILURES_FILE);
    std::string stored;
    int count = 0;
    if (file >> stored >> count && stored == key && count > 0)
        return count;
    return 0;
}

void saveFailedRecoveries(const std::string &key, int count)
{
    if (count == 0) {
        (void)unlink(RECOVERY_FAILURES_FILE);
        return;
    }
    const std::string text = key + " " + std::to_string(count) + "\n";
    TempFile temp;
    const bool ok = temp.createUnique(std::string(RECOVERY_FAILURES_FILE) + ".XXXXXX") &&
                    write(temp.fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    fsync(temp.fd()) == 0 && temp.close() && temp.commit(RECOVERY_FAILURES_FILE);
    if (!ok && isLogged(WARNING))
        logMessage(WARNING, "failed recording the failed recovery in '%s' (%s)", RECOVERY_FAILURES_FILE,
                   errnoText().c_str());
}

// What the operator can do about a device that refuses to update.
void adviseOperator()
{
    if (isLogged(INFO))
        logMessage(INFO,
                   "to repair the device, run 'updater --recover', or check the device by hand (rpm -Va), "
                   "remove the install journal '%s' and write READY into the status file '%s'",
                   INSTALL_JOURNAL_FILE, STATUS_FILE);
}

const RepositoryDef *activeRepository(const Config &config)
{
    for (const RepositoryDef &def : config.repositories) {
        if (def.isEnabled())
            return &def;
    }
    return nullptr;
}

// One recovery: the steps in order, each logging its own failure.
class Recovery {
public:
    Recovery(const Config &config, const RepositoryDef *def) : m_config(config)
    {
        if (def)
            m_pRepository = std::make_unique<Repository>(config, *def);
    }

    // The step that failed, or null on success.
    const char *run();

private:
    bool readJournal();
    bool databaseReadable();
    bool checkDatabase();
    bool packageIntact(const JournalPackage &package);
    bool fetchAgain(const std::vector<const JournalPackage *> &damaged);
    bool checkPackages();
    bool checkSignatures();
    void removeRpmLeftovers();
    bool runRpm();
    bool verifyFiles();
    bool noDuplicates();

    const Config &m_config;
    std::unique_ptr<Repository> m_pRepository;
    InstallJournal m_journal;
};

bool Recovery::readJournal()
{
    if (!installJournalExists())
        return true;
    if (!m_pRepository) {
        if (isLogged(ERROR))
            logMessage(ERROR, "no active repository, cannot check the install journal");
        return false;
    }
    return readInstallJournal(m_journal, m_pRepository->packageDir()) == JournalRead::OK;
}

// In a child process, as the proof of a pass: the database the recovery finds may be the
// one rpm failed on.
bool Recovery::databaseReadable()
{
    std::string answer;
    const bool answered = answerInChild(
        [this] {
            RpmDB db;
            return db.open(!m_config.checkDbHeaders) && db.readInstalledPackages() != nullptr ? "yes" : "no";
        },
        answer);
    if (!answered && isLogged(ERROR))
        logMessage(ERROR, "failed reading the rpm database (%s)", answer.c_str());
    return answered && answer == "yes";
}

bool Recovery::checkDatabase()
{
    if (databaseReadable())
        return true;
    if (isLogged(WARNING))
        logMessage(WARNING, "rebuilding the rpm database");
    ChildProcess rebuild("rpmdb");
    rebuild.addArg("--rebuilddb");
    if (!rebuild.run() || !rebuild.exited() || rebuild.exitCode() != 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed rebuilding the rpm database");
        return false;
    }
    RpmDB::resetRecoveryAttempted();
    return databaseReadable();
}

bool Recovery::packageIntact(const JournalPackage &package)
{
    if (access(package.path.c_str(), F_OK) != 0)
        return false;
    Checksum checksum;
    checksum.m_sType = PoolString(package.checksumType);
    checksum.m_sValue = DigestText(package.checksum);
    return checksum.verify(package.path);
}

// The repository's own record of each damaged package, the same build with the same checksum
// and cache file, downloaded and proven again as for an update.
bool Recovery::fetchAgain(const std::vector<const JournalPackage *> &damaged)
{
    if (!m_pRepository->loadFromCache() && !m_pRepository->update("")) {
        if (isLogged(ERROR))
            logMessage(ERROR, "could not update repository data");
        return false;
    }
    UpdateSet selection;
    for (const JournalPackage *wanted : damaged) {
        const Package *found = nullptr;
        for (const Package &package : m_pRepository->packages()) {
            if (package.m_sName.str() == wanted->name && package.m_sArch.str() == wanted->arch &&
                package.m_evr.m_iEpoch == wanted->epoch && package.m_evr.m_sVersion.str() == wanted->version &&
                package.m_evr.m_sRelease.str() == wanted->release && package.m_checksum.m_sValue == wanted->checksum &&
                package.m_checksum.m_sType.str() == wanted->checksumType && package.localPath() == wanted->path) {
                found = &package;
                break;
            }
        }
        if (!found) {
            if (isLogged(ERROR))
                logMessage(ERROR, "the repository no longer offers %s", wanted->label().c_str());
            return false;
        }
        if (isLogged(INFO))
            logMessage(INFO, "fetching %s again", wanted->label().c_str());
        selection.insert(*found);
    }
    if (!m_pRepository->getPackages(selection)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed downloading packages");
        return false;
    }
    return true;
}

bool Recovery::checkPackages()
{
    std::vector<const JournalPackage *> damaged;
    for (const JournalPackage &package : m_journal.packages) {
        if (!packageIntact(package)) {
            if (isLogged(WARNING))
                logMessage(WARNING, "package file '%s' is missing or damaged", package.path.c_str());
            damaged.push_back(&package);
        }
    }
    if (!damaged.empty() && !fetchAgain(damaged))
        return false;
    for (const JournalPackage *package : damaged) {
        if (!packageIntact(*package)) {
            if (isLogged(ERROR))
                logMessage(ERROR, "package file '%s' does not match the install journal", package->path.c_str());
            return false;
        }
    }
    return checkSignatures();
}

// As before an install: no package whose signature is not acceptable reaches rpm.
bool Recovery::checkSignatures()
{
    if (m_config.noPkgSigCheck)
        return true;
    RpmDB db;
    if (!db.open(!m_config.checkDbHeaders)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed opening rpm DB");
        return false;
    }
    if (!db.hasPublicKeys())
        return true;
    if (isLogged(INFO))
        logMessage(INFO, "verifying package signatures");
    for (const JournalPackage &package : m_journal.packages) {
        if (!db.checkPackageSignature(package.path))
            return false;
    }
    return true;
}

// rpm writes each file as "PATH;TID" (the transaction's ID, its start time in hex) and
// renames it into place. An interrupted rpm leaves such files behind, and an rpm with the
// same ID (the next boot within the same second, or a clock without a battery that starts
// at the same time again) fails on them with "File exists". Those of the journal's
// packages are removed before rpm runs again.
void Recovery::removeRpmLeftovers()
{
    std::map<std::string, std::set<std::string>> namesByDir;
    {
        RpmDB db;
        if (!db.open(!m_config.checkDbHeaders))
            return;
        for (const JournalPackage &package : m_journal.packages) {
            std::vector<std::string> files;
            if (!db.packageFileNames(package.path, files))
                continue;
            for (const std::string &file : files) {
                const std::size_t slash = file.rfind('/');
                if (slash != std::string::npos && slash + 1 < file.size())
                    namesByDir[file.substr(0, slash + 1)].insert(file.substr(slash + 1));
            }
        }
    }
    int removed = 0;
    for (const auto &[dir, names] : namesByDir) {
        const DirPtr listing(opendir(dir.c_str()));
        while (const dirent *entry = listing ? readdir(listing.get()) : nullptr) {
            const std::string name = entry->d_name;
            const std::size_t mark = name.rfind(';');
            if (mark == std::string::npos || name.size() - mark != 9 ||
                name.find_first_not_of("0123456789abcdef", mark + 1) != std::string::npos ||
                names.count(name.substr(0, mark)) == 0)
                continue;
            if (unlink((dir + name).c_str()) == 0)
                ++removed;
        }
    }
    if (removed > 0 && isLogged(INFO))
        logMessage(INFO, "removed %d file(s) an interrupted rpm left behind", removed);
}

// rpm on exactly the journal's packages, under the status rules of an install: what it had
// done already is done again, what it had not is done now.
bool Recovery::runRpm()
{
    std::vector<std::string> files;
    for (const JournalPackage &package : m_journal.packages)
        files.push_back(package.path);
    const std::vector<std::string> argv = installArguments(files);
    ChildProcess rpm(argv.front());
    for (std::size_t i = 1; i < argv.size(); ++i) {
        rpm.addArg(argv[i]);
        if (argv[i] == "-U") {
            rpm.addArg("--replacepkgs");
            rpm.addArg("--replacefiles");
        }
    }
    if (!saveStatus(UpdateStatus::UPDATING, true)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed setting status file for launching rpm, cannot continue");
        return false;
    }
    removeRpmLeftovers();
    if (!rpm.run()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed starting rpm to install packages, no packages upgraded");
        return false;
    }
    sync();
    if (!rpm.exited()) {
        if (isLogged(FATAL))
            logMessage(FATAL, "rpm was interrupted, installation may be incomplete; SYSTEM MAY BE CORRUPTED");
        return false;
    }
    if (!saveStatus(UpdateStatus::PKGSDONE, true)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed updating status file");
        return false;
    }
    if (rpm.exitCode() != 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "package installation FAILED (exit code %i)", rpm.exitCode());
        return false;
    }
    return true;
}

// rpm -V of the journal's packages: a changed content or a missing file fails. As rpm
// documents it, a configuration file may have been changed on purpose and a %ghost file's
// content is not the package's, so neither counts.
bool Recovery::verifyFiles()
{
    if (m_journal.packages.empty())
        return true;
    ChildProcess verify("rpm");
    verify.addArg("-V");
    verify.addArg("--nodeps");
    verify.addArg("--noscripts");
    for (const JournalPackage &package : m_journal.packages)
        verify.addArg(package.label());
    std::vector<std::string> lines;
    verify.keepOutput(&lines);
    if (!verify.run() || !verify.exited()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed verifying the installed files");
        return false;
    }
    bool clean = true;
    for (const std::string &line : lines) {
        if (verifyLineShowsDamage(line)) {
            if (isLogged(ERROR))
                logMessage(ERROR, "installed file differs from its package: %s", line.c_str());
            clean = false;
        }
    }
    return clean;
}

// Without a journal nothing names the transaction: the whole database is looked at, and a
// name with two builds of one architecture is what an interrupted upgrade leaves.
bool Recovery::noDuplicates()
{
    RpmDB db;
    std::unique_ptr<PackageList> installed;
    if (!db.open(!m_config.checkDbHeaders) || !(installed = db.readInstalledPackages()))
        return false;
    std::map<std::pair<std::string, std::string>, int> builds;
    bool clean = true;
    for (const Package &package : *installed) {
        // Keys are imported as builds of one name.
        if (package.m_sName.str() == "gpg-pubkey")
            continue;
        if (++builds[{package.m_sName.str(), package.m_sArch.str()}] == 2) {
            if (isLogged(ERROR))
                logMessage(ERROR, "rpm database holds more than one build of %s.%s", package.m_sName.str().c_str(),
                           package.m_sArch.str().c_str());
            clean = false;
        }
    }
    return clean;
}

const char *Recovery::run()
{
    if (!readJournal())
        return "journal";
    if (isLogged(WARNING))
        logMessage(WARNING, "recovering the interrupted installation of %d package(s)",
                   static_cast<int>(m_journal.packages.size()));
    if (!checkDatabase())
        return "database";
    if (!checkPackages())
        return "packages";
    if (runHook("recover", std::to_string(m_journal.packages.size())) != RunResult::OK)
        return "hook";
    if (!m_journal.packages.empty() && !runRpm())
        return "rpm";
    if (m_journal.packages.empty() ? !noDuplicates()
                                   : proveInstalled(m_journal.packages, !m_config.checkDbHeaders) != Proof::PROVEN)
        return "proof";
    if (!verifyFiles())
        return "verify";
    if (!removeInstallJournal())
        return "journal";
    if (!saveStatus(UpdateStatus::READY, true)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed updating status file");
        return "status";
    }
    saveUpdateState(UpdateState::PENDING);
    runReport().noteRecovered();
    if (isLogged(INFO))
        logMessage(INFO, "recovered the interrupted installation");
    return nullptr;
}

// A journal that names nothing left to finish, beside a status that tells where the run was
// cut off: PKGSDONE (rpm ended, the journal was not removed yet) with every package proven
// installed, or a status from before UPDATING (the journal was written, rpm never started)
// with none of them installed. The journal is removed then. False when it is refused, when
// the database shows otherwise or when it cannot be removed.
bool staleJournal(const Config &config, UpdateStatus status)
{
    const bool ended = status == UpdateStatus::PKGSDONE;
    const bool beforeRpm = status == UpdateStatus::DELAYING || status == UpdateStatus::ANALYZING ||
                           status == UpdateStatus::DOWNLOADING || status == UpdateStatus::TESTING;
    const RepositoryDef *def = activeRepository(config);
    if ((!ended && !beforeRpm) || !def)
        return false;
    InstallJournal journal;
    if (readInstallJournal(journal, Repository(config, *def).packageDir()) != JournalRead::OK ||
        proveInstalled(journal.packages, !config.checkDbHeaders, ended) != (ended ? Proof::PROVEN : Proof::UNCHANGED))
        return false;
    if (isLogged(INFO))
        logMessage(INFO, ended ? "the installation recorded in the install journal was completed"
                               : "the installation recorded in the install journal never started");
    return removeInstallJournal();
}

bool refuseCorrupted(int &exitStatus)
{
    if (isLogged(FATAL))
        logMessage(FATAL, "system is corrupted cannot update");
    if (!saveStatus(UpdateStatus::CORRUPTED, false) && isLogged(WARNING))
        logMessage(WARNING, "failed updating status file");
    adviseOperator();
    exitStatus = 2;
    return false;
}

}  // namespace

bool startupAllowsRun(const Config &config, bool forced, int &exitStatus)
{
    UpdateStatus status = UpdateStatus::READY;
    if (!readStartupStatus(status, exitStatus))
        return false;
    const bool journal = installJournalExists();
    const bool interrupted = status == UpdateStatus::UPDATING || status == UpdateStatus::CORRUPTED || journal;
    if (status == UpdateStatus::REBOOTING || !interrupted)
        return checkStartupStatus(status, exitStatus);

    // A journal beside a status that says the run was cut off where no transaction was left
    // half done: the proof tells whether anything is left to finish.
    if (journal && staleJournal(config, status))
        return checkStartupStatus(status, exitStatus);

    if (!config.recoverInstalls && !forced) {
        // The journal is the second record of an interrupted installation: whatever the
        // status file says, the device is treated as one whose installation was cut off.
        if (status != UpdateStatus::CORRUPTED)
            status = UpdateStatus::UPDATING;
        return checkStartupStatus(status, exitStatus);
    }

    const std::string key = failureKey();
    const int failures = failedRecoveries(key);
    if (!forced && failures >= MAX_RECOVERY_FAILURES) {
        if (isLogged(ERROR))
            logMessage(ERROR, "recovery of the interrupted installation failed %d times, not trying again", failures);
        return refuseCorrupted(exitStatus);
    }

    const char *failedStep = Recovery(config, activeRepository(config)).run();
    if (failedStep == nullptr) {
        saveFailedRecoveries(key, 0);
        s_bRecovered = true;
        return true;
    }
    if (isLogged(ERROR))
        logMessage(ERROR, "recovery of the interrupted installation failed at step '%s'", failedStep);
    saveFailedRecoveries(key, failures + 1);
    return refuseCorrupted(exitStatus);
}

bool installationRecovered()
{
    return s_bRecovered;
}
