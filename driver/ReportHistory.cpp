#include "driver/ReportHistory.h"

#include "driver/RunReport.h"
#include "support/FileHandles.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

namespace {

constexpr const char *ENTRY_PREFIX = "run-";
constexpr const char *ENTRY_SUFFIX = ".json";
constexpr std::size_t ENTRY_DIGITS = 8;
constexpr const char *TEMP_PREFIX = ".run-";
// A temporary entry this much older (or newer) than now was left by a crash: a writer
// holds its own for milliseconds.
constexpr std::time_t STALE_TEMP_SECONDS = 600;

std::string entryName(unsigned number)
{
    char name[32];
    std::snprintf(name, sizeof(name), "%s%0*u%s", ENTRY_PREFIX, static_cast<int>(ENTRY_DIGITS), number, ENTRY_SUFFIX);
    return name;
}

}  // namespace

ReportHistory::ReportHistory(std::string dir, int count, std::uint64_t maxBytes)
    : m_sDir(std::move(dir)), m_iCount(count), m_iMaxBytes(maxBytes)
{
    if (!m_sDir.empty() && m_sDir.back() != '/')
        m_sDir += '/';
}

bool ReportHistory::entryNumber(const char *name, unsigned &number)
{
    const std::size_t prefix = std::strlen(ENTRY_PREFIX);
    const std::size_t suffix = std::strlen(ENTRY_SUFFIX);
    if (std::strlen(name) != prefix + ENTRY_DIGITS + suffix || std::strncmp(name, ENTRY_PREFIX, prefix) != 0 ||
        std::strcmp(name + prefix + ENTRY_DIGITS, ENTRY_SUFFIX) != 0)
        return false;
    unsigned value = 0;
    for (std::size_t i = prefix; i < prefix + ENTRY_DIGITS; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(name[i] - '0');
    }
    number = value;
    return true;
}

std::vector<ReportHistory::Entry> ReportHistory::entries() const
{
    std::vector<Entry> found;
    DirPtr dir(opendir(m_sDir.c_str()));
    if (!dir)
        return found;
    const std::time_t now = std::time(nullptr);
    while (const dirent *item = readdir(dir.get())) {
        struct stat info {};
        if (fstatat(dirfd(dir.get()), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        unsigned number = 0;
        if (std::strncmp(item->d_name, TEMP_PREFIX, std::strlen(TEMP_PREFIX)) == 0 && S_ISREG(info.st_mode)) {
            const std::time_t age = now - info.st_mtime;
            if ((age > STALE_TEMP_SECONDS || age < -STALE_TEMP_SECONDS) && isLogged(DEBUG))
                logMessage(DEBUG, "removing stale report history file '%s%s'", m_sDir.c_str(), item->d_name);
            if (age > STALE_TEMP_SECONDS || age < -STALE_TEMP_SECONDS)
                (void)unlinkat(dirfd(dir.get()), item->d_name, 0);
            continue;
        }
        if (!entryNumber(item->d_name, number) || !S_ISREG(info.st_mode)) {
            if (isLogged(DEBUG))
                logMessage(DEBUG, "ignoring '%s' in the report history", item->d_name);
            continue;
        }
        found.push_back({m_sDir + item->d_name, number, static_cast<std::uint64_t>(info.st_size)});
    }
    std::sort(found.begin(), found.end(), [](const Entry &a, const Entry &b) { return a.number < b.number; });
    return found;
}

void ReportHistory::prune(std::vector<Entry> &entries, std::size_t keep, std::uint64_t incoming) const
{
    std::uint64_t total = incoming;
    for (const Entry &entry : entries)
        total += entry.size;
    std::size_t removed = 0;
    while (removed < entries.size() && (entries.size() - removed > keep || total > m_iMaxBytes)) {
        const Entry &oldest = entries[removed++];
        // Gone already (another process pruned it) serves as well.
        if (unlink(oldest.path.c_str()) != 0 && errno != ENOENT && isLogged(DEBUG))
            logMessage(DEBUG, "cannot remove '%s' (%s)", oldest.path.c_str(), errnoText().c_str());
        total -= oldest.size;
    }
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(removed));
}

bool ReportHistory::add(const std::string &text, std::string &path)
{
    if (m_iCount <= 0)
        return false;
    if (text.size() > m_iMaxBytes) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "report of %zu bytes left out of the history (at most %llu bytes)", text.size(),
                       static_cast<unsigned long long>(m_iMaxBytes));
        return false;
    }
    const std::string dir = m_sDir.substr(0, m_sDir.size() - 1);
    struct stat info {};
    const bool created = mkdir(dir.c_str(), 0755) == 0;
    if (!created && errno != EEXIST) {
        if (isLogged(WARNING))
            logMessage(WARNING, "cannot keep report history in '%s' (%s)", dir.c_str(), errnoText().c_str());
        return false;
    }
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        if (isLogged(WARNING))
            logMessage(WARNING, "cannot keep report history in '%s' (%s)", dir.c_str(), "not a directory");
        return false;
    }

    // Room first: on a full disk the oldest entries make the space for the new one.
    std::vector<Entry> current = entries();
    prune(current, static_cast<std::size_t>(m_iCount - 1), text.size());

    TempFile file;
    const bool written = file.createUnique(m_sDir + TEMP_PREFIX + "XXXXXX") && fchmod(file.fd(), REPORT_MODE) == 0 &&
                         writeAll(file.fd(), text.data(), text.size()) && fsync(file.fd()) == 0 && file.close();
    bool linked = false;
    if (written) {
        unsigned number = current.empty() ? 1 : current.back().number + 1;
        // A number another process took meanwhile is passed over: link never replaces.
        for (int tries = 0; tries < 100 && !linked; ++tries, ++number) {
            path = m_sDir + entryName(number);
            if (link(file.path().c_str(), path.c_str()) == 0)
                linked = true;
            else if (errno != EEXIST)
                break;
        }
    }
    if (!linked) {
        if (isLogged(WARNING))
            logMessage(WARNING, "failed writing report history entry in '%s' (%s)", dir.c_str(), errnoText().c_str());
        // A full disk leaves nothing behind: not even the empty directory this call made.
        file.discard();
        if (created)
            (void)rmdir(dir.c_str());
        path.clear();
        return false;
    }
    file.discard();
    {
        UniqueFd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dirFd.get() >= 0)
            (void)fsync(dirFd.get());
    }
    // Another process may have added beside this one: the bound holds once both are done.
    current = entries();
    prune(current, static_cast<std::size_t>(m_iCount), 0);
    return true;
}
