#include "driver/KeptCheck.h"

#include "config/Config.h"
#include "package/Checksum.h"
#include "repo/CacheUpkeep.h"
#include "rpmdb/RpmDB.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/UniqueFd.h"
#include "support/Version.h"

#include <fcntl.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view HEADER_LINE = "updater check result 1";
// Far more than any file of the format needs: a larger one is not the updater's.
constexpr std::size_t MAX_FILE_SIZE = 4096;

bool isHexDigest(std::string_view text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A value the format can hold: a non-empty word of printable characters.
bool isWord(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f)
            return false;
    }
    return true;
}

// Takes the next line, which must be "<key> <value>"; false otherwise.
bool takeLine(std::string_view &text, std::string_view key, std::string_view &value)
{
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos)
        return false;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ')
        return false;
    value = line.substr(key.size() + 1);
    return isWord(value);
}

std::string expandMacro(const char *macro)
{
    std::unique_ptr<char, decltype(&std::free)> text(rpmExpand(macro, nullptr), &std::free);
    return text ? std::string(text.get()) : std::string();
}

// The primary entry's checksum as one word; empty when there is none.
std::string primaryKey(const RepoDataMap &dataFiles)
{
    auto primary = dataFiles.find("primary");
    if (primary == dataFiles.end() || primary->second.checksum.m_sValue.empty())
        return {};
    return std::string(primary->second.checksum.m_sType.view()) + ":" + primary->second.checksum.m_sValue.str();
}

}  // namespace

std::string renderKeptCheck(const KeptCheckKeys &keys)
{
    std::string text(HEADER_LINE);
    text += "\nindex " + keys.index + "\nprimary " + keys.primary + "\nrpmdb " + keys.database + "\ncontext " +
            keys.context + "\nupdates 0\n";
    const std::string sum = sha256Hex(text);
    text += "sum " + sum + "\n";
    return text;
}

bool parseKeptCheck(std::string_view text, KeptCheckKeys &keys)
{
    const std::string_view whole = text;
    if (text.substr(0, HEADER_LINE.size()) != HEADER_LINE || text.size() <= HEADER_LINE.size() ||
        text[HEADER_LINE.size()] != '\n')
        return false;
    text.remove_prefix(HEADER_LINE.size() + 1);
    std::string_view index, primary, database, context, updates, sum;
    if (!takeLine(text, "index", index) || !takeLine(text, "primary", primary) || !takeLine(text, "rpmdb", database) ||
        !takeLine(text, "context", context) || !takeLine(text, "updates", updates))
        return false;
    const std::size_t summed = whole.size() - text.size();
    if (!takeLine(text, "sum", sum) || !text.empty())
        return false;
    if (!isHexDigest(index) || !isHexDigest(context) || updates != "0" || !isHexDigest(sum) ||
        sha256Hex(whole.substr(0, summed)) != sum)
        return false;
    keys.index = index;
    keys.primary = primary;
    keys.database = database;
    keys.context = context;
    return true;
}

bool readKeptCheck(const std::string &path, KeptCheckKeys &keys)
{
    // Never through a link: the file must be the one the updater wrote in its own directory.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isOpen()) {
        if (errno != ENOENT && isLogged(DEBUG))
            logMessage(DEBUG, "no kept check result in '%s' (%s)", path.c_str(), errnoText().c_str());
        return false;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0 ||
        st.st_size <= 0 || static_cast<std::size_t>(st.st_size) > MAX_FILE_SIZE) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "ignoring kept check result '%s': not a file of the updater's own", path.c_str());
        return false;
    }
    std::array<char, MAX_FILE_SIZE> buffer;
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    if (!readExactly(fd.get(), buffer.data(), size) || !parseKeptCheck(std::string_view(buffer.data(), size), keys)) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "ignoring damaged kept check result '%s'", path.c_str());
        return false;
    }
    return true;
}

bool writeKeptCheck(const std::string &path, const KeptCheckKeys &keys)
{
    const std::string text = renderKeptCheck(keys);
    TempFile file;
    if (!file.createUnique(path + ".XXXXXX") || !writeAll(file.fd(), text.data(), text.size()) || !file.close() ||
        !file.commit(path)) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed keeping check result in '%s' (%s)", path.c_str(), errnoText().c_str());
        return false;
    }
    if (isLogged(DEBUG))
        logMessage(DEBUG, "kept check result in '%s'", path.c_str());
    return true;
}

std::string keptCheckContext(const Config &config, const std::string &repositoryURI, std::string_view version)
{
    // One line per setting; a list's entries each on a line of their own after its count, so
    // that no two different settings give the same text.
    std::string text = "version " + std::string(version) + "\n";
    text += "uri " + repositoryURI + "\n";
    // What decides which architectures the list's packages may have and how versions compare:
    // the platform rpm was configured for, the architecture and system it scores packages
    // against, and rpm's own version.
    text += "platform " + expandMacro("%{_target_platform}") + "\n";
    const char *arch = nullptr;
    const char *os = nullptr;
    rpmGetArchInfo(&arch, nullptr);
    rpmGetOsInfo(&os, nullptr);
    text += std::string("arch ") + (arch ? arch : "") + "\nos " + (os ? os : "") + "\n";
    text += std::string("rpm ") + RPMVERSION + "\n";
    text += std::string("headers ") + (config.checkDbHeaders ? "1" : "0") + "\n";
    text += "release " + config.releasePackage + "\n";
    text += "addons " + std::to_string(config.addonPackages.size()) + "\n";
    for (const std::string &name : config.addonPackages)
        text += name + "\n";
    text += "groups " + std::to_string(config.addonGroups.size()) + "\n";
    for (const std::string &group : config.addonGroups)
        text += group + "\n";
    return sha256Hex(text);
}

KeptCheck::KeptCheck(const Config &config, const Repository &repository, bool unrestricted)
    : m_config(config), m_repository(repository), m_bUnrestricted(unrestricted),
      m_sPath(repository.cacheDir() + CHECK_RESULT_NAME)
{}

bool KeptCheck::readCookie(std::string &cookie) const
{
    // Quietly: a database that cannot be opened here is the resolver's to report (or repair)
    // when it reads it in turn.
    HeldRecords held;
    {
        HeldRecords::Scope scope(held);
        RpmDB db;
        if (db.open(!m_config.checkDbHeaders, false))
            cookie = db.cookie();
    }
    held.drop();
    return !cookie.empty();
}

bool KeptCheck::databaseMatches()
{
    if (!m_bUnrestricted)
        return false;
    if (!m_bCookieRead) {
        m_bCookieRead = true;
        if (!readCookie(m_current.database))
            m_current.database.clear();
        m_current.context = keptCheckContext(m_config, m_repository.uri());
    }
    if (!m_bFileRead) {
        m_bFileRead = true;
        m_bFileValid = readKeptCheck(m_sPath, m_kept);
    }
    return m_bFileValid && !m_current.database.empty() && m_kept.database == m_current.database &&
           m_kept.context == m_current.context;
}

bool KeptCheck::holds(const RepoDataMap &dataFiles)
{
    m_bWatching = false;
    if (!m_bUnrestricted)
        return false;
    // A data file stored under the kept result's name would be overwritten by it.
    for (const auto &[type, entry] : dataFiles) {
        if (entry.localPath == m_sPath)
            return false;
    }
    const bool databaseSame = databaseMatches();
    m_current.primary = primaryKey(dataFiles);
    if (!sha256HexOfFile(m_repository.cacheDir() + baseName(REPO_INDEX_PATH), m_current.index))
        m_current.index.clear();
    if (m_current.index.empty() || m_current.primary.empty() || m_current.database.empty())
        return false;
    if (databaseSame && m_kept == m_current) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "kept check result '%s' holds: index, primary list and rpm database unchanged",
                       m_sPath.c_str());
        m_bHeld = true;
        return true;
    }
    m_bWatching = true;
    m_iNoticesAtStart = theLogger().noticeCount();
    return false;
}

void KeptCheck::keepEmpty()
{
    if (!m_bWatching)
        return;
    m_bWatching = false;
    // Only a check that reports writes every record a check can write (some only a check
    // says); an installing or quiet pass that found nothing is not kept for a later check.
    if (!m_config.checkOnly || m_config.quiet)
        return;
    // A record the check wrote would be missing from a later run that skips it; one the logger
    // held back might have been written.
    if (theLogger().threshold() > INFO || theLogger().noticeCount() != m_iNoticesAtStart)
        return;
    std::string cookie;
    if (!readCookie(cookie) || cookie != m_current.database)
        return;
    if (m_bFileValid && m_kept == m_current)
        return;
    (void)writeKeptCheck(m_sPath, m_current);
}
