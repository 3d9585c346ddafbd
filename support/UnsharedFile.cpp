#include "support/UnsharedFile.h"

#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Each round removes what was found; only another process replacing the name again and again
// costs further rounds.
constexpr int ROUNDS = 4;

}  // namespace

int openUnsharedFile(const std::string &path, mode_t mode)
{
    for (int round = 0; round < ROUNDS; ++round) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.isOpen()) {
            if (errno == ENOENT) {
                fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
                if (fd.isOpen() || errno != EEXIST)
                    return fd.release();
                continue;  // made by someone else meanwhile: look at it again
            }
            // A link (ELOOP), a FIFO without a reader (ENXIO): not a file of its own.
            if (errno != ELOOP && errno != ENXIO)
                return -1;
        } else {
            struct stat info {};
            if (fstat(fd.get(), &info) != 0)
                return -1;
            if (S_ISREG(info.st_mode) && info.st_nlink == 1) {
                const int flags = fcntl(fd.get(), F_GETFL);
                if (flags >= 0)
                    (void)fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
                return fd.release();
            }
            fd.reset();
        }
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return -1;
    }
    errno = EEXIST;
    return -1;
}
