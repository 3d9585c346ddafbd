#include "driver/InstanceLock.h"

#include "config/Config.h"
#include "driver/Lifecycle.h"
#include "driver/Signals.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The descriptor that holds the instance lock; it stays open until the process ends.
int s_iLockFd = -1;

// How many times the lock file is opened (or put in place anew) before giving up. Only root
// can change the lock directory, so a round is lost only to another root process; only a
// fault repeats forever.
constexpr int LOCK_FILE_ROUNDS = 5;

// Only root's own regular file can carry the lock. One with a second name is still opened and
// locked, but it is replaced only once its lock is held (see lockInstance): replacing it
// beforehand would let this instance lock a new file while the old one's holder still runs,
// and writing the PID line through it would change the file of the other name.
bool isOwnLockFile(const struct stat &info)
{
    return S_ISREG(info.st_mode) && info.st_uid == 0;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Makes sure the lock directory exists as root's own directory that no one else can write.
// It is made with mode 0700; root's own directory open to others is narrowed to 0700 (root
// made it, so narrowing takes nothing from anyone); anything else is refused with an ERROR,
// as the lock could not keep another user out of it.
bool prepareLockDirectory()
{
    const std::string dir = rooted(LOCK_DIR);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed creating lock file '%s' (%s).", rooted(LOCK_FILE).c_str(), errnoText().c_str());
        return false;
    }
    const UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.isOpen() || fstat(fd.get(), &info) != 0 || info.st_uid != 0) {
        if (fd.isOpen())
            errno = EPERM;
        if (isLogged(ERROR))
            logMessage(ERROR, "lock directory '%s' is not a directory of root's own (%s)", dir.c_str(),
                       errnoText().c_str());
        return false;
    }
    if ((info.st_mode & 07777) != 0700 && fchmod(fd.get(), 0700) != 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed narrowing lock directory '%s' to mode 0700 (%s)", dir.c_str(),
                       errnoText().c_str());
        return false;
    }
    return true;
}

// Puts a fresh lock file (mode 0600) in the place of what was found at path, seen being what
// was examined there. The new file is prepared under a unique name and swapped in, so the
// path is never missing; and only the very thing examined is taken away, never a lock file
// that another root instance put in place meanwhile. False with errno when nothing could be
// put in place; the caller opens the path again.
bool replaceLockFile(const std::string &path, const struct stat &seen)
{
    // Until it is swapped in, the guard's name is the new file; after the swap the name holds
    // what was taken out of the way, and the guard removes that instead.
    TempFile fresh;
    if (!fresh.createUnique(path + ".XXXXXX"))
        return false;
    if (renameat2(AT_FDCWD, fresh.path().c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT)
            return true;  // gone already: the next open creates the file
        if (errno != EINVAL)
            return false;
        // A filesystem that cannot swap: replace by name, a directory being removed first.
        struct stat now {};
        if (lstat(path.c_str(), &now) != 0 || !sameFile(now, seen))
            return true;
        if (S_ISDIR(now.st_mode) && rmdir(path.c_str()) != 0)
            return false;
        return fresh.commit(path);
    }
    struct stat taken {};
    if (lstat(fresh.path().c_str(), &taken) == 0 && !sameFile(taken, seen)) {
        // Someone replaced it first: give theirs back, ours is removed by the guard.
        (void)renameat2(AT_FDCWD, fresh.path().c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
        return true;
    }
    if (S_ISDIR(taken.st_mode))
        (void)rmdir(fresh.path().c_str());
    return true;
}

// Opens the lock file for locking, so that only root can open it: a new file gets mode 0600,
// root's own file readable by others is narrowed to 0600 on the open descriptor (the same
// file: a root instance holding it stays in force), and anything else at the path is
// replaced with a WARNING. Opening never follows a link and never waits. -1 after an ERROR
// when no lock file can be had.
int openLockFile(const std::string &path)
{
    for (int round = 0; round < LOCK_FILE_ROUNDS; ++round) {
        UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat info {};
        if (fd.isOpen()) {
            if (fstat(fd.get(), &info) != 0)
                break;
        } else {
            const int openErrno = errno;
            if (lstat(path.c_str(), &info) != 0) {
                if (errno == ENOENT)
                    continue;  // removed since the open: try again
                errno = openErrno;
                break;
            }
            if (isOwnLockFile(info)) {
                errno = openErrno;
                break;
            }
        }
        if (fd.isOpen() && isOwnLockFile(info)) {
            // Root can always change its own file's mode; were it to fail, the lock would work
            // all the same, only as open to others as before. A file with a second name is
            // left as it is: it is replaced once locked.
            if ((info.st_mode & 07777) != 0600 && info.st_nlink == 1)
                (void)fchmod(fd.get(), 0600);
            return fd.release();
        }
        fd.reset();
        if (isLogged(WARNING))
            logMessage(WARNING, "replacing lock file '%s' not owned by root", path.c_str());
        if (!replaceLockFile(path, info))
            break;
        errno = EEXIST;  // what remains if every round found something else at the path
    }
    if (isLogged(ERROR))
        logMessage(ERROR, "failed creating lock file '%s' (%s).", path.c_str(), errnoText().c_str());
    return -1;
}

// Whether the locked descriptor still is the file at path. A file that another instance
// replaced while this one waited guards nothing: the lock must be taken on the new one.
bool stillAtPath(int fd, const std::string &path)
{
    struct stat held {};
    struct stat named {};
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && sameFile(held, named);
}

// Whether the lock that keeps fd from being locked is a read lock.
bool heldByReader(int fd, const struct flock &wanted)
{
    struct flock holder = wanted;
    return fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type == F_RDLCK;
}

// Whether an instance of an older version holds its lock on the legacy lock file. Only root's
// own regular file with one name can be such an instance's: anything another user made or
// linked there is passed over, so no user can hold a run up through the world-writable
// directory. The file is only looked at, never created, changed or locked.
bool legacyInstanceRuns()
{
    const UniqueFd fd(open(rooted(LEGACY_LOCK_FILE).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd.isOpen() || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 || info.st_nlink != 1)
        return false;
    struct flock holder {};
    holder.l_type = F_WRLCK;
    holder.l_whence = SEEK_SET;
    // Instances take the write lock; a read lock is someone who could open the file to read.
    return fcntl(fd.get(), F_GETLK, &holder) == 0 && holder.l_type == F_WRLCK;
}

enum class LockResult { TAKEN, HELD, FAILED };

// Takes the write lock on the lock file, trying once a second while another process holds
// it (or an older instance its legacy lock): lockTimeout + 1 tries, with the INFO every ten
// tries. HELD: given up because the lock stayed held (or a termination signal came), with
// errno saying why and no record; FAILED: an ERROR was written. TAKEN: fd holds the lock, and
// the PID line is written.
LockResult lockInstance(const std::string &path, int lockTimeout, UniqueFd &fd)
{
    if (!prepareLockDirectory())
        return LockResult::FAILED;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;

    int tries = 0;
    bool locked = false;
    for (int round = 0; !locked && round < LOCK_FILE_ROUNDS; ++round) {
        fd.reset(openLockFile(path));
        if (!fd.isOpen())
            return LockResult::FAILED;
        // Children (hook, rpm, shutdown) must not inherit the lock.
        const int fdFlags = fcntl(fd.get(), F_GETFD);
        if (fdFlags >= 0)
            fcntl(fd.get(), F_SETFD, fdFlags | FD_CLOEXEC);
        for (;;) {
            ++tries;
            int lockErrno = 0;
            if (fcntl(fd.get(), F_SETLK, &lock) == 0) {
                // Held while the older instance ends, so that newer ones queue behind this one.
                if (!legacyInstanceRuns()) {
                    locked = true;
                    break;
                }
                lockErrno = EAGAIN;
            } else {
                lockErrno = errno;
                if (lockErrno != EAGAIN && lockErrno != EACCES) {
                    if (isLogged(ERROR))
                        logMessage(ERROR, "failed acquiring lock file '%s' (%s)", path.c_str(), errnoText().c_str());
                    return LockResult::FAILED;
                }
                if (heldByReader(fd.get(), lock)) {
                    // Instances only ever take the write lock: a read lock is a root process
                    // that opened the file to read it, and no instance holds it now.
                    if (isLogged(WARNING))
                        logMessage(WARNING, "replacing lock file '%s' read-locked by another process", path.c_str());
                    struct stat info {};
                    if (fstat(fd.get(), &info) == 0 && replaceLockFile(path, info)) {
                        --tries;  // not a wait for another instance
                        break;
                    }
                }
            }
            if (tries > lockTimeout) {
                errno = lockErrno;
                return LockResult::HELD;
            }
            if (tries % 10 == 1 && isLogged(INFO))
                logMessage(INFO, "cache lock held by another instance, will timeout in %i secs",
                           lockTimeout - tries + 1);
            sleep(1);
            if (terminated != 0) {
                errno = lockErrno;
                return LockResult::HELD;
            }
        }
        if (locked && !stillAtPath(fd.get(), path))
            locked = false;
        struct stat held {};
        if (locked && fstat(fd.get(), &held) == 0 && held.st_nlink > 1) {
            // Holding its lock, no instance can be running on the linked file: it is swapped for
            // a fresh one, whose lock is taken next (or waited for, should another instance be
            // quicker), and the other name keeps its bytes.
            if (isLogged(WARNING))
                logMessage(WARNING, "replacing lock file '%s' not owned by root", path.c_str());
            if (!replaceLockFile(path, held)) {
                if (isLogged(ERROR))
                    logMessage(ERROR, "failed creating lock file '%s' (%s).", path.c_str(), errnoText().c_str());
                return LockResult::FAILED;
            }
            locked = false;
            --tries;  // not a wait for another instance
        }
    }
    if (!locked) {
        if (isLogged(ERROR)) {
            errno = EAGAIN;
            logMessage(ERROR, "failed acquiring lock file '%s' (%s)", path.c_str(), errnoText().c_str());
        }
        return LockResult::FAILED;
    }
    if (tries > 1 && isLogged(INFO))
        logMessage(INFO, "other instance terminated, got cache lock");

    if (ftruncate(fd.get(), 0) != 0) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed truncating lock file '%s' (%s)", path.c_str(), errnoText().c_str());
        return LockResult::FAILED;
    }
    char line[32];
    const int length = snprintf(line, sizeof(line), "%10i\n", static_cast<int>(getpid()));
    if (write(fd.get(), line, static_cast<size_t>(length)) != length && isLogged(WARNING))
        logMessage(WARNING, "failed writing PID to lock file '%s'.", path.c_str());
    return LockResult::TAKEN;
}

}  // namespace

bool acquireCacheLock(const Config &config)
{
    return acquireCacheLock(config.lockTimeout);
}

bool acquireCacheLock(int lockTimeout)
{
    const std::string path = rooted(LOCK_FILE);
    UniqueFd fd;
    switch (lockInstance(path, lockTimeout, fd)) {
    case LockResult::TAKEN:
        s_iLockFd = fd.release();
        return true;
    case LockResult::HELD:
        if (terminated == 0 && isLogged(ERROR)) {
            logMessage(ERROR, "failed acquiring lock file '%s' (%s)", path.c_str(), errnoText().c_str());
            // Who holds it: the process the operator waits for or stops.
            struct flock holder {};
            holder.l_type = F_WRLCK;
            holder.l_whence = SEEK_SET;
            if (fd.isOpen() && fcntl(fd.get(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && isLogged(INFO))
                logMessage(INFO, "the lock is held by the process with PID %d (another update run)",
                           static_cast<int>(holder.l_pid));
        }
        return false;
    case LockResult::FAILED:
        break;
    }
    return false;
}

LockTry tryCacheLock()
{
    UniqueFd fd;
    switch (lockInstance(rooted(LOCK_FILE), 0, fd)) {
    case LockResult::TAKEN:
        s_iLockFd = fd.release();
        return LockTry::TAKEN;
    case LockResult::HELD:
        return LockTry::HELD;
    case LockResult::FAILED:
        break;
    }
    return LockTry::FAILED;
}

void releaseCacheLock()
{
    if (s_iLockFd >= 0)
        close(s_iLockFd);
    s_iLockFd = -1;
}
