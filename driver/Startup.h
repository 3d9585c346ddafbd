#pragma once

#include "config/Config.h"

#include <string>
#include <vector>

struct poptOption;

// The generic name of the program, used in messages and as the name of its own package.
inline constexpr const char *UPDATER_NAME = "updater";
// While this file exists (of any type), the updater refuses to run.
inline constexpr const char *NO_RUN_FILE = "/var/run/updater.norun";

// The values of the command-line options: zero or null until the option is seen.
struct CommandLineOptions {
    CommandLineOptions() = default;
    ~CommandLineOptions();  // frees the strings popt stored
    CommandLineOptions(const CommandLineOptions &) = delete;
    CommandLineOptions &operator=(const CommandLineOptions &) = delete;

    int quiet = 0;
    char *logLevel = nullptr;
    char *repo = nullptr;
    char *repoUrl = nullptr;
    int logToStderr = 0;
    char *logTo = nullptr;
    int checkOnly = 0;
    int test = 0;
    int noSigCheck = 0;
    int noPkgSigCheck = 0;
    int noMdSigCheck = 0;
    int noReboot = 0;
    int background = 0;
    int cacheOnly = 0;
    int noCacheClean = 0;
    int resetIndexMark = 0;
    int checkDbHeaders = 0;
    int maxWaitTime = 0;
    int lockTimeout = 0;
    char *cacheDir = nullptr;
    int status = 0;  // --status: print the state and the last report, run nothing
    int json = 0;    // --json: the same as one JSON object
    char *confFile = nullptr;
    int recover = 0;
    int version = 0;
};

// The option table handed to the rpm library's command-line parsing; every entry stores into
// options, and popt's help table ends it. The table must outlive the parsing context.
std::vector<poptOption> buildOptionTable(CommandLineOptions &options);

// The process name: the text of argv[0] after its last "/", or all of it.
std::string processName(const char *argv0);

// Before the configuration files are read: "trace" and "debug" lower the logger's threshold
// so that the records of the reading can be seen; any other word waits for the configuration.
void applyEarlyLogLevel(const char *word);

// The options that override single configuration fields. A switch only ever sets its field;
// 0 for the two integer options keeps the configured value.
void applyOverrides(Config &config, const CommandLineOptions &options);

// Empty becomes "./" (WARNING), a relative path is kept with a WARNING, and a "/" is appended
// unless the value ends with one.
void normalizeCacheDir(std::string &cacheDir);

// Neither standard error nor syslog configured: standard error on, with an ERROR.
void ensureLogOutput(Config &config);

// --repo-url ID:URL, split at the first ":". False (with an ERROR) for a value without ":",
// an empty ID or an empty URL; an unknown ID only gives a WARNING.
[[nodiscard]] bool applyRepoUrl(Config &config, const std::string &value);

// --repo given (repo not null): that definition becomes the only enabled one, else an ERROR
// and false. Without it, two or more enabled definitions give an ERROR and false.
[[nodiscard]] bool selectRepository(Config &config, const char *repo);

// Threshold, standard error and syslog (with the process ID in each record) from config.
void configureLogger(const Config &config);

// Makes sure HOME is set, from the user database entry of the real user when missing.
void ensureHome();

// True (with the ERROR records) when the no-run file forbids the run: it exists, or it cannot
// be examined for lack of permission.
[[nodiscard]] bool noRunFileForbids(const std::string &path = NO_RUN_FILE);

// "check", "test" or "update".
const char *chooseMode(const Config &config);

// The status check before detaching: that of the start-up, except for UPDATING, which only
// counts as an interrupted installation when the instance lock is free (tried once, without
// waiting). While another instance holds it, nothing is written and the run may detach.
// recovering: UPDATING and CORRUPTED detach as well, for the child to recover.
[[nodiscard]] bool statusAllowsDetach(int &exitStatus, bool recovering = false);
// What detaching into the background left this process to do.
enum class DetachResult {
    CONTINUE,  // the background child, or the caller when fork failed: go on with the run
    EXIT,      // take the exit path with exitStatus (the caller after the fork, or a blocked device)
};

// Detaches into the background after checking the status file (so that the caller learns about
// a blocked device at once). The caller logs the mode, the switch and the child's PID, drops
// the --log-to file (logTo, may be null) from its logger and is told to exit with status 0.
// The child gets a session of its own with standard input, output and error on /dev/null.
[[nodiscard]] DetachResult detachToBackground(const Config &config, const char *mode, const char *logTo,
                                              int &exitStatus);

// Redirects descriptors 0, 1 and 2 to /dev/null; WARNINGs on failure.
void redirectStdioToDevNull();
