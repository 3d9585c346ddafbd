#include "net/OpenBeneath.h"

#include "support/UniqueFd.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

namespace {

constexpr int MAX_LINKS = 40;  // as the kernel's own resolution
constexpr int KERNEL_RACE_RETRIES = 8;

int openat2Beneath(int dirFd, const std::string &path, int flags)
{
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        const long fd = syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
        // EAGAIN: a rename raced with the ".." check; the kernel asks to try again.
        if (fd >= 0 || errno != EAGAIN || attempt == KERNEL_RACE_RETRIES)
            return static_cast<int>(fd);
    }
}

void splitInto(std::deque<std::string> &parts, const std::string &path, bool front)
{
    std::vector<std::string> names;
    std::string::size_type start = 0;
    while (start <= path.size()) {
        const std::string::size_type end = std::min(path.find('/', start), path.size());
        if (end > start)
            names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    if (front)
        parts.insert(parts.begin(), names.begin(), names.end());
    else
        parts.insert(parts.end(), names.begin(), names.end());
}

// The walk by hand: every component is opened with O_NOFOLLOW relative to the directory
// reached so far; a link is read from the descriptor of the link itself and its target put
// in front of what is left. The stack of directories opened on the way makes ".." go back
// one level, and never above the start.
int walkBeneath(int dirFd, const std::string &path, int flags)
{
    if (!path.empty() && path.front() == '/') {
        errno = EXDEV;
        return -1;
    }
    std::deque<std::string> parts;
    splitInto(parts, path, false);
    std::vector<UniqueFd> stack;  // directories below dirFd; empty: dirFd itself
    int links = 0;
    const auto current = [&]() { return stack.empty() ? dirFd : stack.back().get(); };

    if (parts.empty()) {
        errno = EISDIR;
        return -1;
    }
    while (!parts.empty()) {
        const std::string name = parts.front();
        parts.pop_front();
        const bool last = parts.empty();
        if (name == ".") {
            if (last) {
                errno = EISDIR;
                return -1;
            }
            continue;
        }
        if (name == "..") {
            if (stack.empty()) {
                errno = EXDEV;
                return -1;
            }
            stack.pop_back();
            if (last) {
                errno = EISDIR;
                return -1;
            }
            continue;
        }
        if (last) {
            const int fd = openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0)
                return fd;
            // O_NOFOLLOW on a link: ELOOP (with O_PATH the link itself opens, handled below).
            if (errno != ELOOP)
                return -1;
        }
        UniqueFd step(openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!step.isOpen())
            return -1;
        struct stat info {};
        if (fstat(step.get(), &info) != 0)
            return -1;
        if (S_ISLNK(info.st_mode)) {
            if (++links > MAX_LINKS) {
                errno = ELOOP;
                return -1;
            }
            std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
            const ssize_t length = readlinkat(step.get(), "", target.data(), target.size());
            if (length < 0)
                return -1;
            target.resize(static_cast<std::size_t>(length));
            if (target.empty() || target.front() == '/') {
                errno = EXDEV;
                return -1;
            }
            splitInto(parts, target, true);
            continue;
        }
        if (last) {
            // Neither a link nor openable as asked: what the first open said stands.
            if (flags & O_PATH)
                return step.release();
            errno = ELOOP;
            return -1;
        }
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        stack.push_back(std::move(step));
    }
    errno = EISDIR;
    return -1;
}

}  // namespace

int openBeneath(int dirFd, const std::string &path, int flags, BeneathWalk walk)
{
    if (walk == BeneathWalk::COMPONENTS)
        return walkBeneath(dirFd, path, flags);
    const int fd = openat2Beneath(dirFd, path, flags);
    if (fd >= 0 || errno != ENOSYS || walk == BeneathWalk::KERNEL)
        return fd;
    return walkBeneath(dirFd, path, flags);
}
