#include "repo/ItemNotify.h"

#include "support/Logger.h"

namespace {
std::time_t wallClock()
{
    return std::time(nullptr);
}
}  // namespace

std::time_t (*ItemNotify::s_clock)() = wallClock;

ItemNotify::ItemNotify(int total) : m_iTotal(total), m_tLast(s_clock()) {}

ItemNotify::~ItemNotify() = default;

void ItemNotify::notify(ne_session_status, const ne_session_status_info *)
{
    if (m_bFinished)
        return;
    if (m_iDone == m_iTotal && m_bShown) {
        m_bFinished = true;
        if (isLogged(INFO))
            logMessage(INFO, "downloaded (%i/%i)", m_iDone, m_iDone);
        return;
    }
    std::time_t now = s_clock();
    if (now > m_tLast + 59) {
        if (isLogged(INFO))
            logMessage(INFO, "downloading... (%i/%i)", m_iDone, m_iTotal);
        m_tLast = now;
        m_bShown = true;
    }
}

void ItemNotify::itemDone()
{
    ++m_iDone;
    notify(ne_status_lookup, nullptr);
}
