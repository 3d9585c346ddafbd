#include "driver/RunReport.h"

#include "driver/Lifecycle.h"
#include "driver/Status.h"
#include "package/Package.h"
#include "repo/ItemNotify.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/Version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

namespace {

void collectError(int, const char *text)
{
    runReport().addError(text);
}

// "version-release", with "epoch:" in front when the epoch is not 0: how rpm shows it.
std::string evrText(const EVR &evr)
{
    std::string text = evr.m_iEpoch != 0 ? std::to_string(evr.m_iEpoch) + ":" : std::string();
    text += evr.m_sVersion.view();
    if (!evr.m_sRelease.empty()) {
        text += '-';
        text += evr.m_sRelease.view();
    }
    return text;
}

nlohmann::ordered_json nullable(const char *word)
{
    return word != nullptr ? nlohmann::ordered_json(word) : nlohmann::ordered_json();
}

// The first word of the file when it is one of the names nameOf gives for 0, 1, ...; null
// when the file is missing, unreadable or holds something else.
template <class NameOf>
const char *knownWord(const std::string &path, NameOf nameOf)
{
    // A FIFO or device in the place of the file must not hold the exit path.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    char text[32];
    const ssize_t length = read(fd.get(), text, sizeof(text) - 1);
    if (length <= 0)
        return nullptr;
    text[length] = '\0';
    const std::string_view word(text, std::strcspn(text, " \t\r\n"));
    for (int i = 0; const char *name = nameOf(i); ++i) {
        if (word == name)
            return name;
    }
    return nullptr;
}

// Syncs the directory of path, so that the rename into it survives a power cut.
bool syncDirOf(const std::string &path)
{
    const std::string::size_type slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && fsync(fd.get()) == 0;
}

}  // namespace

RunReport &runReport()
{
    static RunReport s_report;
    return s_report;
}

std::string isoTimeUTC(std::time_t time)
{
    struct tm parts {};
    char text[32];
    if (gmtime_r(&time, &parts) == nullptr || strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
        return std::string();
    return text;
}

void RunReport::begin()
{
    m_tStarted = std::time(nullptr);
    theLogger().setObserver(collectError, ERROR);
}

void RunReport::arm(const std::string &mode)
{
    m_bArmed = true;
    m_sMode = mode;
}

void RunReport::setRepository(const std::string &id, const std::string &uri)
{
    m_bHaveRepository = true;
    m_sRepositoryId = id;
    m_sRepositoryURI = uri;
}

void RunReport::noteIndex(const RepoDataMap &dataFiles)
{
    const std::uint32_t newest = newestTimestamp(dataFiles);
    if (newest != 0)
        m_indexTimestamp = newest;
    else
        m_indexTimestamp.reset();
}

void RunReport::noteUpdates(const UpdateSet &updates, const PackageList *installed)
{
    for (const Package &package : updates) {
        const std::string name(package.m_sName.view());
        auto known = std::find_if(m_vUpdates.begin(), m_vUpdates.end(),
                                  [&name](const ReportedUpdate &update) { return update.name == name; });
        ReportedUpdate &update = known != m_vUpdates.end() ? *known : m_vUpdates.emplace_back();
        update.name = name;
        update.arch = package.m_sArch.view();
        update.to = evrText(package.m_evr);
        update.pass = m_iPass;
        update.done = false;
        // Several installed versions of one name: the update replaces the newest.
        const EVR *newest = nullptr;
        if (installed != nullptr) {
            for (const Package &present : installed->equalRange(package.m_sName)) {
                if (newest == nullptr || EVR::compare(present.m_evr, *newest) > 0)
                    newest = &present.m_evr;
            }
        }
        update.from = newest != nullptr ? evrText(*newest) : std::string();
    }
}

void RunReport::passSucceeded()
{
    for (ReportedUpdate &update : m_vUpdates) {
        if (update.pass == m_iPass)
            update.done = true;
    }
}

void RunReport::addError(const char *text)
{
    if (m_vErrors.size() < MAX_ERRORS)
        m_vErrors.emplace_back(text);
    else
        ++m_iErrorsOmitted;
}

std::string RunReport::render(const RunEnd &end, std::time_t ended) const
{
    using json = nlohmann::ordered_json;
    json report = json::object();
    report["version"] = UPDATER_VERSION;
    report["mode"] = m_sMode;
    report["started"] = isoTimeUTC(m_tStarted);
    report["ended"] = isoTimeUTC(ended);
    report["exitStatus"] = end.exitStatus;
    report["exitReport"] = exitWord(end.exitStatus);
    report["signal"] = end.signal != 0 ? json(end.signal) : json();

    // Read quietly: the run has ended, and a damaged file has been reported where it mattered.
    const std::string dir = m_sPath.substr(0, m_sPath.rfind('/') + 1);
    report["status"] = nullable(
        knownWord(dir + baseName(STATUS_FILE), [](int i) { return statusName(static_cast<UpdateStatus>(i)); }));
    report["updateState"] = nullable(knownWord(dir + baseName(UPDATE_STATE_FILE),
                                               [](int i) { return updateStateName(static_cast<UpdateState>(i)); }));

    if (m_bHaveRepository) {
        report["repository"] = {{"id", m_sRepositoryId},
                                {"uri", m_sRepositoryURI},
                                {"indexTimestamp", m_indexTimestamp ? json(*m_indexTimestamp) : json()}};
    } else {
        report["repository"] = json();
    }
    json updates = json::array();
    for (const ReportedUpdate &update : m_vUpdates) {
        updates.push_back({{"name", update.name},
                           {"arch", update.arch},
                           {"from", update.from},
                           {"to", update.to},
                           {"pass", update.pass},
                           {"done", update.done}});
    }
    report["updates"] = std::move(updates);
    report["downloadedBytes"] = ItemNotify::receivedBytes();
    report["reboot"] = end.reboot;
    report["errors"] = m_vErrors;
    report["errorsOmitted"] = m_iErrorsOmitted;
    // Texts from the repository or the system need not be UTF-8: such bytes are replaced
    // rather than failing the whole report.
    return report.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool RunReport::finish(const RunEnd &end)
{
    if (!m_bArmed)
        return true;
    m_bArmed = false;
    const std::string text = render(end, std::time(nullptr));
    TempFile file;
    const bool ok = file.createUnique(m_sPath + ".XXXXXX") && fchmod(file.fd(), 0644) == 0 &&
                    writeAll(file.fd(), text.data(), text.size()) && fsync(file.fd()) == 0 && file.commit(m_sPath) &&
                    syncDirOf(m_sPath);
    if (!ok) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "run report '%s': %s", m_sPath.c_str(), errnoText().c_str());
        if (isLogged(WARNING))
            logMessage(WARNING, "failed writing run report");
        return false;
    }
    return true;
}

void RunReport::reset()
{
    *this = RunReport();
}
