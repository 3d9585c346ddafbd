#include "support/Logger.h"

#include "support/ProgressLine.h"
#include "support/ThreadRole.h"

#include <rpm/rpmlog.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The held records of this thread, while a HeldRecords::Scope lives.
thread_local HeldRecords *t_pHeld = nullptr;

// The repository reader's inflate thread may report a read error while the parser logs:
// one record is written whole before the next.
std::mutex s_recordMutex;

// Appends the formatted text to out.
__attribute__((format(printf, 2, 0))) void appendFormatted(std::string &out, const char *format, va_list args)
{
    char small[512];
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (length <= 0)
        return;
    if (static_cast<std::size_t>(length) < sizeof(small)) {
        out.append(small, static_cast<std::size_t>(length));
        return;
    }
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(length));
    vsnprintf(out.data() + start, static_cast<std::size_t>(length) + 1, format, args);
}

}  // namespace

Logger &theLogger()
{
    // Constructed during static initialisation of the first user, destroyed at exit,
    // which closes every file output.
    static Logger s_logger;
    return s_logger;
}

void Logger::openSyslog(bool on, int options, int facility)
{
    m_bToSyslog = on;
    if (on)
        openlog(m_sIdent.c_str(), options, facility);
}

bool Logger::addLogFile(const std::string &path, LogLevel minLevel, bool append)
{
    for (LogFile &file : m_vFiles) {
        if (file.path == path) {
            // Never reopened: a second add must not truncate what was written so far.
            file.minLevel = minLevel;
            return true;
        }
    }
    FILE *stream = fopen(path.c_str(), append ? "ae" : "we");
    if (stream == nullptr) {
        if (isLogged(ERROR)) {
            std::string reason = errnoText();
            logMessage(ERROR, "cannot open log file %s: %s", path.c_str(), reason.c_str());
        }
        return false;
    }
    LogFile file;
    file.path = path;
    file.stream.reset(stream);
    file.minLevel = minLevel;
    m_vFiles.push_back(std::move(file));
    return true;
}

bool Logger::removeLogFile(const std::string &path)
{
    for (auto it = m_vFiles.begin(); it != m_vFiles.end(); ++it) {
        if (it->path == path) {
            if (!it->gathered.empty()) {
                fwrite(it->gathered.data(), 1, it->gathered.size(), it->stream.get());
                fflush(it->stream.get());
            }
            m_vFiles.erase(it);
            return true;
        }
    }
    return false;
}

void Logger::logMessage(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vlogMessage(level, format, args);
    va_end(args);
}

void Logger::vlogMessage(int level, const char *format, va_list args)
{
    if (level < m_threshold)
        return;
    if (t_pHeld != nullptr) {
        const int savedErrno = errno;
        std::string text;
        appendFormatted(text, format, args);
        t_pHeld->m_vRecords.push_back({level, std::move(text)});
        errno = savedErrno;
        return;
    }
    std::lock_guard<std::mutex> lock(s_recordMutex);
    // A record must not disturb errno: callers often log and then report errnoText().
    int savedErrno = errno;
    const char *name = levelName(level);
    if (m_bToSyslog) {
        va_list copy;
        va_copy(copy, args);
        vsyslog(syslogPriority(level), format, copy);
        va_end(copy);
    }
    if (m_bToStderr || !m_vFiles.empty()) {
        // Formatted once for every output; standard error is unbuffered, so a record written
        // in pieces costs a system call per piece.
        va_list copy;
        va_copy(copy, args);
        std::string record(name);
        record += ": ";
        appendFormatted(record, format, copy);
        va_end(copy);
        record += '\n';
        if (m_iBurst > 0) {
            if (m_bToStderr)
                m_sGatheredErr += record;
            for (LogFile &file : m_vFiles) {
                if (file.minLevel <= level)
                    file.gathered += record;
            }
            if (m_sGatheredErr.size() >= BURST_BYTES ||
                std::any_of(m_vFiles.begin(), m_vFiles.end(),
                            [](const LogFile &file) { return file.gathered.size() >= BURST_BYTES; }))
                writeGathered();
        } else {
            if (m_bToStderr) {
                // A live progress line on the terminal gives way to the record.
                ProgressLine::eraseShown();
                fwrite(record.data(), 1, record.size(), stderr);
            }
            for (LogFile &file : m_vFiles) {
                if (file.minLevel > level)
                    continue;
                fwrite(record.data(), 1, record.size(), file.stream.get());
                fflush(file.stream.get());
            }
        }
    }
    if (m_pObserver != nullptr && level >= m_observerLevel) {
        ASSERT_ON_MAIN_THREAD();
        char text[OBSERVED_TEXT_SIZE];
        va_list copy;
        va_copy(copy, args);
        vsnprintf(text, sizeof(text), format, copy);
        va_end(copy);
        m_pObserver(level, text);
    }
    errno = savedErrno;
}

HeldRecords::Scope::Scope(HeldRecords &records) : m_pPrevious(t_pHeld)
{
    t_pHeld = &records;
}

HeldRecords::Scope::~Scope()
{
    t_pHeld = m_pPrevious;
}

void HeldRecords::release()
{
    std::vector<Record> records;
    records.swap(m_vRecords);
    for (const Record &record : records)
        theLogger().logMessage(record.level, "%s", record.text.c_str());
}

void Logger::writeGathered()
{
    if (!m_sGatheredErr.empty()) {
        ProgressLine::eraseShown();
        fwrite(m_sGatheredErr.data(), 1, m_sGatheredErr.size(), stderr);
        m_sGatheredErr.clear();
    }
    for (LogFile &file : m_vFiles) {
        if (file.gathered.empty())
            continue;
        fwrite(file.gathered.data(), 1, file.gathered.size(), file.stream.get());
        fflush(file.stream.get());
        file.gathered.clear();
    }
}

Logger::Burst::Burst()
{
    std::lock_guard<std::mutex> lock(s_recordMutex);
    ++theLogger().m_iBurst;
}

Logger::Burst::~Burst()
{
    std::lock_guard<std::mutex> lock(s_recordMutex);
    Logger &logger = theLogger();
    if (--logger.m_iBurst == 0) {
        const int savedErrno = errno;
        logger.writeGathered();
        errno = savedErrno;
    }
}

void Logger::reset()
{
    m_sGatheredErr.clear();
    m_vFiles.clear();
    m_threshold = INFO;
    m_bToStderr = true;
    m_bToSyslog = false;
    m_pObserver = nullptr;
}

void logMessage(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    theLogger().vlogMessage(level, format, args);
    va_end(args);
}

const char *levelName(int level)
{
    static const char *const s_names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    if (level < TRACE || level > FATAL)
        return "UNKNOWN";
    return s_names[level];
}

int syslogPriority(int level)
{
    static const int s_priorities[] = {LOG_INFO, LOG_WARNING, LOG_ERR, LOG_CRIT};
    if (level < INFO || level > FATAL)
        return LOG_DEBUG;
    return s_priorities[level - INFO];
}

LogLevel parseLogLevel(const std::string &word)
{
    static const struct {
        const char *word;
        LogLevel level;
    } s_words[] = {{"trace", TRACE},  {"debug", DEBUG}, {"info", INFO},
                   {"warn", WARNING}, {"error", ERROR}, {"fatal", FATAL}};
    for (const auto &entry : s_words) {
        if (word == entry.word)
            return entry.level;
    }
    if (isLogged(ERROR))
        logMessage(ERROR, "unrecognized logger level '%s' using 'info'", word.c_str());
    return INFO;
}

int parseSyslogFacility(const std::string &word)
{
    static const struct {
        const char *word;
        int facility;
    } s_words[] = {{"daemon", LOG_DAEMON}, {"user", LOG_USER},     {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},
                   {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
                   {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7}};
    for (const auto &entry : s_words) {
        if (word == entry.word)
            return entry.facility;
    }
    if (isLogged(ERROR))
        logMessage(ERROR, "unrecognized syslog facility '%s' using 'daemon'", word.c_str());
    return LOG_DAEMON;
}

std::string errnoText()
{
    char buffer[256];
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char *text = strerror_r(errno, buffer, sizeof(buffer));
    return text;
}

LogLevel rpmPriorityLevel(int priority)
{
    static const LogLevel s_levels[] = {FATAL, FATAL, FATAL, ERROR, WARNING, INFO, INFO, DEBUG};
    if (priority < 0 || priority > 7)
        return ERROR;
    return s_levels[priority];
}

int rpmLogRecord(int priority, const char *text)
{
    LogLevel level = rpmPriorityLevel(priority);
    std::string message = text != nullptr ? text : "";
    if (!message.empty() && message.back() == '\n')
        message.pop_back();
    if (isLogged(level))
        logMessage(level, "rpmlib: %s", message.c_str());
    return 0;
}

namespace {

int rpmLogCallback(rpmlogRec rec, rpmlogCallbackData) noexcept
{
    return rpmLogRecord(static_cast<int>(rpmlogRecPriority(rec)), rpmlogRecMessage(rec));
}

}  // namespace

void installRpmLogBridge()
{
    rpmlogSetCallback(rpmLogCallback, nullptr);
}

void outOfMemory()
{
    if (isLogged(FATAL))
        logMessage(FATAL, "out of memory, aborting execution");
    exit(2);
}
