#pragma once

// The proof of an installation, read back from the rpm database: rpm can fail half way
// through a transaction (a full or read-only database) and still exit with 0, so its exit
// status alone proves nothing.

#include "driver/InstallJournal.h"

#include <functional>
#include <string>
#include <vector>

enum class Proof {
    PROVEN,      // every package installed at its build, no older build of one left beside it
    PARTIAL,     // some of the new builds are installed, but not all as they should be
    UNCHANGED,   // none of the new builds is installed
    UNREADABLE,  // the database cannot be opened or searched: nothing is known
};

// PROVEN when every package is installed at its epoch, version and release (and
// architecture, where it names one) and no older build of the same name and architecture is
// left beside it. Otherwise ERROR "rpm database does not show the installation of: %s" naming
// each package that differs and how; a database that cannot be read proves nothing.
// Without report the differences are not logged (a caller that only asks).
[[nodiscard]] Proof proveInstalled(const std::vector<JournalPackage> &packages, bool skipHeaderChecks,
                                   bool report = true);

// Runs job in a child process and hands its text back in answer: a job on the rpm database
// that the library makes die (SIGBUS on a full disk) fails instead of ending the updater.
// False with the reason in answer when the child did not answer.
[[nodiscard]] bool answerInChild(const std::function<std::string()> &job, std::string &answer);

// One line of rpm -V's output: true when it shows a file whose size or content differs from
// its package, or that is missing. Configuration and %ghost files, other attributes (mode,
// owner, time) and lines that are no file's result are not damage.
[[nodiscard]] bool verifyLineShowsDamage(const std::string &line);
