#include "repo/CacheUpkeep.h"

#include "repo/CacheDirectory.h"
#include "repo/IndexMark.h"
#include "repo/IndexValidators.h"
#include "repo/ZchunkPrimary.h"
#include "support/FileHandles.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool isDirectoryEntry(int dirFd, const dirent *entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type == DT_DIR;
    struct stat info {};
    return fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::optional<std::uint64_t> availableSpace(const std::string &dir)
{
    struct statvfs info {};
    if (statvfs(dir.c_str(), &info) != 0)
        return std::nullopt;
    // f_bfree counts the blocks reserved for root as well, and the updater runs as root.
    return static_cast<std::uint64_t>(info.f_bfree) * static_cast<std::uint64_t>(info.f_frsize);
}

bool checkFreeSpace(const std::string &dir, std::uint64_t needed, const char *what)
{
    const std::optional<std::uint64_t> room = availableSpace(dir);
    if (!room) {
        if (isLogged(WARNING))
            logMessage(WARNING, "cannot find the free space in '%s' (%s)", dir.c_str(), errnoText().c_str());
        return true;
    }
    const auto available = static_cast<unsigned long long>(*room);
    if (needed <= available)
        return true;
    if (isLogged(ERROR))
        logMessage(ERROR, "not enough space in '%s' for %s: %llu bytes needed, %llu available", dir.c_str(), what,
                   static_cast<unsigned long long>(needed), available);
    return false;
}

unsigned removeStaleFiles(const std::string &cacheDir, const std::set<std::string> &keep)
{
    // The names are read and removed relative to one descriptor, so a directory swapped in
    // under the path while the loop runs cannot redirect the removals elsewhere.
    UniqueFd dirFd = openCacheDirectory(cacheDir);
    if (dirFd.get() < 0)
        return 0;
    DirPtr dir(fdopendir(dirFd.get()));
    if (!dir)
        return 0;
    const int fd = dirFd.release();  // owned by dir from here on
    unsigned removed = 0;
    while (const dirent *entry = readdir(dir.get())) {
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || keep.count(name) != 0 ||
            isDirectoryEntry(fd, entry))
            continue;
        if (unlinkat(fd, name, 0) != 0) {
            if (isLogged(WARNING))
                logMessage(WARNING, "failed removing stale file '%s%s' (%s)", cacheDir.c_str(), name,
                           errnoText().c_str());
            continue;
        }
        ++removed;
        if (isLogged(DEBUG))
            logMessage(DEBUG, "removed stale file '%s%s'", cacheDir.c_str(), name);
    }
    return removed;
}

std::set<std::string> namedCacheFiles(const RepoDataMap &dataFiles)
{
    // The package directory's name is kept whatever it is: a file in its place is damage that
    // the package download reports, not a stale data file.
    std::set<std::string> names{baseName(REPO_INDEX_PATH), baseName(REPO_INDEX_SIG_PATH),
                                PACKAGE_DIR_NAME,          INDEX_VALIDATORS_NAME,
                                INDEX_MARK_NAME,           PREVIOUS_ZCHUNK_NAME};
    for (const auto &[type, entry] : dataFiles)
        names.insert(baseName(entry.localPath));
    return names;
}
