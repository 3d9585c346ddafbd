/*
 * Stateless helpers over raw POSIX calls for paths, directories and descriptors. Failure comes
 * back as false: isReadable and createDir also log the reason, while writeAll and readExactly
 * leave it in errno and do not close the caller's descriptor. sameFileContent reads its blocks
 * through readExactly and gives false for an error as well as for a difference.
 */
#include "support/FileHelpers.h"

#include "support/Logger.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

std::string baseName(const std::string &path)
{
    std::string::size_type end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return std::string();
    // Searching back from end skips the trailing slashes: for "/usr/lib//" end is 7, slash 4 and
    // start 5, which gives "lib".
    std::string::size_type slash = path.rfind('/', end);
    std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(start, end - start + 1);
}

bool isReadable(const std::string &path)
{
    // Non-blocking, so that a FIFO without a writer cannot stall the check.
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.isOpen()) {
        if (isLogged(DEBUG)) {
            std::string reason = errnoText();
            logMessage(DEBUG, "file '%s' not readable (%s)", path.c_str(), reason.c_str());
        }
        return false;
    }
    return true;
}

bool createDir(const std::string &path)
{
    if (mkdir(path.c_str(), 0777) != 0) {
        // Kept because the stat below may overwrite errno.
        int error = errno;
        struct stat info;
        // EEXIST is also reported for a plain file, so the type decides; stat follows links, so a
        // link to a directory passes.
        bool isDirectory = error == EEXIST && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
        if (!isDirectory) {
            // errnoText reads errno, and the record must give the reason of mkdir, not of stat.
            errno = error;
            if (isLogged(ERROR)) {
                std::string reason = errnoText();
                logMessage(ERROR, "cannot create dir '%s' (%s)", path.c_str(), reason.c_str());
            }
            return false;
        }
    }
    if (isLogged(DEBUG))
        logMessage(DEBUG, "successfully created dir '%s'", path.c_str());
    return true;
}

bool writeAll(int fd, const void *data, std::size_t size) noexcept
{
    const char *next = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, next, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // After 4 of 10 bytes, the next round starts at offset 4 with 6 left.
        next += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readExactly(int fd, void *data, std::size_t size) noexcept
{
    char *next = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = read(fd, next, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Zero means end of file, not an error; errno 0 lets the caller tell the two apart.
        if (n == 0) {
            errno = 0;
            return false;
        }
        next += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool sameFileContent(const std::string &a, const std::string &b)
{
    UniqueFd first(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd second(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat firstStat {};
    struct stat secondStat {};
    // Differing sizes settle the answer without reading any content.
    if (!first.isOpen() || !second.isOpen() || fstat(first.get(), &firstStat) != 0 ||
        fstat(second.get(), &secondStat) != 0 || !S_ISREG(firstStat.st_mode) || !S_ISREG(secondStat.st_mode) ||
        firstStat.st_size != secondStat.st_size)
        return false;
    constexpr std::size_t BLOCK = std::size_t{64} * 1024;
    auto firstBlock = std::make_unique_for_overwrite<char[]>(BLOCK);
    auto secondBlock = std::make_unique_for_overwrite<char[]>(BLOCK);
    auto left = static_cast<std::uint64_t>(firstStat.st_size);
    while (left > 0) {
        // A file of 150000 bytes is compared in blocks of 65536, 65536 and 18928.
        const std::size_t size = left < BLOCK ? static_cast<std::size_t>(left) : BLOCK;
        if (!readExactly(first.get(), firstBlock.get(), size) || !readExactly(second.get(), secondBlock.get(), size) ||
            std::memcmp(firstBlock.get(), secondBlock.get(), size) != 0)
            return false;
        left -= size;
    }
    // Grown meanwhile: not the same.
    char extra;
    // Two empty files skip the loop and are decided here; a failed read gives -1 and so counts as
    // different.
    return ::read(first.get(), &extra, 1) == 0 && ::read(second.get(), &extra, 1) == 0;
}
