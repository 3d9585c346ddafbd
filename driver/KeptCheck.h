#pragma once

#include "repo/Repository.h"
#include "support/Version.h"

#include <string>
#include <string_view>

struct Config;

// The result of the last check that found nothing to update, kept in the repository cache
// directory as the file "check-result", so that a device checking an unchanged repository day
// after day neither parses the primary list nor reads its installed packages again.
//
// Invariant: a file whose keys all equal the current ones says that a check over exactly these
// inputs found no update and wrote no record at INFO or above while it read the list and the
// installed packages. The keys are what decides that outcome:
//   index    the SHA-256 of the accepted index's bytes (which name every data file's checksum);
//   primary  the primary entry's checksum as the index gives it, type and value;
//   rpmdb    rpm's database cookie, which any install or erase, of a key too, changes;
//   context  the SHA-256 of the settings that decide the check besides those: the updater's
//            version, the repository URI, the rpm platform, architecture, system and version,
//            the header checks, the release package, the add-on packages and groups.
// The check is a function of these alone, so a file with equal keys is right however old it is.
// It is written without a sync: a power cut can only leave an old file (right for its own keys),
// none, or a damaged one, and the last line's digest over everything before it turns a damaged
// or truncated file into no file. Any doubt (a missing, foreign, damaged or unknown file, a key
// that differs, a record written during the check) means the full check runs, as without it.
//
// Format, every line ending in a newline, nothing else in the file:
//   updater check result 1
//   index <64 hex digits>
//   primary <type>:<value>
//   rpmdb <cookie>
//   context <64 hex digits>
//   updates 0
//   sum <64 hex digits: SHA-256 of all the lines before this one>
struct KeptCheckKeys {
    std::string index;
    std::string primary;
    std::string database;
    std::string context;

    bool operator==(const KeptCheckKeys &other) const = default;
};

// The file's text for these keys.
std::string renderKeptCheck(const KeptCheckKeys &keys);
// Reads the text back; false for anything but a text renderKeptCheck could have written.
[[nodiscard]] bool parseKeptCheck(std::string_view text, KeptCheckKeys &keys);
// Reads the file; false when it is missing, not a regular file, not the updater's own (another
// owner, or writable by group or others), too large, or does not parse. Writes no record above
// DEBUG.
[[nodiscard]] bool readKeptCheck(const std::string &path, KeptCheckKeys &keys);
// Replaces the file (a temporary file and a rename, no sync; see above). DEBUG on failure.
bool writeKeptCheck(const std::string &path, const KeptCheckKeys &keys);

// The context key of the invariant above; version: the updater's (tests give another).
std::string keptCheckContext(const Config &config, const std::string &repositoryURI,
                             std::string_view version = UPDATER_VERSION);

// One pass's use of the kept result. The pass asks at two points of its metadata load: when the
// repository is done with the rpm database (databaseMatches: may the resolver's read wait?) and
// before the primary list is parsed (holds: may the parse and the resolver be skipped?). A pass
// that restricts its choice (package names, exclusions) neither uses nor keeps a result.
class KeptCheck {
public:
    KeptCheck(const Config &config, const Repository &repository, bool unrestricted);
    KeptCheck(const KeptCheck &) = delete;
    KeptCheck &operator=(const KeptCheck &) = delete;

    // Reads rpm's cookie (once) and the kept file; true when its database and context keys are
    // the current ones, so that the kept result may well hold.
    bool databaseMatches();
    // True when the kept result holds for the index just loaded. Otherwise the full check runs
    // and the records it writes are counted from here on (see keepEmpty).
    bool holds(const RepoDataMap &dataFiles);
    // Whether holds() said so: the pass found nothing without looking.
    bool held() const { return m_bHeld; }
    // The full check found nothing: keeps that result when the pass may (a check that reports:
    // check-only and not quiet, with an unrestricted choice), the logger let every
    // record at INFO or above through and none was written since holds(), the database is still
    // as its cookie said before the check, and the file does not hold these keys already.
    void keepEmpty();

private:
    bool readCookie(std::string &cookie) const;

    const Config &m_config;
    const Repository &m_repository;
    const bool m_bUnrestricted;
    const std::string m_sPath;
    bool m_bCookieRead = false;
    bool m_bFileRead = false;
    bool m_bFileValid = false;
    bool m_bHeld = false;
    bool m_bWatching = false;
    unsigned long m_iNoticesAtStart = 0;
    KeptCheckKeys m_current;
    KeptCheckKeys m_kept;
};
