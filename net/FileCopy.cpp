#include "net/FileCopy.h"

#include "net/OpenBeneath.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <memory>

namespace {

// Large enough that a primary list of some megabytes takes a few dozen system calls, not
// thousands.
constexpr std::size_t COPY_BLOCK = std::size_t{256} * 1024;

bool failCopy(const std::string &reason)
{
    if (isLogged(ERROR))
        logMessage(ERROR, "failed copying file (%s)", reason.c_str());
    return false;
}

bool refuseOutside(const std::string &displayName)
{
    if (isLogged(ERROR))
        logMessage(ERROR, "refusing '%s': it lies outside the repository", displayName.c_str());
    return false;
}

}  // namespace

bool copyFile(const std::string &root, const std::string &path, int fd, std::optional<std::uint64_t> maxSize,
              const std::string &displayName)
{
    // A local repository is outside input (a USB stick, or a directory other users can
    // write): a link or a ".." in it must not make the updater, which runs as root, copy a
    // file of the device into its cache, where everybody may read it. The file is opened
    // below the repository directory in one resolution that cannot leave it, and what was
    // opened is what is copied: there is no check by name that a swap could outrun.
    const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
    if (path.size() + 1 == prefix.size() && prefix.compare(0, path.size(), path) == 0) {
        errno = EISDIR;
        return failCopy(errnoText());
    }
    if (path.compare(0, prefix.size(), prefix) != 0)
        return refuseOutside(displayName);
    const UniqueFd directory(::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.isOpen())
        return failCopy(errnoText());
    // A FIFO or a device node would block the open or the reads for good, with the instance
    // lock held: the open never waits, and only regular files are copied.
    // Below the directory, "//" is one separator like "/".
    const std::string::size_type start = path.find_first_not_of('/', prefix.size());
    const std::string relative = start == std::string::npos ? std::string() : path.substr(start);
    const UniqueFd source(openBeneath(directory.get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!source.isOpen())
        return errno == EXDEV ? refuseOutside(displayName) : failCopy(errnoText());
    struct stat info {};
    if (fstat(source.get(), &info) != 0)
        return failCopy(errnoText());
    if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return failCopy(errnoText());
    }
    if (!S_ISREG(info.st_mode))
        return failCopy("not a regular file");
    // A second name lets a user who can write the repository, but not read a file, have root
    // copy that file into the cache: a file with more than one name is copied only when all
    // may read it anyway (a repository snapshot made of hard links, say).
    if (info.st_nlink > 1 && (info.st_mode & S_IROTH) == 0)
        return failCopy("a file with more than one name that not everyone may read");
    const int flags = fcntl(source.get(), F_GETFL);
    if (flags >= 0)
        fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK);

    const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(COPY_BLOCK);
    char *block = buffer.get();
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t got = ::read(source.get(), block, COPY_BLOCK);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failCopy(errnoText());
        if (got == 0)
            return true;
        if (maxSize && copied + static_cast<std::uint64_t>(got) > *maxSize) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed copying file (file exceeds the maximum size of %" PRIu64 " bytes)", *maxSize);
            return false;
        }
        copied += static_cast<std::uint64_t>(got);
        if (!writeAll(fd, block, static_cast<std::size_t>(got)))
            return failCopy(errnoText());
    }
}
