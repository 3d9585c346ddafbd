#pragma once

#include <unistd.h>

// Owns a file descriptor: closes it on every path out unless it was released on purpose.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_iFd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : m_iFd(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const { return m_iFd; }
    bool isOpen() const { return m_iFd >= 0; }
    // Hands the descriptor over to the caller, who closes it from now on.
    int release()
    {
        const int fd = m_iFd;
        m_iFd = -1;
        return fd;
    }
    // Closes the descriptor held so far (its result ignored: where a close can report a lost
    // write, close the released descriptor yourself) and takes the new one.
    void reset(int fd = -1)
    {
        if (m_iFd >= 0 && m_iFd != fd)
            ::close(m_iFd);
        m_iFd = fd;
    }

private:
    int m_iFd = -1;
};
