#pragma once

struct Config;

// The instance lock lives in a directory that only root can write, so that no other user can
// take its name away, put something in its place or give it a second name. Older versions of
// the updater locked LEGACY_LOCK_FILE in the world-writable lock directory; while such an
// instance still runs (one that is installing this version, say), its lock is honoured too.
constexpr const char *LOCK_DIR = "/run/updater";
constexpr const char *LOCK_FILE = "/run/updater/lock";
constexpr const char *LEGACY_LOCK_FILE = "/var/lock/updater";

// Takes the instance lock LOCK_FILE with config.lockTimeout; false: exit path, status 1.
// LOCK_DIR is created 0700; an existing one must be root's own directory (one open to
// others is narrowed to 0700). The lock file is created 0600, root's own file open to others
// is narrowed to 0600, and anything else at the path (damage only root could have made: a
// directory, a FIFO, a file of another user) is replaced with a WARNING "replacing lock file
// '%s' not owned by root". So is a lock file with a second name, but only once its lock is
// held: the second name can never let a second instance run, nor have the PID line written
// into the other file.
[[nodiscard]] bool acquireCacheLock(const Config &config);
// The same with the timeout in seconds (tries once a second, lockTimeout + 1 tries in all).
[[nodiscard]] bool acquireCacheLock(int lockTimeout);
// One try of the instance lock, without waiting.
enum class LockTry {
    TAKEN,   // this process holds the lock now, until releaseCacheLock()
    HELD,    // another process holds it; nothing was logged
    FAILED,  // no lock file could be had; the ERROR was logged
};
[[nodiscard]] LockTry tryCacheLock();
// Gives up the lock that tryCacheLock (or acquireCacheLock) took.
void releaseCacheLock();
