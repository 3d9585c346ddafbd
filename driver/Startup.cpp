#include "driver/Startup.h"

#include "driver/Lifecycle.h"
#include "driver/Status.h"
#include "support/Logger.h"

#include <fcntl.h>
#include <popt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// popt hands over each string argument as an allocated copy that the caller owns. Options not
// given stay null, which free() accepts.
CommandLineOptions::~CommandLineOptions()
{
    for (char *text : {logLevel, repo, repoUrl, logTo, cacheDir, confFile})
        free(text);
}

std::vector<poptOption> buildOptionTable(CommandLineOptions &o)
{
    return {
        {"quiet", 'q', POPT_ARG_NONE, &o.quiet, 0, "Do not output messages if nothing to be done.", nullptr},
        {"log-level", 'l', POPT_ARG_STRING, &o.logLevel, 0,
         "Set the log level to one of trace, debug, info, warn, error or fatal.", nullptr},
        {"repo", 'r', POPT_ARG_STRING, &o.repo, 0,
         "Use the specified repo from the configuration file instead of the default.", "repo-id"},
        {"repo-url", '\0', POPT_ARG_STRING, &o.repoUrl, 0, "Override the URL for a specific repository ID.",
         "repo-id:url"},
        {"log-to-stderr", '\0', POPT_ARG_NONE, &o.logToStderr, 0,
         "Output logs to stderr in addition to the outputs in the config file.", nullptr},
        {"log-to", '\0', POPT_ARG_STRING, &o.logTo, 0, "Output logs also to the given file (not truncated)", "file"},
        {"check-only", 'n', POPT_ARG_NONE, &o.checkOnly, 0,
         "Checks and reports if any updates are required, does not update any packages.", nullptr},
        {"test", 'N', POPT_ARG_NONE, &o.test, 0, "Tests the updates but does not install them.", nullptr},
        {"no-sig-check", '\0', POPT_ARG_NONE, &o.noSigCheck, 0, "disables checking of metadata and package signatures.",
         nullptr},
        {"no-pkg-sig-check", '\0', POPT_ARG_NONE, &o.noPkgSigCheck, 0, "disables checking of package signatures.",
         nullptr},
        {"no-md-sig-check", '\0', POPT_ARG_NONE, &o.noMdSigCheck, 0, "disables checking of metadata signatures.",
         nullptr},
        {"no-reboot", '\0', POPT_ARG_NONE, &o.noReboot, 0,
         "Prevent reboot after updates, even if program determines that a reboot is necessary.", nullptr},
        {"background", 'b', POPT_ARG_NONE, &o.background, 0, "Background and detach process after initialization.",
         nullptr},
        {"cache-only", 'C', POPT_ARG_NONE, &o.cacheOnly, 0,
         "runs from the cache, but required packages are still downloaded.", nullptr},
        {"no-cache-clean", '\0', POPT_ARG_NONE, &o.noCacheClean, 0,
         "prevents the cleaning of cached packages at startup / exit, mostly intended for debugging.", nullptr},
        {"check-db-headers", '\0', POPT_ARG_NONE, &o.checkDbHeaders, 0,
         "Force checking of package headers in rpm database; these are not checked by default since it is fairly "
         "slow.",
         nullptr},
        {"max-wait-time", '\0', POPT_ARG_INT, &o.maxWaitTime, 0,
         "Specifies a maximum wait time before processing starts; the actual wait is a random duration between 0 "
         "and the specified value. Should be greater than zero or negative to disable.",
         "seconds"},
        {"lock-timeout", '\0', POPT_ARG_INT, &o.lockTimeout, 0,
         "Specifies the timeout when waiting to obtain the cache lock. Should be greater than zero or negative to "
         "disable.",
         "seconds"},
        {"cache-dir", '\0', POPT_ARG_STRING, &o.cacheDir, 0, "Specify a cache directory other than the default.",
         "<dir>"},
        {"conf-file", '\0', POPT_ARG_STRING, &o.confFile, 0,
         "Specify a configuration file other than the default '/etc/updater.conf'.", "<file>"},
        {"reset-index-mark", '\0', POPT_ARG_NONE, &o.resetIndexMark, 0,
         "accepts the next validly signed repository index whatever its date, and keeps its date as the mark "
         "that later indexes must not be older than.",
         nullptr},
        {"recover", '\0', POPT_ARG_NONE, &o.recover, 0,
         "Recover an interrupted installation once, whatever the configuration says.", nullptr},
        {"status", '\0', POPT_ARG_NONE, &o.status, 0,
         "Print the status, the last run's report and whether a reboot is due; runs nothing and takes no lock.",
         nullptr},
        {"json", '\0', POPT_ARG_NONE, &o.json, 0, "With the status option: print one JSON object.", nullptr},
        {"version", '\0', POPT_ARG_NONE, &o.version, 0, "Print the version and exit.", nullptr},
        {nullptr, '\0', POPT_ARG_INCLUDE_TABLE, poptHelpOptions, 0, "Help options:", nullptr},
        POPT_TABLEEND,
    };
}

// "/usr/sbin/updater" gives "updater", a name without a slash comes back whole, and a null argv0
// gives an empty string.
std::string processName(const char *argv0)
{
    if (!argv0)
        return std::string();
    const char *slash = strrchr(argv0, '/');
    return slash ? std::string(slash + 1) : std::string(argv0);
}

// Takes effect before the configuration is known, so that early steps can already log in detail.
// Just the two most verbose words count here; any other word, a misspelt one included, is left for
// parseLogLevel in applyOverrides.
void applyEarlyLogLevel(const char *word)
{
    if (!word)
        return;
    if (strcmp(word, "trace") == 0)
        theLogger().setThreshold(TRACE);
    else if (strcmp(word, "debug") == 0)
        theLogger().setThreshold(DEBUG);
}

void applyOverrides(Config &config, const CommandLineOptions &o)
{
    if (o.quiet)
        config.quiet = true;
    if (o.logLevel)
        config.logLevel = parseLogLevel(o.logLevel);
    if (o.logToStderr)
        config.logToStderr = true;
    if (o.cacheOnly)
        config.cacheOnly = true;
    if (o.checkOnly)
        config.checkOnly = true;
    if (o.test)
        config.testOnly = true;
    if (o.noSigCheck) {
        config.noPkgSigCheck = true;
        config.noMdSigCheck = true;
    }
    if (o.noPkgSigCheck)
        config.noPkgSigCheck = true;
    if (o.noMdSigCheck)
        config.noMdSigCheck = true;
    if (o.noReboot)
        config.noReboot = true;
    if (o.background)
        config.background = true;
    if (o.checkDbHeaders)
        config.checkDbHeaders = true;
    if (o.noCacheClean)
        config.noCacheClean = true;
    if (o.resetIndexMark)
        config.resetIndexMark = true;
    if (o.maxWaitTime != 0)
        config.maxWaitTime = o.maxWaitTime;
    if (o.lockTimeout != 0)
        config.lockTimeout = o.lockTimeout;
    if (o.cacheDir)
        config.cacheDir = o.cacheDir;
}

// Afterwards the path ends in a slash, so a file name can be appended directly: "/var/cache/x"
// becomes "/var/cache/x/". A relative path is kept, with a warning, and depends on the working
// directory.
void normalizeCacheDir(std::string &cacheDir)
{
    // The empty case comes first because front() and back() are undefined on an empty string.
    if (cacheDir.empty()) {
        cacheDir = "./";
        logMessage(WARNING, "cache dir empty, assuming '%s'", cacheDir.c_str());
    } else if (cacheDir.front() != '/') {
        logMessage(WARNING, "cache dir '%s' is not an absolute path", cacheDir.c_str());
    }
    if (cacheDir.back() != '/')
        cacheDir += '/';
}

// Changes the Config only; the logger learns of it through configureLogger. A file given with
// --log-to does not count as an output here.
void ensureLogOutput(Config &config)
{
    if (config.logToStderr || config.logToSyslog)
        return;
    config.logToStderr = true;
    logMessage(ERROR, "no log output! enabling stderr");
}

bool applyRepoUrl(Config &config, const std::string &value)
{
    // The first colon separates, since a URL has colons of its own: "main:file:/srv/repo" gives
    // the ID "main" and the URL "file:/srv/repo".
    const std::string::size_type colon = value.find(':');
    if (colon == std::string::npos) {
        logMessage(ERROR, "missing ':' in --repo-url option");
        return false;
    }
    const std::string id = value.substr(0, colon);
    const std::string url = value.substr(colon + 1);
    if (id.empty()) {
        logMessage(ERROR, "missing ID in --repo-url option");
        return false;
    }
    if (url.empty()) {
        logMessage(ERROR, "missing URL in --repo-url option");
        return false;
    }
    auto def = findRepository(config.repositories, id);
    if (def == config.repositories.end()) {
        // A well-formed override for an unknown ID does not stop the run; false is kept for a
        // malformed value.
        logMessage(WARNING, "ignoring URL override for non-existing repo '%s'", id.c_str());
        return true;
    }
    def->location = url;
    return true;
}

bool selectRepository(Config &config, const char *repo)
{
    if (repo) {
        auto chosen = findRepository(config.repositories, repo);
        if (chosen == config.repositories.end()) {
            logMessage(ERROR, "no repository with ID '%s'", repo);
            return false;
        }
        for (RepositoryDef &def : config.repositories)
            def.setEnabled(false);
        chosen->setEnabled(true);
        return true;
    }
    unsigned enabled = 0;
    for (const RepositoryDef &def : config.repositories) {
        if (def.isEnabled())
            ++enabled;
    }
    if (enabled > 1) {
        logMessage(ERROR, "only one active repository supported");
        // Which ones, and where they were defined: the place to disable all but one.
        for (const RepositoryDef &def : config.repositories) {
            if (def.isEnabled())
                logMessage(INFO, "enabled repository '%s' (%s)", def.id.c_str(),
                           def.origin.empty() ? "built in" : def.origin.c_str());
        }
        return false;
    }
    return true;
}

void configureLogger(const Config &config)
{
    Logger &logger = theLogger();
    logger.setThreshold(config.logLevel);
    logger.setStderr(config.logToStderr);
    logger.openSyslog(config.logToSyslog, LOG_PID, config.syslogFacility);
    if (isLogged(DEBUG))
        logMessage(DEBUG, "initialized OK");
}

void ensureHome()
{
    // rpm finds its database through a home-relative default on some systems; a child started
    // without HOME (init scripts) must still find the same one as an operator's shell would.
    if (getenv("HOME"))
        return;
    // The real user ID decides, not the effective one. The entry lies in static storage of the C
    // library, but setenv copies the string.
    const struct passwd *entry = getpwuid(getuid());
    if (!entry) {
        logMessage(WARNING, "HOME not set in environment but no entry in user database for current user");
        return;
    }
    if (setenv("HOME", entry->pw_dir, 0) == 0) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "HOME set to '%s' in environment", entry->pw_dir);
    } else {
        logMessage(WARNING, "failed to set HOME in environment");
    }
}

// lstat does not follow links, so even a dangling symbolic link at this path forbids the run.
bool noRunFileForbids(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        // Without permission to look, the file is taken to exist and the run is refused; other
        // errors, such as a missing file or directory, allow it.
        if (errno != EACCES)
            return false;
        logMessage(ERROR, "failed checking existence of '%s' (%s)", path.c_str(), errnoText().c_str());
    }
    logMessage(ERROR, "running is disabled by \"no run\" file '%s'", path.c_str());
    return true;
}

// Checking wins when both flags are set, as it is the mode that does less.
const char *chooseMode(const Config &config)
{
    if (config.checkOnly)
        return "check";
    if (config.testOnly)
        return "test";
    return "update";
}

void redirectStdioToDevNull()
{
    // Opened for reading and writing because the one descriptor serves stdin as well as stdout and
    // stderr.
    const int devNull = open("/dev/null", O_RDWR);
    if (devNull < 0) {
        logMessage(WARNING, "cannot open /dev/null to redirect stdin/out/err (%s)", errnoText().c_str());
        return;
    }
    // dup2 replaces each standard descriptor atomically. When one of them was closed at
    // entry, open() returned that very number: it already is /dev/null and must stay open.
    bool ok = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd != devNull && dup2(devNull, fd) < 0)
            ok = false;
    }
    // A number of 0 to 2 is itself one of the standard descriptors now; only a higher one is a
    // spare.
    if (devNull > 2)
        close(devNull);
    if (!ok)
        logMessage(WARNING, "failed redirecting stdin/out/err to /dev/null (%s)", errnoText().c_str());
}

bool statusAllowsDetach(int &exitStatus, bool recovering)
{
    UpdateStatus status = UpdateStatus::READY;
    if (!recoverStatus(status, exitStatus))
        return false;
    // With recovery on, an interrupted installation is the child's to recover under the lock.
    if (recovering && (status == UpdateStatus::UPDATING || status == UpdateStatus::CORRUPTED))
        return true;
    if (status != UpdateStatus::UPDATING)
        return checkStartupStatus(status, exitStatus);
    // UPDATING is an interrupted installation only when no instance is inside rpm right now.
    switch (tryCacheLock()) {
    case LockTry::HELD:
        // The files are the running instance's. The child waits for the lock like any second
        // instance, and the check it makes under the lock decides.
        if (isLogged(DEBUG))
            logMessage(DEBUG, "status UPDATING while another instance holds the lock");
        return true;
    case LockTry::FAILED:
        exitStatus = 1;
        return false;
    case LockTry::TAKEN:
        break;
    }
    // Nobody else runs: the status read under the lock is the one that counts.
    const bool allowed = statusAllowsRun(exitStatus);
    releaseCacheLock();
    return allowed;
}

DetachResult detachToBackground(const Config &config, const char *mode, const char *logTo, int &exitStatus)
{
    if (isLogged(DEBUG))
        logMessage(DEBUG, "going to background");
    if (!statusAllowsDetach(exitStatus, config.recoverInstalls))
        return DetachResult::EXIT;

    // Buffered output would otherwise be written twice, once by each process.
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        logMessage(ERROR, "failed forking to background (%s)", errnoText().c_str());
        return DetachResult::CONTINUE;
    }
    if (child > 0) {
        if (!config.quiet) {
            logMessage(INFO, "--- MODE %s ---", mode);
            logMessage(INFO, "%s switched to background", UPDATER_NAME);
            logMessage(INFO, "--- BACKGROUND PID %i ---", static_cast<int>(child));
        }
        // The child goes on writing that file; the caller's exit report must not end up in it.
        if (logTo)
            theLogger().removeLogFile(logTo);
        exitStatus = 0;
        return DetachResult::EXIT;
    }
    if (setsid() < 0)
        logMessage(ERROR, "cannot create new session (%s)", errnoText().c_str());
    redirectStdioToDevNull();
    return DetachResult::CONTINUE;
}
