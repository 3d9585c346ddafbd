#include "driver/Status.h"

#include "support/FileHandles.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr const char *STATUS_NAMES[] = {"READY",    "DELAYING", "ANALYZING", "DOWNLOADING", "TESTING",
                                        "UPDATING", "PKGSDONE", "CORRUPTED", "REBOOTING"};
constexpr int STATUS_COUNT = sizeof(STATUS_NAMES) / sizeof(STATUS_NAMES[0]);
// Indexed by the state's value + 1.
constexpr const char *STATE_NAMES[] = {"NONE", "AVAILABLE", "PENDING", "COMPLETE", "CORRUPTED"};
constexpr int STATE_COUNT = sizeof(STATE_NAMES) / sizeof(STATE_NAMES[0]);
constexpr size_t PATH_BUFFER = 4096;

std::string s_sRoot;
UpdateState s_cachedState = UpdateState::NONE;

std::string statusPath()
{
    return s_sRoot + STATUS_FILE;
}

std::string updateStatePath()
{
    return s_sRoot + UPDATE_STATE_FILE;
}

// fdatasync of the directory holding the status file, so that a rename into it survives a
// power cut. Reports nothing but TRACE: the caller decides how bad a failure is.
bool syncStatusDir()
{
    char dir[PATH_BUFFER];
    const std::string path = statusPath();
    if (path.size() >= sizeof(dir))
        return false;
    memcpy(dir, path.c_str(), path.size() + 1);
    char *slash = strrchr(dir, '/');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    const UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    const bool ok = fdatasync(fd.get()) == 0;
    if (ok && isLogged(TRACE))
        logMessage(TRACE, "synced status dir");
    return ok;
}

// The files replaced through a temporary "NAME.XXXXXX" beside them in the status directory.
constexpr const char *REPLACED_FILES[] = {"status", "update-state", "last-run.json", "install-journal",
                                          "recovery-failures"};

bool isLeftoverTemporary(const char *name)
{
    for (const char *replaced : REPLACED_FILES) {
        const size_t length = strlen(replaced);
        if (strncmp(name, replaced, length) != 0 || name[length] != '.' || strlen(name + length + 1) != 6)
            continue;
        const char *suffix = name + length + 1;
        bool random = true;
        for (int i = 0; i < 6; ++i)
            random = random && (isalnum(static_cast<unsigned char>(suffix[i])) != 0);
        if (random)
            return true;
    }
    return false;
}

// A power cut between the creation of a temporary state file and its rename leaves the
// temporary file behind for good: readers never look at it, and every such cut would cost the
// flash one more file. Only the holder of the instance lock writes here, so whatever
// temporary file is found at start-up belongs to a writer that is gone.
void removeLeftoverTemporaries()
{
    const std::string path = statusPath();
    const std::string dir = path.substr(0, path.rfind('/'));
    const DirPtr entries(opendir(dir.c_str()));
    if (!entries)
        return;
    const int dirFd = dirfd(entries.get());
    while (const dirent *entry = readdir(entries.get())) {
        struct stat info {};
        if (!isLeftoverTemporary(entry->d_name) || fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode))
            continue;
        if (unlinkat(dirFd, entry->d_name, 0) == 0) {
            if (isLogged(DEBUG))
                logMessage(DEBUG, "removed temporary file '%s/%s' left by an interrupted write", dir.c_str(),
                           entry->d_name);
        }
    }
}

// How one replacement of a small state file went.
enum class ReplaceStep { DONE, CREATE, WRITE, SHORT_WRITE, CHMOD, SYNC, CLOSE, RENAME };

// Writes text into a fresh temporary file next to path ("%s.XXXXXX"), with one write, mode
// 0644 and fsync, and renames it over path. On any failure the temporary file is removed, so
// the previous file stays exactly as it was; errno describes the failure.
ReplaceStep replaceFile(const std::string &path, const std::string &text)
{
    TempFile temp;
    if (!temp.createUnique(path + ".XXXXXX"))
        return ReplaceStep::CREATE;
    const ssize_t written = write(temp.fd(), text.data(), text.size());
    if (written < 0)
        return ReplaceStep::WRITE;
    if (static_cast<size_t>(written) != text.size()) {
        errno = ENOSPC;  // a short write of a few bytes means the disk is full
        return ReplaceStep::SHORT_WRITE;
    }
    if (fchmod(temp.fd(), 0644) != 0)
        return ReplaceStep::CHMOD;
    if (fsync(temp.fd()) != 0)
        return ReplaceStep::SYNC;
    // close() reports the last write-back errors of some filesystems: its result counts.
    if (!temp.close())
        return ReplaceStep::CLOSE;
    if (!temp.commit(path))
        return ReplaceStep::RENAME;
    return ReplaceStep::DONE;
}

// Opens a state file for reading without ever waiting: a FIFO or a device node in its place
// would otherwise hold the run, instance lock and all, until someone writes to it. Such a
// file is not read at all (error 0); otherwise a failure leaves the open's errno in error.
// A directory opens and then fails at the read, like any file that holds no word.
FilePtr openStateFile(const std::string &path, int &error)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        error = errno;
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        error = 0;
        return nullptr;
    }
    FilePtr file(fdopen(fd.get(), "r"));
    if (!file) {
        error = errno;
        return nullptr;
    }
    fd.release();
    return file;
}

// Why a state file could not be opened, for the DEBUG record.
std::string openFailureText(int error)
{
    if (error == 0)
        return "not a regular file";
    errno = error;
    return errnoText();
}

// The first whitespace-delimited word of the file, at most 31 characters.
bool readWord(FILE *file, char (&word)[32])
{
    return fscanf(file, "%31s", word) == 1;
}

}  // namespace

const char *statusName(UpdateStatus status)
{
    const int value = static_cast<int>(status);
    return value >= 0 && value < STATUS_COUNT ? STATUS_NAMES[value] : nullptr;
}

const char *updateStateName(UpdateState state)
{
    const int index = static_cast<int>(state) + 1;
    return index >= 0 && index < STATE_COUNT ? STATE_NAMES[index] : nullptr;
}

void setStatusRootForTests(const std::string &root)
{
    s_sRoot = root;
    s_cachedState = UpdateState::NONE;
}

bool readStatus(UpdateStatus &status)
{
    const std::string path = statusPath();
    int error = 0;
    FilePtr file = openStateFile(path, error);
    if (!file) {
        if (error == ENOENT) {
            status = UpdateStatus::READY;
            return true;
        }
        if (isLogged(DEBUG))
            logMessage(DEBUG, "cannot read from status file: %s", openFailureText(error).c_str());
        return false;
    }
    char word[32];
    if (!readWord(file.get(), word)) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed reading from status file");
        return false;
    }
    for (int value = 0; value < STATUS_COUNT; ++value) {
        if (strcmp(word, STATUS_NAMES[value]) == 0) {
            status = static_cast<UpdateStatus>(value);
            return true;
        }
    }
    if (isLogged(ERROR))
        logMessage(ERROR, "unknown status '%s'", word);
    return false;
}

bool saveStatus(UpdateStatus status, bool syncDir)
{
    const char *name = statusName(status);
    if (name == nullptr) {
        if (isLogged(ERROR))
            logMessage(ERROR, "invalid status value %i", static_cast<int>(status));
        return false;
    }

    bool ok = false;
    const ReplaceStep step = replaceFile(statusPath(), std::string(name) + "\n");
    switch (step) {
    case ReplaceStep::DONE:
        ok = true;
        break;
    case ReplaceStep::CREATE:
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed creating status temporary file: %s", errnoText().c_str());
        return false;
    case ReplaceStep::WRITE:
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed writing status to temp file: %s", errnoText().c_str());
        break;
    case ReplaceStep::SHORT_WRITE:
        if (isLogged(DEBUG))
            logMessage(DEBUG, "incomplete write to status temp file");
        break;
    case ReplaceStep::CHMOD:
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed setting perms on status temporary file: %s", errnoText().c_str());
        break;
    case ReplaceStep::SYNC:
        if (isLogged(ERROR))
            logMessage(ERROR, "failed to sync status file: %s", errnoText().c_str());
        break;
    case ReplaceStep::CLOSE:
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed on closing status temporary file: %s", errnoText().c_str());
        break;
    case ReplaceStep::RENAME:
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed saving status: %s", errnoText().c_str());
        break;
    }

    // A CORRUPTED status must survive a power cut: if the previous status came back, the
    // next start would update a possibly broken device blindly.
    if (ok && (syncDir || status == UpdateStatus::CORRUPTED) && !syncStatusDir()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed to sync status dir: %s", errnoText().c_str());
        ok = false;
    }
    if (status == UpdateStatus::CORRUPTED)
        saveUpdateState(UpdateState::CORRUPTED);
    return ok;
}

UpdateState readUpdateState()
{
    s_cachedState = UpdateState::NONE;
    const std::string path = updateStatePath();
    int error = 0;
    FilePtr file = openStateFile(path, error);
    if (!file) {
        if (error != ENOENT && isLogged(DEBUG))
            logMessage(DEBUG, "cannot read from update state file: %s", openFailureText(error).c_str());
        return s_cachedState;
    }
    char word[32];
    if (!readWord(file.get(), word)) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed reading from update state file");
        return s_cachedState;
    }
    for (int index = 1; index < STATE_COUNT; ++index) {
        if (strcmp(word, STATE_NAMES[index]) == 0) {
            s_cachedState = static_cast<UpdateState>(index - 1);
            return s_cachedState;
        }
    }
    if (isLogged(WARNING))
        logMessage(WARNING, "unknown update state '%s'", word);
    return s_cachedState;
}

void saveUpdateState(UpdateState state)
{
    if (state == UpdateState::NONE) {
        if (isLogged(WARNING))
            logMessage(WARNING, "ignoring request to save NONE as update state");
        return;
    }
    const char *name = updateStateName(state);
    if (name == nullptr || state == s_cachedState)
        return;

    // Replaced like the status file, so that a crash leaves either the old or the new
    // state behind, never an empty file.
    const ReplaceStep step = replaceFile(updateStatePath(), std::string(name) + "\n");
    if (step == ReplaceStep::CREATE) {
        if (isLogged(WARNING))
            logMessage(WARNING, "failed to open update state file for save: %s", errnoText().c_str());
        return;
    }
    if (step != ReplaceStep::DONE) {
        if (isLogged(WARNING))
            logMessage(WARNING, "failed writing to update state file: %s", errnoText().c_str());
        return;
    }
    // Both files live in one directory: this makes the rename durable as well.
    syncStatusDir();
    s_cachedState = state;
}

namespace {

// What the operator does about a CORRUPTED device, as the manual page's STATUS section says.
void logCorruptedHelp()
{
    if (isLogged(INFO))
        logMessage(INFO,
                   "an installation was interrupted or failed half way: check the device (rpm -Va, "
                   "/var/log/updater/lastlog), repair or reinstall its software, then write READY into "
                   "'%s' to allow updates again",
                   STATUS_FILE);
}

}  // namespace

bool checkStartupStatus(UpdateStatus status, int &exitStatus)
{
    switch (status) {
    case UpdateStatus::CORRUPTED:
        if (isLogged(FATAL))
            logMessage(FATAL, "system is corrupted cannot update");
        logCorruptedHelp();
        exitStatus = 2;
        return false;
    case UpdateStatus::UPDATING:
        if (isLogged(FATAL))
            logMessage(FATAL, "a previous update was interrupted; SYSTEM MAY BE CORRUPTED! Aborting");
        if (!saveStatus(UpdateStatus::CORRUPTED, false) && isLogged(WARNING))
            logMessage(WARNING, "failed updating status file");
        logCorruptedHelp();
        exitStatus = 2;
        return false;
    case UpdateStatus::REBOOTING:
        if (isLogged(INFO))
            logMessage(INFO, "machine is rebooting after update, cannot start");
        exitStatus = 1;
        return false;
    default:
        return true;
    }
}

bool recoverStatus(UpdateStatus &status, int &exitStatus)
{
    if (readStatus(status))
        return true;
    if (isLogged(ERROR))
        logMessage(ERROR, "cannot recover status, aborting");
    exitStatus = 1;
    return false;
}

bool readStartupStatus(UpdateStatus &status, int &exitStatus)
{
    removeLeftoverTemporaries();
    return recoverStatus(status, exitStatus);
}

bool statusAllowsRun(int &exitStatus)
{
    UpdateStatus status = UpdateStatus::READY;
    return readStartupStatus(status, exitStatus) && checkStartupStatus(status, exitStatus);
}
