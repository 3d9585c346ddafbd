#include "driver/RunReport.h"

#include "driver/Lifecycle.h"
#include "driver/ReportHistory.h"
#include "driver/ReportPush.h"
#include "driver/Signals.h"
#include "driver/Startup.h"
#include "driver/Status.h"
#include "net/URLFetcher.h"
#include "package/Package.h"
#include "repo/DeltaPackages.h"
#include "repo/ItemNotify.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/Termination.h"
#include "support/UrlText.h"
#include "support/Version.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// The termination signals and, per signal, the report its end leaves: two sets, so that the
// flow renders into one while a handler may write the other.
constexpr const auto &REPORT_SIGNALS = TERMINATION_SIGNALS;
constexpr std::size_t REPORT_SIGNAL_COUNT = TERMINATION_SIGNAL_COUNT;
// Room for the received bytes, which the handler writes into the rendered text.
constexpr std::size_t BYTES_WIDTH = 20;
// The placeholder of the end time ("1970-01-01T00:00:00Z"), which the handler overwrites.
constexpr std::time_t ENDED_PLACEHOLDER = 0;

struct SignalTexts {
    std::string text[REPORT_SIGNAL_COUNT];
    std::size_t endedAt[REPORT_SIGNAL_COUNT] = {};
    std::size_t bytesAt[REPORT_SIGNAL_COUNT] = {};
};
SignalTexts s_signalTexts[2];
volatile sig_atomic_t s_signalSet = -1;  // the set the handler writes; -1: none ready
std::string s_sSignalPath, s_sSignalTemp, s_sSignalDir;

// Digits of value, left-aligned in width characters with blanks after (JSON allows them).
void putNumber(char *out, std::size_t width, std::uint64_t value) noexcept
{
    char digits[BYTES_WIDTH];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof(digits));
    for (std::size_t i = 0; i < width; ++i)
        out[i] = i < count ? digits[count - 1 - i] : ' ';
}

void putDigits(char *out, int count, long value) noexcept
{
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// "YYYY-MM-DDTHH:MM:SSZ" of seconds since the epoch, without the C library's time functions
// (none of them may be called in a signal handler): days to a civil date by the usual
// era arithmetic of the proleptic Gregorian calendar.
void putIsoTime(char *out, long seconds) noexcept
{
    const long days = seconds / 86400;
    const long rest = seconds % 86400;
    const long z = days + 719468;
    const long era = z / 146097;
    const long dayOfEra = z - era * 146097;
    const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long monthIndex = (5 * dayOfYear + 2) / 153;
    const long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    putDigits(out, 4, year);
    out[4] = '-';
    putDigits(out + 5, 2, month);
    out[7] = '-';
    putDigits(out + 8, 2, day);
    out[10] = 'T';
    putDigits(out + 11, 2, rest / 3600);
    out[13] = ':';
    putDigits(out + 14, 2, rest / 60 % 60);
    out[16] = ':';
    putDigits(out + 17, 2, rest % 60);
    out[19] = 'Z';
}

// The handler of a termination signal while a download runs: the report of this end, replaced
// as the exit path replaces it, then the signal's own course.
void writeReportOnSignal(int signal) noexcept
{
    const int savedErrno = errno;
    std::size_t index = 0;
    while (index < REPORT_SIGNAL_COUNT && REPORT_SIGNALS[index] != signal)
        ++index;
    const int set = s_signalSet;
    if (index < REPORT_SIGNAL_COUNT && set >= 0) {
        std::string &text = s_signalTexts[set].text[index];
        struct timespec now {};
        clock_gettime(CLOCK_REALTIME, &now);
        putIsoTime(text.data() + s_signalTexts[set].endedAt[index], static_cast<long>(now.tv_sec));
        putNumber(text.data() + s_signalTexts[set].bytesAt[index], BYTES_WIDTH, ItemNotify::receivedBytes());
        // A file of its own, never one that a second name at the temporary name leads to.
        unlink(s_sSignalTemp.c_str());
        const int fd = open(s_sSignalTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, REPORT_MODE);
        if (fd >= 0) {
            const bool ok = writeAll(fd, text.data(), text.size()) && fsync(fd) == 0;
            close(fd);
            if (ok && rename(s_sSignalTemp.c_str(), s_sSignalPath.c_str()) == 0) {
                const int dir = open(s_sSignalDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dir >= 0) {
                    fsync(dir);
                    close(dir);
                }
            } else {
                unlink(s_sSignalTemp.c_str());
            }
        }
    }
    endingHookDone(signal);
    errno = savedErrno;
    // Blocked while this handler runs: it takes its course, as before the process started,
    // once the handler returns.
    raise(signal);
}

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

// The first line of a small file (an identity the system keeps), empty when unreadable.
std::string firstLine(const char *path)
{
    UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::string();
    char text[128];
    const ssize_t length = read(fd.get(), text, sizeof(text) - 1);
    if (length <= 0)
        return std::string();
    text[length] = '\0';
    return std::string(text, std::strcspn(text, " \t\r\n"));
}

// JSON text in the layout of nlohmann's dump(2): members and items one per line, indented by
// two blanks a level, an empty object or array as "{}" or "[]". Texts that are not plain
// printable ASCII are escaped by nlohmann itself (invalid UTF-8 replaced), so every byte
// comes out as a dump of the same values would give it.
class JsonText {
public:
    JsonText() { m_sText.reserve(4096); }

    JsonText &open(char bracket)
    {
        m_sText += bracket;
        m_vEmpty.push_back(true);
        return *this;
    }
    JsonText &close(char bracket)
    {
        const bool empty = m_vEmpty.back();
        m_vEmpty.pop_back();
        if (!empty)
            newLine();
        m_sText += bracket;
        return *this;
    }
    JsonText &key(std::string_view name)
    {
        item();
        appendString(name);
        m_sText += ": ";
        return *this;
    }
    // The start of the next item of an array (or member of an object).
    JsonText &item()
    {
        if (!m_vEmpty.back())
            m_sText += ',';
        m_vEmpty.back() = false;
        newLine();
        return *this;
    }
    JsonText &string(std::string_view text)
    {
        appendString(text);
        return *this;
    }
    JsonText &nullable(const char *word) { return word != nullptr ? string(word) : null(); }
    JsonText &null()
    {
        m_sText += "null";
        return *this;
    }
    JsonText &boolean(bool value)
    {
        m_sText += value ? "true" : "false";
        return *this;
    }
    template <class Number>
    JsonText &number(Number value)
    {
        m_sText += std::to_string(value);
        return *this;
    }
    std::string take()
    {
        m_sText += '\n';
        return std::move(m_sText);
    }

private:
    void newLine()
    {
        m_sText += '\n';
        m_sText.append(2 * m_vEmpty.size(), ' ');
    }
    void appendString(std::string_view text)
    {
        const bool plain = std::all_of(text.begin(), text.end(),
                                       [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
        if (plain) {
            m_sText += '"';
            m_sText += text;
            m_sText += '"';
        } else {
            m_sText += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }

    std::string m_sText;
    std::vector<bool> m_vEmpty;  // per open bracket: nothing inside it yet
};

}  // namespace

RunReport &runReport()
{
    static RunReport s_report;
    return s_report;
}

std::string isoTimeUTC(std::time_t time)
{
    // The same formatter as the signal handler's, so both reports read alike; the device
    // clock is never before 1970.
    char text[20];
    putIsoTime(text, time < 0 ? 0 : static_cast<long>(time));
    return std::string(text, sizeof(text));
}

const char *statusWordIn(const std::string &dir)
{
    return knownWord(dir + baseName(STATUS_FILE), [](int i) { return statusName(static_cast<UpdateStatus>(i)); });
}

const char *updateStateWordIn(const std::string &dir)
{
    return knownWord(dir + baseName(UPDATE_STATE_FILE),
                     [](int i) { return updateStateName(static_cast<UpdateState>(i)); });
}

std::string currentBootId()
{
    return firstLine("/proc/sys/kernel/random/boot_id");
}

void RunReport::begin()
{
    m_tStarted = std::time(nullptr);
    theLogger().setObserver(collectError, ERROR);
    char host[256] = {};
    if (gethostname(host, sizeof(host) - 1) == 0)
        m_sHostname = host;
    m_sMachineId = firstLine("/etc/machine-id");
    m_sBootId = currentBootId();
}

void RunReport::configure(const Config &config)
{
    m_settings = config.report;
    m_network = config.network;
    m_sProduct = config.productName;
    m_sReleasePackage = config.releasePackage;
    m_sMode = chooseMode(config);
}

void RunReport::refuse(const char *code, const char *text)
{
    m_bRefused = true;
    m_sRefusal = code;
    m_sRefusalText = text != nullptr ? text : "";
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
    m_sRepositoryURI = withoutUserInfo(uri);
}

void RunReport::noteIndex(const RepoDataMap &dataFiles)
{
    const std::uint64_t newest = newestTimestamp(dataFiles);
    if (newest != 0)
        m_indexTimestamp = newest;
    else
        m_indexTimestamp.reset();
}

void RunReport::noteUpdates(const UpdateSet &updates, const PackageList *installed)
{
    // The entries by name and architecture (a name installed in two architectures is updated
    // as two packages), so that thousands of updates are not each looked for among all; the
    // set holds a name and architecture once, so only the entries of earlier passes need
    // looking up.
    m_vUpdates.reserve(m_vUpdates.size() + updates.size());
    auto keyOf = [](std::string_view name, std::string_view arch) {
        return std::string(name).append(1, '\0').append(arch);
    };
    std::unordered_map<std::string, std::size_t> known;
    known.reserve(m_vUpdates.size());
    for (std::size_t i = 0; i < m_vUpdates.size(); ++i)
        known.emplace(keyOf(m_vUpdates[i].name, m_vUpdates[i].arch), i);
    for (const Package &package : updates) {
        auto found = known.find(keyOf(package.m_sName.view(), package.m_sArch.view()));
        ReportedUpdate &update = found != known.end() ? m_vUpdates[found->second] : m_vUpdates.emplace_back();
        if (found == known.end())
            update.name = package.m_sName.view();
        update.arch = package.m_sArch.view();
        update.to = evrText(package.m_evr);
        update.pass = m_iPass;
        update.done = false;
        // Several installed versions of one name: the update replaces the newest of those it
        // may replace (its own architecture, or where one of the two has none).
        const EVR *newest = nullptr;
        if (installed != nullptr) {
            for (const Package &present : installed->equalRange(package.m_sName)) {
                if (mayReplaceBuild(package, present) &&
                    (newest == nullptr || EVR::compare(present.m_evr, *newest) > 0))
                    newest = &present.m_evr;
            }
        }
        update.from = newest != nullptr ? evrText(*newest) : std::string();
    }
}

void RunReport::refuseByStatus()
{
    const std::string dir = m_sPath.substr(0, m_sPath.rfind('/') + 1);
    const char *word = statusWordIn(dir);
    const std::string_view status = word != nullptr ? word : "";
    if (status == statusName(UpdateStatus::REBOOTING))
        refuse("rebooting", "machine is rebooting after update, cannot start");
    else if (status == statusName(UpdateStatus::CORRUPTED))
        refuse("corrupted");
    else
        refuse("state");
}

void RunReport::noteInstalled(const PackageList *installed)
{
    if (installed == nullptr || m_sReleasePackage.empty())
        return;
    const EVR *newest = nullptr;
    for (const Package &present : installed->equalRange(PoolString(m_sReleasePackage))) {
        if (newest == nullptr || EVR::compare(present.m_evr, *newest) > 0)
            newest = &present.m_evr;
    }
    m_sReleaseNow = newest != nullptr ? evrText(*newest) : std::string();
    if (!m_bReleaseRead)
        m_sReleaseBefore = m_sReleaseNow;
    m_bReleaseRead = true;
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
    ErrorClass errorClass = classifyError(text);
    // A consequence takes the code of the cause before it.
    if (errorClass.weight == ErrorWeight::SUMMARY && m_pLastCode != nullptr)
        errorClass.code = m_pLastCode;
    if (errorClass.weight != ErrorWeight::INCIDENTAL)
        m_pLastCode = errorClass.code;
    if (errorClass.weight == ErrorWeight::CAUSE && m_firstCause.code.empty())
        m_firstCause = {errorClass.code, text};
    else if (errorClass.weight == ErrorWeight::SUMMARY && m_firstSummary.code.empty())
        m_firstSummary = {errorClass.code, text};
    if (m_vErrors.size() < MAX_ERRORS) {
        m_vErrors.emplace_back(text);
        m_vErrorCodes.push_back(errorClass.code);
    } else {
        ++m_iErrorsOmitted;
    }
    if (m_bSignalReport)
        renderSignalReports();
}

void RunReport::noteDeferred(const Deferral &deferral)
{
    if (!m_deferred)
        m_deferred = deferral;
}

void RunReport::renderSignalReports()
{
    const int set = s_signalSet == 0 ? 1 : 0;
    SignalTexts &texts = s_signalTexts[set];
    const std::string ended = "\"ended\": \"" + isoTimeUTC(ENDED_PLACEHOLDER) + "\"";
    const std::string bytes = "\"downloadedBytes\": ";
    for (std::size_t i = 0; i < REPORT_SIGNAL_COUNT; ++i) {
        const int signal = REPORT_SIGNALS[i];
        // What the exit path would add and write after such a signal.
        RunReport copy = *this;
        copy.m_bSignalReport = false;
        copy.addError(("terminated by signal #" + std::to_string(signal) + ": " + strsignal(signal)).c_str());
        std::string text = copy.render({1, false, signal}, ENDED_PLACEHOLDER);
        const std::size_t endedAt = text.find(ended);
        std::size_t bytesAt = text.find(bytes);
        if (endedAt == std::string::npos || bytesAt == std::string::npos)
            return;
        bytesAt += bytes.size();
        const std::size_t digits = text.find_first_not_of("0123456789", bytesAt) - bytesAt;
        text.replace(bytesAt, digits, BYTES_WIDTH, ' ');
        texts.text[i] = std::move(text);
        texts.endedAt[i] = endedAt + ended.size() - 21;
        texts.bytesAt[i] = bytesAt;
    }
    s_signalSet = set;
}

void RunReport::armSignalReport()
{
    if (!m_bArmed || m_bSignalReport)
        return;
    s_sSignalPath = m_sPath;
    // A temporary name of the form the start-up removes when a power cut leaves it.
    s_sSignalTemp = m_sPath + ".signal";
    s_sSignalDir = m_sPath.substr(0, m_sPath.rfind('/') + 1);
    m_bSignalReport = true;
    renderSignalReports();
    installEndingHook(&writeReportOnSignal);
}

void RunReport::disarmSignalReport()
{
    if (!m_bSignalReport)
        return;
    removeEndingHook();
    s_signalSet = -1;
    m_bSignalReport = false;
}

std::string RunReport::render(const RunEnd &end, std::time_t ended) const
{
    // Written out directly in the layout of nlohmann's dump with an indent of two: a tree of
    // ordered objects for thousands of updates costs more than the rest of a check.
    JsonText out;
    out.open('{');
    out.key("schema").number(RUN_REPORT_SCHEMA);
    out.key("version").string(UPDATER_VERSION);
    out.key("mode").string(m_sMode);
    out.key("started").string(isoTimeUTC(m_tStarted));
    out.key("ended").string(isoTimeUTC(ended));
    out.key("exitStatus").number(end.exitStatus);
    out.key("exitReport").string(exitWord(end.exitStatus));
    out.key("signal");
    if (end.signal != 0)
        out.number(end.signal);
    else
        out.null();

    // Read quietly: the run has ended, and a damaged file has been reported where it mattered.
    const std::string dir = m_sPath.substr(0, m_sPath.rfind('/') + 1);
    const char *status = statusWordIn(dir);
    const char *updateState = updateStateWordIn(dir);
    out.key("status").nullable(status);
    out.key("updateState").nullable(updateState);

    out.key("repository");
    if (m_bHaveRepository) {
        out.open('{');
        out.key("id").string(m_sRepositoryId);
        out.key("uri").string(m_sRepositoryURI);
        out.key("indexTimestamp");
        if (m_indexTimestamp)
            out.number(*m_indexTimestamp);
        else
            out.null();
        out.close('}');
    } else {
        out.null();
    }
    out.key("updates").open('[');
    for (const ReportedUpdate &update : m_vUpdates) {
        out.item().open('{');
        out.key("name").string(update.name);
        out.key("arch").string(update.arch);
        out.key("from").string(update.from);
        out.key("to").string(update.to);
        out.key("pass").number(update.pass);
        out.key("done").boolean(update.done);
        out.close('}');
    }
    out.close(']');
    out.key("downloadedBytes").number(ItemNotify::receivedBytes());
    out.key("deltaSavedBytes").number(deltaSavedBytes());
    out.key("reboot").boolean(end.reboot);
    // Only a device that configures the fleet settings gets these two, so every other
    // report stays as it was.
    if (end.reboot && m_rebootAt)
        out.key("rebootAt").string(isoTimeUTC(*m_rebootAt));
    if (m_deferred) {
        out.key("deferred").open('{');
        out.key("reason").string(m_deferred->reason);
        out.key("until");
        if (m_deferred->until)
            out.string(isoTimeUTC(*m_deferred->until));
        else
            out.null();
        out.key("detail").string(m_deferred->detail);
        out.key("bytesNeeded");
        if (m_deferred->bytes)
            out.number(*m_deferred->bytes);
        else
            out.null();
        out.close('}');
    }
    out.key("errors").open('[');
    for (const std::string &error : m_vErrors)
        out.item().string(error);
    out.close(']');
    out.key("errorsOmitted").number(m_iErrorsOmitted);

    // Schema 2.
    out.key("outcome").string(outcomeWord(decideOutcome(outcomeFacts(end, status, updateState))));
    const Failure why = failure(end);
    out.key("failure");
    if (why.code.empty()) {
        out.null();
    } else {
        out.open('{');
        out.key("code").string(why.code);
        out.key("text").string(why.text);
        out.close('}');
    }
    out.key("errorCodes").open('[');
    for (const char *code : m_vErrorCodes)
        out.item().string(code);
    out.close(']');
    const auto optional = [&out](const std::string &text) -> JsonText & {
        return text.empty() ? out.null() : out.string(text);
    };
    out.key("device").open('{');
    out.key("hostname");
    optional(m_sHostname);
    out.key("machineId");
    optional(m_sMachineId);
    out.key("bootId");
    optional(m_sBootId);
    out.key("serial");
    optional(URLFetcher::initialized() ? URLFetcher::serial() : std::string());
    out.key("revision");
    optional(URLFetcher::initialized() ? URLFetcher::revision() : std::string());
    out.close('}');
    out.key("product").open('{');
    out.key("name");
    optional(m_sProduct);
    out.key("releasePackage");
    optional(m_sReleasePackage);
    // After the run: what an installing pass put in place, else what the last read found.
    std::string release = m_sReleaseNow;
    if (!m_sReleasePackage.empty() && m_sMode == "update") {
        for (const ReportedUpdate &update : m_vUpdates) {
            if (update.name == m_sReleasePackage && update.done)
                release = update.to;
        }
    }
    out.key("release");
    optional(release);
    out.key("releaseBefore");
    optional(release != m_sReleaseBefore ? m_sReleaseBefore : std::string());
    out.close('}');
    out.close('}');
    return out.take();
}

RunReport::Failure RunReport::failure(const RunEnd &end) const
{
    if (m_bRefused) {
        // The guard's own ERROR says it best; REBOOTING and the like say it at INFO only.
        for (std::size_t i = 0; i < m_vErrors.size(); ++i) {
            if (m_sRefusal == m_vErrorCodes[i])
                return {m_sRefusal, m_vErrors[i]};
        }
        return {m_sRefusal, !m_sRefusalText.empty() ? m_sRefusalText : m_firstCause.text};
    }
    if (end.exitStatus == 0)
        return {};
    if (!m_firstCause.code.empty())
        return m_firstCause;
    if (!m_firstSummary.code.empty())
        return m_firstSummary;
    return {"other", ""};
}

OutcomeFacts RunReport::outcomeFacts(const RunEnd &end, const char *status, const char *updateState) const
{
    OutcomeFacts facts;
    facts.exitStatus = end.exitStatus;
    facts.refused = m_bRefused;
    const std::string_view corrupted = statusName(UpdateStatus::CORRUPTED);
    facts.corrupted =
        (status != nullptr && status == corrupted) || (updateState != nullptr && updateState == corrupted);
    const bool installing = m_sMode == "update";
    for (const ReportedUpdate &update : m_vUpdates) {
        facts.found = true;
        if (update.done && installing)
            facts.installed = true;
    }
    facts.offline = failure(end).code == "network";
    facts.deferred = m_deferred.has_value();
    facts.recovered = m_bRecovered;
    return facts;
}

RunOutcome RunReport::outcome(const RunEnd &end) const
{
    const std::string dir = m_sPath.substr(0, m_sPath.rfind('/') + 1);
    const char *status = statusWordIn(dir);
    const char *updateState = updateStateWordIn(dir);
    return decideOutcome(outcomeFacts(end, status, updateState));
}

bool RunReport::finish(const RunEnd &end)
{
    if (m_bDiscarded || (!m_bArmed && !m_bRefused))
        return true;
    m_bArmed = false;
    m_bDiscarded = true;
    const std::string text = render(end, std::time(nullptr));
    bool ok = true;
    // A refused run did no work: the report of the last run that did stays in place.
    const bool historyOnly = m_bRefused || m_bHistoryOnly;
    if (!historyOnly) {
        // Readable by root alone: the errors may name servers, users and paths of the device.
        ok = replaceFileDurably(m_sPath, text, REPORT_MODE);
        if (!ok) {
            if (isLogged(DEBUG))
                logMessage(DEBUG, "run report '%s': %s", m_sPath.c_str(), errnoText().c_str());
            if (isLogged(WARNING))
                logMessage(WARNING, "failed writing run report");
        }
    }
    const std::string dir = m_sPath.substr(0, m_sPath.rfind('/') + 1);
    ReportHistory history(dir + RUN_REPORT_HISTORY_DIR, m_settings.historyCount, m_settings.historyBytes);
    std::string entry;
    const bool kept = history.add(text, entry);
    push(!historyOnly && ok ? m_sPath : kept ? entry : std::string(), text);
    return ok;
}

void RunReport::push(const std::string &path, const std::string &text) const
{
    if (!m_settings.pushCommand.empty()) {
        if (!path.empty())
            (void)pushByCommand(m_settings.pushCommand, path, m_settings.pushTimeout);
        else if (isLogged(WARNING))
            logMessage(WARNING, "no report file for the report command");
    }
    if (!m_settings.pushURL.empty())
        (void)pushByPost(m_settings.pushURL, text, m_settings.pushTimeout, m_settings.pushAttempts, m_network);
}

void RunReport::reset()
{
    *this = RunReport();
}
