#include "support/TempFile.h"

#include "support/FileHelpers.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

TempFile::~TempFile()
{
    discard();
}

bool TempFile::createUnique(const std::string &pattern)
{
    discard();
    // mkostemp() writes the chosen name into its argument, so it needs a writable, terminated
    // copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    m_fd.reset(fd);
    m_sPath = name.data();
    return true;
}

bool TempFile::create(const std::string &path)
{
    discard();
    // A new file every time, never the one found at the name: that may be a second name of
    // another file, which writing through it would change. O_EXCL never opens what is there;
    // a leftover is unlinked only when one is found.
    constexpr int FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), FLAGS, 0666);
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return false;
        fd = ::open(path.c_str(), FLAGS, 0666);
    }
    if (fd < 0)
        return false;
    m_fd.reset(fd);
    m_sPath = path;
    return true;
}

bool TempFile::close()
{
    if (!m_fd.isOpen())
        return true;
    // Released before closing, so a failed close is not tried again on a number that may be
    // reused.
    return ::close(m_fd.release()) == 0;
}

bool TempFile::commit(const std::string &target)
{
    if (m_sPath.empty()) {
        errno = EBADF;
        return false;
    }
    // Closing comes first so that a reported write error leaves the target untouched.
    if (!close())
        return false;
    if (std::rename(m_sPath.c_str(), target.c_str()) != 0)
        return false;
    m_sPath.clear();
    return true;
}

void TempFile::keep()
{
    const int savedErrno = errno;
    m_fd.reset();
    m_sPath.clear();
    errno = savedErrno;
}

void TempFile::discard()
{
    // Runs on failure paths: the caller's errno must still describe the failure.
    const int savedErrno = errno;
    m_fd.reset();
    if (!m_sPath.empty()) {
        (void)::unlink(m_sPath.c_str());
        m_sPath.clear();
    }
    errno = savedErrno;
}

bool replaceFileDurably(const std::string &path, const std::string &text, mode_t mode)
{
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    TempFile file;
    if (!file.createUnique(path + ".XXXXXX") || fchmod(file.fd(), mode) != 0 ||
        !writeAll(file.fd(), text.data(), text.size()) || fsync(file.fd()) != 0 || !file.commit(path))
        return false;
    UniqueFd directory(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory.get() >= 0 && fsync(directory.get()) == 0;
}
