#include "repo/CacheDirectory.h"

#include "support/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

void refuse(const std::string &dir, const char *reason)
{
    if (isLogged(ERROR))
        logMessage(ERROR, "refusing cache directory '%s' (%s)", dir.c_str(), reason);
}

}  // namespace

UniqueFd openCacheDirectory(const std::string &dir)
{
    // O_NOFOLLOW acts on the last component only when the path does not end in "/".
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOpen()) {
        const int openErrno = errno;
        // A file in the place of the directory is left to the caller, which fails on it as it
        // always did; a link is refused, as it could lead anywhere.
        struct stat named {};
        if (openErrno == ELOOP || (openErrno == ENOTDIR && lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)))
            refuse(dir, "a symbolic link");
        else if (openErrno != ENOENT && openErrno != ENOTDIR)
            refuse(dir, errnoText().c_str());
        errno = openErrno;
        return fd;
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) {
        refuse(dir, errnoText().c_str());
        return UniqueFd();
    }
    if (info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse(dir, "not owned by root or writable by others");
        errno = EPERM;
        return UniqueFd();
    }
    return fd;
}

bool isCacheDirectory(const std::string &dir)
{
    return openCacheDirectory(dir).isOpen();
}

bool cacheDirectoryAllowed(const std::string &dir)
{
    if (openCacheDirectory(dir).isOpen())
        return true;
    if (errno != ENOENT && errno != ENOTDIR)
        return false;
    // Only a link leads to ENOTDIR with a record; the caller's own step reports a file.
    struct stat named {};
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return lstat(path.c_str(), &named) != 0 || !S_ISLNK(named.st_mode);
}

namespace {

// Whether every directory above dir is one that only root can change: a directory another
// user may rename entries in could have the cache directory swapped for a link between the
// check and the removals. A sticky directory (/tmp) lets no one rename root's entries.
bool ancestorsAllowed(const std::string &dir)
{
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    for (std::string::size_type slash = path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = path.rfind('/', slash - 1)) {
        const std::string above = path.substr(0, slash);
        struct stat info {};
        if (stat(above.c_str(), &info) != 0)
            continue;  // missing: the cache directory cannot exist either, and is not walked
        const bool othersMayRename = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
        if (info.st_uid != geteuid() || othersMayRename) {
            refuse(dir, ("'" + above + "' above it is not owned by root or writable by others").c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

bool repositoryCacheAllowed(const std::string &cacheDir)
{
    std::string parent = cacheDir;
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const std::string::size_type slash = parent.rfind('/');
    parent = slash == std::string::npos ? "." : parent.substr(0, slash + 1);
    return ancestorsAllowed(parent) && cacheDirectoryAllowed(parent) && cacheDirectoryAllowed(cacheDir);
}
