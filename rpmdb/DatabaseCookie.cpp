#include "rpmdb/RpmDB.h"

#include <rpm/rpmdb.h>
#include <rpm/rpmts.h>

#include <cstdlib>
#include <memory>
#include <string>

std::string RpmDB::cookie()
{
    if (!m_ts)
        return {};
    rpmdb db = rpmtsGetRdb(m_ts.get());
    if (db == nullptr)
        return {};
    // rpm's digest over the name index: every name with the numbers of its headers, which a
    // transaction that installs or erases anything renumbers.
    std::unique_ptr<char, decltype(&std::free)> text(rpmdbCookie(db), &std::free);
    return text ? std::string(text.get()) : std::string();
}
