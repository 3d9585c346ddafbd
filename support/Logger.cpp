#include "support/Logger.h"

#include "support/ProgressLine.h"
#include "support/ThreadRole.h"
#include "support/UniqueFd.h"
#include "support/UnsharedFile.h"
#include "support/UrlText.h"

#include <fcntl.h>
#include <rpm/rpmlog.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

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

// A log file that only its owner may read, of its own (see openUnsharedFile): mode 0600,
// also when it was there with another mode.
FILE *openOwnerOnly(const std::string &path, bool append)
{
    UniqueFd fd(openUnsharedFile(path, 0600));
    if (!fd.isOpen() || fchmod(fd.get(), 0600) != 0 || (!append && ftruncate(fd.get(), 0) != 0))
        return nullptr;
    if (append) {
        const int flags = fcntl(fd.get(), F_GETFL);
        if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_APPEND) != 0)
            return nullptr;
    }
    FILE *stream = fdopen(fd.get(), append ? "a" : "w");
    if (stream != nullptr)
        (void)fd.release();
    return stream;
}

// A log file at a path of the caller's choice, perhaps in a directory that others can write
// (/tmp): a link of another user is never followed, and a second name of a file of root's
// is never written (a kernel without protected links lets any user plant either). Links of
// root's own (/dev/stdout) and device files serve as before.
FILE *openChosenLog(const std::string &path, bool append)
{
    // Emptied only once it is known to be a file that may be written.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : 0);
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW, 0666));
    if (!fd.isOpen() && errno == ELOOP) {
        struct stat link {};
        if (lstat(path.c_str(), &link) != 0)
            return nullptr;
        if (link.st_uid != geteuid()) {
            errno = ELOOP;
            return nullptr;
        }
        fd.reset(::open(path.c_str(), flags, 0666));
    }
    struct stat info {};
    if (!fd.isOpen() || fstat(fd.get(), &info) != 0)
        return nullptr;
    if (S_ISREG(info.st_mode) && info.st_nlink > 1 && info.st_uid == geteuid()) {
        errno = EMLINK;
        return nullptr;
    }
    if (!append && S_ISREG(info.st_mode) && ftruncate(fd.get(), 0) != 0)
        return nullptr;
    FILE *stream = fdopen(fd.get(), append ? "a" : "w");
    if (stream != nullptr)
        (void)fd.release();
    return stream;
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
    // openlog keeps the pointer, so the identity has to be set before this call.
    if (on)
        openlog(m_sIdent.c_str(), options, facility);
}

bool Logger::addLogFile(const std::string &path, LogLevel minLevel, bool append, bool ownerOnly)
{
    for (LogFile &file : m_vFiles) {
        if (file.path == path) {
            // Never reopened: a second add must not truncate what was written so far.
            file.minLevel = minLevel;
            return true;
        }
    }
    FILE *stream = ownerOnly ? openOwnerOnly(path, append) : openChosenLog(path, append);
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
    const bool observed = m_pObserver != nullptr && level >= m_observerLevel;
    if (!m_bToSyslog && !m_bToStderr && m_vFiles.empty() && !observed) {
        errno = savedErrno;
        return;
    }
    // Formatted once for every output, without the user information of any URL in it: a
    // password of a repository URL must reach no output.
    std::string text;
    {
        va_list copy;
        va_copy(copy, args);
        appendFormatted(text, format, copy);
        va_end(copy);
    }
    stripUserInfo(text);
    if (m_bToSyslog)
        syslog(syslogPriority(level), "%s", text.c_str());
    if (m_bToStderr || !m_vFiles.empty()) {
        // Standard error is unbuffered, so a record written in pieces costs a system call per
        // piece.
        std::string record(name);
        record += ": ";
        record += text;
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
    if (observed) {
        ASSERT_ON_MAIN_THREAD();
        if (text.size() >= OBSERVED_TEXT_SIZE)
            text.resize(OBSERVED_TEXT_SIZE - 1);
        m_pObserver(level, text.c_str());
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
    // Goes to the va_list variant because a va_list cannot be passed on through "...".
    theLogger().vlogMessage(level, format, args);
    va_end(args);
}

const char *levelName(int level)
{
    static const char *const s_names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    // Levels arrive as plain int, so the range is checked before the value becomes an array index.
    if (level < TRACE || level > FATAL)
        return "UNKNOWN";
    return s_names[level];
}

int syslogPriority(int level)
{
    // The table starts at INFO, hence the subtraction: WARNING (3) gives index 1, LOG_WARNING.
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
    // The match is exact and case-sensitive: "warn" is known, but "warning" or "WARN" falls
    // through to INFO.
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

// Call it before anything else can change errno. The text is copied into the returned string, so
// it outlives the local buffer.
std::string errnoText()
{
    char buffer[256];
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char *text = strerror_r(errno, buffer, sizeof(buffer));
    return text;
}

LogLevel rpmPriorityLevel(int priority)
{
    // rpm priorities follow the syslog order, where 0 is the most severe, so the scale runs
    // opposite to LogLevel: 3 becomes ERROR and 7 becomes DEBUG.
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
    // The message is passed as an argument, never as the format, because rpm's text may contain
    // percent signs.
    if (isLogged(level))
        logMessage(level, "rpmlib: %s", message.c_str());
    // Zero tells rpm that the record is dealt with, so it does not print it itself as well.
    return 0;
}

namespace {

// Called from C code, which an exception must not cross; noexcept ends the process instead.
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
    // exit runs the static destructors, so the logger still closes its files.
    exit(2);
}
