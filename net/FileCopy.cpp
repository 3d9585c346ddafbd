#include "net/FileCopy.h"

#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>

namespace {

constexpr std::size_t COPY_BLOCK = 4096;

bool failCopy(const std::string &reason)
{
    if (isLogged(ERROR))
        logMessage(ERROR, "failed copying file (%s)", reason.c_str());
    return false;
}

}  // namespace

bool copyFile(const std::string &path, int fd, std::optional<std::uint64_t> maxSize)
{
    // A local repository is outside input: a FIFO or a device node in it would block the
    // open or the reads for good, with the instance lock held. The open never waits, and
    // only regular files are copied.
    const UniqueFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (source.get() < 0)
        return failCopy(errnoText());
    struct stat info {};
    if (fstat(source.get(), &info) != 0)
        return failCopy(errnoText());
    if (S_ISDIR(info.st_mode)) {
        errno = EISDIR;
        return failCopy(errnoText());
    }
    if (!S_ISREG(info.st_mode))
        return failCopy("not a regular file");
    const int flags = fcntl(source.get(), F_GETFL);
    if (flags >= 0)
        fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK);

    char block[COPY_BLOCK];
    std::uint64_t copied = 0;
    for (;;) {
        const ssize_t got = ::read(source.get(), block, sizeof block);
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
