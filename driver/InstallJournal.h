#pragma once

// The install journal: the second record of an installation in progress, beside the UPDATING
// status. Written crash-safely before rpm installs a pass and removed once the pass has ended
// and PKGSDONE is recorded, it names exactly what rpm was given, so that an interrupted
// installation can be finished and proven at a later start even when the status file was
// lost with it.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct Package;

inline constexpr const char *INSTALL_JOURNAL_FILE = "/var/lib/updater/install-journal";

// One package of the pass as rpm was given it.
struct JournalPackage {
    std::string name;
    std::int32_t epoch = 0;
    std::string version;
    std::string release;
    std::string arch;
    std::string checksumType;
    std::string checksum;
    std::string path;  // the file in the package cache

    // "name-version-release.arch", with "epoch:" before the version when it is not 0.
    std::string label() const;
};

struct InstallJournal {
    std::vector<JournalPackage> packages;
    std::vector<std::string> argv;  // rpm's argument vector, the program name first
};

// The journal entry of a downloaded repository package.
JournalPackage journalPackage(const Package &package);

// The argument vector of an installing rpm run on these files, the program first.
std::vector<std::string> installArguments(const std::vector<std::string> &files);

// Writes the journal crash-safely: a temporary file of mode 0600, synced, renamed into place
// and the directory synced. ERROR "failed writing install journal '%s' (%s)" on failure, when
// the previous journal (if any) stays as it was.
[[nodiscard]] bool writeInstallJournal(const InstallJournal &journal);

enum class JournalRead {
    NONE,     // there is no journal
    OK,       // read and checked
    REFUSED,  // there is one but it cannot be trusted; the ERROR says why
};
// Reads and checks the journal: root's own regular file of mode 0600, complete, every
// package file directly inside packageDir (which ends in "/"), and the argument vector the one
// the updater writes for those files.
[[nodiscard]] JournalRead readInstallJournal(InstallJournal &journal, const std::string &packageDir);

// True when a journal (or anything else) is at its path.
bool installJournalExists();
// Removes the journal and syncs the directory. ERROR "failed removing install journal '%s'
// (%s)" on failure; a missing journal is removed already.
[[nodiscard]] bool removeInstallJournal();
// The package files a journal names, read without the checks (empty without a journal): the
// cache keeps them until the journal is gone.
std::set<std::string> journalPackageFiles();
// SHA-256 of the journal's bytes as text; empty without a readable journal.
std::string installJournalDigest();

// Tests only: the journal is looked up below this directory instead of the root.
void setInstallJournalRootForTests(const std::string &root);
std::string installJournalPath();
