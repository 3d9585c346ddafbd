#pragma once

#include "support/FileHandles.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Severity of a log record; a larger number is more severe.
enum LogLevel : int {
    TRACE = 0,
    DEBUG = 1,
    INFO = 2,
    WARNING = 3,
    ERROR = 4,
    FATAL = 5,
};

// One file output of the logger.
struct LogFile {
    std::string path;  // the key under which the caller finds the output again
    FilePtr stream;
    LogLevel minLevel = TRACE;
    std::string gathered;  // records a Burst holds for the file
};

// The process-wide logger: syslog, standard error and any number of files.
class Logger {
public:
    Logger() = default;
    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    // syslog keeps a pointer to the identity text: do not change it after openSyslog.
    void setIdent(const std::string &name) { m_sIdent = name; }
    const std::string &ident() const { return m_sIdent; }
    void setThreshold(LogLevel level) { m_threshold = level; }
    LogLevel threshold() const { return m_threshold; }
    void setStderr(bool on) { m_bToStderr = on; }
    bool toStderr() const { return m_bToStderr; }
    void openSyslog(bool on, int options, int facility);
    bool toSyslog() const { return m_bToSyslog; }

    // ownerOnly: the file is made readable by its owner alone (mode 0600) and written only as
    // a file with no other name (see UnsharedFile.h).
    [[nodiscard]] bool addLogFile(const std::string &path, LogLevel minLevel, bool append, bool ownerOnly = false);
    bool removeLogFile(const std::string &path);
    const std::vector<LogFile> &files() const { return m_vFiles; }

    bool isLogged(int level) const { return m_threshold <= level; }
    void logMessage(int level, const char *format, ...) __attribute__((format(printf, 3, 4)));
    void vlogMessage(int level, const char *format, va_list args) __attribute__((format(printf, 3, 0)));

    // Sees the formatted text of every record at or above minLevel that passes the threshold
    // (at most OBSERVED_TEXT_SIZE - 1 bytes of it), after the outputs; null: none.
    using Observer = void (*)(int level, const char *text);
    static constexpr std::size_t OBSERVED_TEXT_SIZE = 1024;
    void setObserver(Observer observer, LogLevel minLevel)
    {
        m_pObserver = observer;
        m_observerLevel = minLevel;
    }

    // While a Burst lives, the records for standard error and the files are gathered and
    // written when it ends, or whenever the gathered text passes BURST_BYTES: a list of
    // thousands of records then costs a handful of system calls per output instead of one per
    // record. Only for records logged in a quick loop that nothing breaks off midway.
    class Burst {
    public:
        Burst();
        ~Burst();
        Burst(const Burst &) = delete;
        Burst &operator=(const Burst &) = delete;
    };
    static constexpr std::size_t BURST_BYTES = std::size_t{64} * 1024;

    // Back to the state the process starts with (tests only).
    void reset();

private:
    // Writes what a Burst gathered; the caller holds the record lock.
    void writeGathered();
    int m_iBurst = 0;
    std::string m_sGatheredErr;

    std::vector<LogFile> m_vFiles;
    std::string m_sIdent;
    LogLevel m_threshold = INFO;
    bool m_bToStderr = true;
    bool m_bToSyslog = false;
    Observer m_pObserver = nullptr;
    LogLevel m_observerLevel = FATAL;
};

// The records of one thread, held back instead of written: work done ahead of its turn on a
// thread of its own shows its records only when the run takes up its result, where they would
// have been written had the work been done then. Only records that pass the logger's
// threshold are held.
class HeldRecords {
public:
    HeldRecords() = default;
    HeldRecords(const HeldRecords &) = delete;
    HeldRecords &operator=(const HeldRecords &) = delete;

    // While a Scope lives, the records of the thread that made it go into the held records.
    class Scope {
    public:
        explicit Scope(HeldRecords &records);
        ~Scope();
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

    private:
        HeldRecords *m_pPrevious;
    };

    // Writes the held records through the logger, in their order, and forgets them.
    void release();
    // Forgets the held records without writing them.
    void drop() { m_vRecords.clear(); }
    bool empty() const { return m_vRecords.empty(); }

private:
    friend class Logger;
    struct Record {
        int level;
        std::string text;
    };
    std::vector<Record> m_vRecords;
};

// The one logger of the process.
Logger &theLogger();

inline bool isLogged(int level)
{
    return theLogger().isLogged(level);
}
void logMessage(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// "TRACE" .. "FATAL", "UNKNOWN" outside 0..5.
const char *levelName(int level);
// syslog priority of a level: LOG_INFO .. LOG_CRIT for 2..5, LOG_DEBUG otherwise.
int syslogPriority(int level);
// "trace", "debug", "info", "warn", "error", "fatal"; anything else gives INFO with an ERROR.
LogLevel parseLogLevel(const std::string &word);
// "daemon", "user", "local0".."local7"; anything else gives LOG_DAEMON with an ERROR.
int parseSyslogFacility(const std::string &word);
// The system's text for the current errno.
std::string errnoText();

// The level an rpm library priority maps to.
LogLevel rpmPriorityLevel(int priority);
// Logs one record of the rpm library: "rpmlib: " and the text without its final newline.
int rpmLogRecord(int priority, const char *text);
// Makes the rpm library hand every log record to rpmLogRecord.
void installRpmLogBridge();

// Allocator new-handler and HTTP library out-of-memory callback: FATAL record, exit status 2.
[[noreturn]] void outOfMemory();
