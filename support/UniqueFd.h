#pragma once

#include <unistd.h>

// Owns a file descriptor: closes it on every path out unless it was released on purpose.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : m_iFd(fd) {}
    ~UniqueFd()
    {
        if (m_iFd >= 0)
            ::close(m_iFd);
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_iFd; }
    // Hands the descriptor over to the caller, who closes it from now on.
    int release()
    {
        const int fd = m_iFd;
        m_iFd = -1;
        return fd;
    }

private:
    int m_iFd;
};
