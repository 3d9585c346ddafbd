/*
 * Checks the steps of program start: parsing the command line, laying it over the Config, choosing
 * the repository and the mode, and preparing HOME, the cache directory, the log output and the
 * standard descriptors. popt writes into CommandLineOptions, where zero or null means "not given",
 * and applyOverrides carries the given values into a Config. Many tests walk a table of cases and
 * compare both the result and the exact log records, with a null record standing for silence. What
 * would change the test process itself is undone by a fixture or done in a forked child.
 */
#include "driver/Startup.h"

#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <popt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

TEST(ProcessName, TextAfterTheLastSlash)
{
    // Without a slash the whole text is the name; with a slash at the end the name is empty.
    const struct {
        const char *argv0;
        const char *name;
    } cases[] = {{"/usr/sbin/updater", "updater"}, {"updater", "updater"}, {"./bin/up", "up"}, {"dir/", ""}, {"", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(processName(c.argv0), c.name) << c.argv0;
}

// Parses argv with the option table the way the rpm library does, without its exit on errors.
class OptionTable : public ::testing::Test {
protected:
    std::vector<std::string> parse(std::vector<const char *> argv)
    {
        // popt takes the first element for the program name and skips it. Without this entry the
        // first real argument would be lost.
        argv.insert(argv.begin(), "updater");
        // The table holds pointers to the fields of m_options, and popt stores the values through
        // them while it parses.
        m_table = buildOptionTable(m_options);
        poptContext context = poptGetContext("updater", static_cast<int>(argv.size()), argv.data(), m_table.data(), 0);
        int rc;
        // popt returns -1 at the end of the arguments and a lower number for an error, so the
        // check after the loop tells a clean end from a bad option.
        while ((rc = poptGetNextOpt(context)) > 0) {
        }
        EXPECT_EQ(rc, -1) << poptStrerror(rc);
        std::vector<std::string> names;
        // The texts belong to the popt context, so they are copied into strings before the context
        // is freed.
        while (const char *arg = poptGetArg(context))
            names.push_back(arg);
        poptFreeContext(context);
        return names;
    }

    // m_table points into this object, so both live in the fixture and stay valid for the whole
    // test.
    CommandLineOptions m_options;
    std::vector<poptOption> m_table;
};

TEST_F(OptionTable, UnsetOptionsReadAsZero)
{
    EXPECT_TRUE(parse({}).empty());
    EXPECT_FALSE(m_options.quiet || m_options.logToStderr || m_options.checkOnly || m_options.test ||
                 m_options.noSigCheck || m_options.noPkgSigCheck || m_options.noMdSigCheck || m_options.noReboot ||
                 m_options.background || m_options.cacheOnly || m_options.noCacheClean || m_options.checkDbHeaders);
    EXPECT_EQ(m_options.maxWaitTime, 0);
    EXPECT_EQ(m_options.lockTimeout, 0);
    // Null means the option was absent, which is different from an option given with an empty
    // value.
    EXPECT_EQ(m_options.logLevel, nullptr);
    EXPECT_EQ(m_options.repo, nullptr);
    EXPECT_EQ(m_options.repoUrl, nullptr);
    EXPECT_EQ(m_options.logTo, nullptr);
    EXPECT_EQ(m_options.cacheDir, nullptr);
    EXPECT_EQ(m_options.confFile, nullptr);
}

TEST_F(OptionTable, ShortOptionsAndPositionalNames)
{
    // Names may stand between options. Their order is kept and so are duplicates, so "alpha" comes
    // out twice.
    EXPECT_EQ(parse({"-q", "alpha", "-l", "debug", "-r", "base", "-n", "-N", "-b", "-C", "beta", "alpha"}),
              (std::vector<std::string>{"alpha", "beta", "alpha"}));
    EXPECT_EQ(m_options.quiet, 1);
    EXPECT_STREQ(m_options.logLevel, "debug");
    EXPECT_STREQ(m_options.repo, "base");
    // Case matters here: -n sets checkOnly and -N sets test.
    EXPECT_EQ(m_options.checkOnly, 1);
    EXPECT_EQ(m_options.test, 1);
    EXPECT_EQ(m_options.background, 1);
    EXPECT_EQ(m_options.cacheOnly, 1);
}

TEST_F(OptionTable, LongOptions)
{
    // Values are given both after "=" and as the next argument. The colons in the --repo-url value
    // are left alone, because applyRepoUrl does the splitting.
    parse({"--repo-url=base:file:///srv/a:b", "--log-to-stderr", "--log-to", "/tmp/x.log", "--no-sig-check",
           "--no-pkg-sig-check", "--no-md-sig-check", "--no-reboot", "--no-cache-clean", "--check-db-headers",
           "--max-wait-time=-1", "--lock-timeout", "5", "--cache-dir=", "--conf-file", "/tmp/u.conf"});
    EXPECT_STREQ(m_options.repoUrl, "base:file:///srv/a:b");
    EXPECT_EQ(m_options.logToStderr, 1);
    EXPECT_STREQ(m_options.logTo, "/tmp/x.log");
    // A given switch stores 1, so three of them add up to 3.
    EXPECT_EQ(m_options.noSigCheck + m_options.noPkgSigCheck + m_options.noMdSigCheck, 3);
    EXPECT_EQ(m_options.noReboot + m_options.noCacheClean + m_options.checkDbHeaders, 3);
    EXPECT_EQ(m_options.maxWaitTime, -1);
    EXPECT_EQ(m_options.lockTimeout, 5);
    // Given but empty is not the same as absent.
    ASSERT_NE(m_options.cacheDir, nullptr);
    EXPECT_STREQ(m_options.cacheDir, "");
    EXPECT_STREQ(m_options.confFile, "/tmp/u.conf");
}

TEST(Overrides, SwitchesOnlyEverSetTheirField)
{
    Config config;
    // Every field starts with a value that the empty options could spoil. A switch left at 0 must
    // not clear what the configuration file turned on.
    config.quiet = config.cacheOnly = config.checkOnly = config.testOnly = true;
    config.noPkgSigCheck = config.noMdSigCheck = config.noReboot = config.background = true;
    config.checkDbHeaders = config.noCacheClean = config.logToStderr = true;
    config.logLevel = DEBUG;
    config.maxWaitTime = 30;
    config.lockTimeout = 7;
    config.cacheDir = "/data/cache/";
    CommandLineOptions none;
    applyOverrides(config, none);
    EXPECT_TRUE(config.quiet && config.cacheOnly && config.checkOnly && config.testOnly && config.noPkgSigCheck &&
                config.noMdSigCheck && config.noReboot && config.background && config.checkDbHeaders &&
                config.noCacheClean && config.logToStderr);
    EXPECT_EQ(config.logLevel, DEBUG);
    // 0 in the options means "not given", so the configured 30 stays, as does the lock timeout of
    // 7.
    EXPECT_EQ(config.maxWaitTime, 30);
    EXPECT_EQ(config.lockTimeout, 7);
    EXPECT_EQ(config.cacheDir, "/data/cache/");
}

TEST(Overrides, EachOptionSetsItsField)
{
    Config config;
    CommandLineOptions o;
    o.quiet = o.logToStderr = o.cacheOnly = o.checkOnly = o.test = o.noReboot = o.background = 1;
    o.checkDbHeaders = o.noCacheClean = 1;
    // -1 is a real value and must be carried over, unlike 0.
    o.maxWaitTime = -1;
    o.lockTimeout = 3;
    o.logLevel = strdup("error");
    // Empty but not null, so it replaces the configured directory. Turning it into "./" is left to
    // normalizeCacheDir.
    o.cacheDir = strdup("");
    applyOverrides(config, o);
    EXPECT_TRUE(config.quiet && config.logToStderr && config.cacheOnly && config.checkOnly && config.testOnly &&
                config.noReboot && config.background && config.checkDbHeaders && config.noCacheClean);
    EXPECT_EQ(config.logLevel, ERROR);
    EXPECT_EQ(config.maxWaitTime, -1);
    EXPECT_EQ(config.lockTimeout, 3);
    EXPECT_EQ(config.cacheDir, "");
}

TEST(Overrides, SignatureSwitches)
{
    // The general switch turns off both checks, while the other two act on their own field alone.
    const struct {
        int all, pkg, md;
        bool pkgOff, mdOff;
    } cases[] = {{1, 0, 0, true, true}, {0, 1, 0, true, false}, {0, 0, 1, false, true}, {0, 0, 0, false, false}};
    for (const auto &c : cases) {
        Config config;
        CommandLineOptions o;
        o.noSigCheck = c.all;
        o.noPkgSigCheck = c.pkg;
        o.noMdSigCheck = c.md;
        applyOverrides(config, o);
        EXPECT_EQ(config.noPkgSigCheck, c.pkgOff) << c.all << c.pkg << c.md;
        EXPECT_EQ(config.noMdSigCheck, c.mdOff) << c.all << c.pkg << c.md;
    }
}

TEST(Overrides, UnknownLevelWordGivesInfoWithAnError)
{
    Config config;
    // DEBUG is set first to show that an unknown word does not leave the configured level in place
    // but replaces it with INFO.
    config.logLevel = DEBUG;
    CommandLineOptions o;
    o.logLevel = strdup("verbose");
    LogCapture capture;
    applyOverrides(config, o);
    EXPECT_EQ(config.logLevel, INFO);
    EXPECT_EQ(capture.records(), std::vector<std::string>{"ERROR: unrecognized logger level 'verbose' using 'info'"});
}

TEST(EarlyLogLevel, OnlyTraceAndDebugLowerTheThreshold)
{
    // "info" and "warn" are valid words for levels below ERROR, yet they leave the threshold where
    // it is, just like an unknown word or none.
    const struct {
        const char *word;
        LogLevel threshold;
    } cases[] = {{"trace", TRACE}, {"debug", DEBUG}, {"warn", ERROR},
                 {"info", ERROR},  {"bogus", ERROR}, {nullptr, ERROR}};
    for (const auto &c : cases) {
        // A new capture for each case starts at ERROR again, so the TRACE of the first case does
        // not carry over.
        LogCapture capture(ERROR);
        applyEarlyLogLevel(c.word);
        EXPECT_EQ(theLogger().threshold(), c.threshold) << (c.word ? c.word : "(none)");
        // "bogus" passes silently here; applyOverrides is the one that logs an unknown word.
        EXPECT_TRUE(capture.records().empty());
    }
}

TEST(CacheDir, Normalisation)
{
    // A missing slash is added at the end, and a relative path gets a warning that quotes it as
    // given: 'cache', not 'cache/'. An empty path has its own warning and does not get the
    // relative one as well.
    const struct {
        const char *given;
        const char *result;
        const char *record;
    } cases[] = {{"", "./", "WARNING: cache dir empty, assuming './'"},
                 {"cache", "cache/", "WARNING: cache dir 'cache' is not an absolute path"},
                 {"./cache/", "./cache/", "WARNING: cache dir './cache/' is not an absolute path"},
                 {"/data/cache", "/data/cache/", nullptr},
                 {"/var/cache/updater/", "/var/cache/updater/", nullptr},
                 {"/", "/", nullptr}};
    for (const auto &c : cases) {
        LogCapture capture;
        std::string dir = c.given;
        normalizeCacheDir(dir);
        EXPECT_EQ(dir, c.result);
        EXPECT_EQ(capture.records(), c.record ? std::vector<std::string>{c.record} : std::vector<std::string>{});
    }
}

TEST(LogOutput, StderrSwitchedOnOnlyWithoutAnyOutput)
{
    const struct {
        bool toStderr, toSyslog;
        bool error;
    } cases[] = {{false, false, true}, {true, false, false}, {false, true, false}, {true, true, false}};
    for (const auto &c : cases) {
        Config config;
        config.logToStderr = c.toStderr;
        config.logToSyslog = c.toSyslog;
        LogCapture capture;
        ensureLogOutput(config);
        EXPECT_TRUE(config.logToStderr || c.toSyslog);
        // Stderr is switched on when both outputs are off. With syslog alone it stays off.
        EXPECT_EQ(config.logToStderr, c.toStderr || c.error);
        EXPECT_EQ(capture.records(), c.error ? std::vector<std::string>{"ERROR: no log output! enabling stderr"}
                                             : std::vector<std::string>{});
    }
}

// A default Config already holds one repository, local-usb, at the front, and the given ones
// follow it. The lists from enabledFlags are therefore one longer than defs.
Config configWith(std::vector<RepositoryDef> defs)
{
    Config config;
    for (RepositoryDef &def : defs)
        config.repositories.push_back(std::move(def));
    return config;
}

RepositoryDef repo(const char *id, bool enabled, const char *location = "/srv/repo")
{
    RepositoryDef def;
    def.id = id;
    def.location = location;
    def.enabled = enabled;
    return def;
}

struct RepoUrlCase {
    const char *value;
    bool ok;
    const char *location;  // of "base" afterwards
    const char *record;
};

TEST(RepoUrl, SplitAtTheFirstColon)
{
    // The ID ends at the first colon and the rest is the location, so "base::" gives ":". An
    // unknown ID, compared with case, is a warning and still succeeds; a malformed value is an
    // error and returns false. The ID is checked before the location, so ":" reports the missing
    // ID.
    const RepoUrlCase cases[] = {
        {"base:file:///media/usb:1/updates", true, "file:///media/usb:1/updates", nullptr},
        {"base:https://updates.example.invalid:8443/base", true, "https://updates.example.invalid:8443/base", nullptr},
        {"base:/srv/other", true, "/srv/other", nullptr},
        {"base::", true, ":", nullptr},
        {"nope:/srv/x", true, "/srv/repo", "WARNING: ignoring URL override for non-existing repo 'nope'"},
        {"Base:/srv/x", true, "/srv/repo", "WARNING: ignoring URL override for non-existing repo 'Base'"},
        {"base/srv/x", false, "/srv/repo", "ERROR: missing ':' in --repo-url option"},
        {"", false, "/srv/repo", "ERROR: missing ':' in --repo-url option"},
        {":/srv/x", false, "/srv/repo", "ERROR: missing ID in --repo-url option"},
        {":", false, "/srv/repo", "ERROR: missing ID in --repo-url option"},
        {"base:", false, "/srv/repo", "ERROR: missing URL in --repo-url option"},
    };
    for (const RepoUrlCase &c : cases) {
        Config config = configWith({repo("base", true)});
        LogCapture capture;
        EXPECT_EQ(applyRepoUrl(config, c.value), c.ok) << c.value;
        // Looks at "base" in every case, so an ignored or refused value must leave its old
        // location.
        EXPECT_EQ(findRepository(config.repositories, "base")->location, c.location) << c.value;
        EXPECT_EQ(capture.records(), c.record ? std::vector<std::string>{c.record} : std::vector<std::string>{})
            << c.value;
    }
}

std::vector<bool> enabledFlags(const Config &config)
{
    std::vector<bool> flags;
    for (const RepositoryDef &def : config.repositories)
        flags.push_back(def.isEnabled());
    return flags;
}

TEST(ActiveRepository, RepoOptionEnablesExactlyTheChosenOne)
{
    Config config = configWith({repo("base", true), repo("extra", true), repo("off", false)});
    LogCapture capture;
    ASSERT_TRUE(selectRepository(config, "local-usb"));
    // The first flag belongs to the built-in local-usb. Choosing it switches off base and extra,
    // although the configuration had enabled them.
    EXPECT_EQ(enabledFlags(config), (std::vector<bool>{true, false, false, false}));
    ASSERT_TRUE(selectRepository(config, "off"));
    // A second choice undoes the first, and a repository that the configuration had disabled can
    // be chosen too.
    EXPECT_EQ(enabledFlags(config), (std::vector<bool>{false, false, false, true}));
    EXPECT_TRUE(capture.records().empty());
}

TEST(ActiveRepository, UnknownRepoOption)
{
    Config config = configWith({repo("base", true)});
    LogCapture capture;
    // "bas" is the beginning of "base", so this also shows that an ID must match as a whole.
    EXPECT_FALSE(selectRepository(config, "bas"));
    EXPECT_EQ(capture.records(), std::vector<std::string>{"ERROR: no repository with ID 'bas'"});
    // A failed choice leaves the flags as they were: base is still enabled.
    EXPECT_EQ(enabledFlags(config), (std::vector<bool>{false, true}));
}

TEST(ActiveRepository, WithoutRepoOptionAtMostOneMayBeEnabled)
{
    // No enabled repository at all is accepted; two are refused.
    const struct {
        std::vector<bool> enabled;
        bool ok;
    } cases[] = {{{false, false}, true}, {{true, false}, true}, {{false, true}, true}, {{true, true}, false}};
    for (const auto &c : cases) {
        Config config = configWith({repo("a", c.enabled[0]), repo("b", c.enabled[1])});
        LogCapture capture;
        EXPECT_EQ(selectRepository(config, nullptr), c.ok);
        // After the refusal, each enabled repository and where it was defined.
        const std::vector<std::string> refused = {"ERROR: only one active repository supported",
                                                  "INFO: enabled repository 'a' (built in)",
                                                  "INFO: enabled repository 'b' (built in)"};
        EXPECT_EQ(capture.records(), c.ok ? std::vector<std::string>{} : refused);
    }
    Config usbToo = configWith({repo("a", true)});
    // The front entry is local-usb. It counts towards the limit like the others, so together with
    // "a" two are active.
    usbToo.repositories.front().setEnabled(true);
    LogCapture capture;
    EXPECT_FALSE(selectRepository(usbToo, nullptr));
}

TEST(ModeWord, CheckBeforeTestBeforeUpdate)
{
    Config config;
    EXPECT_STREQ(chooseMode(config), "update");
    config.testOnly = true;
    EXPECT_STREQ(chooseMode(config), "test");
    // testOnly is still set at this point, so the result shows that check wins over test.
    config.checkOnly = true;
    EXPECT_STREQ(chooseMode(config), "check");
}

// HOME is process-wide: keep the test binary's own value.
class Home : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *home = getenv("HOME");
        // Remembers whether HOME was set at all, because an empty value and a missing one must be
        // restored differently.
        m_bHad = home != nullptr;
        if (home)
            m_sHome = home;
    }
    void TearDown() override
    {
        if (m_bHad)
            setenv("HOME", m_sHome.c_str(), 1);
        else
            unsetenv("HOME");
    }

private:
    bool m_bHad = false;
    std::string m_sHome;
};

TEST_F(Home, MissingHomeComesFromTheUserDatabase)
{
    const struct passwd *entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    // getpwuid may return static storage that a later lookup overwrites, so the directory is
    // copied before ensureHome runs.
    const std::string expected = entry->pw_dir;
    unsetenv("HOME");
    LogCapture capture;
    ensureHome();
    ASSERT_NE(getenv("HOME"), nullptr);
    EXPECT_EQ(std::string(getenv("HOME")), expected);
    EXPECT_EQ(capture.records(), std::vector<std::string>{"DEBUG: HOME set to '" + expected + "' in environment"});
}

TEST_F(Home, PresentHomeIsKept)
{
    // The value is one that the user database is unlikely to hold, so replacing it would be
    // noticed.
    setenv("HOME", "/some/where", 1);
    LogCapture capture;
    ensureHome();
    EXPECT_STREQ(getenv("HOME"), "/some/where");
    EXPECT_TRUE(capture.records().empty());
}

TEST(NoRunFile, AnythingAtThePathForbidsTheRun)
{
    TempDir dir;
    const std::string path = dir.file("updater.norun");
    const std::string record = "ERROR: running is disabled by \"no run\" file '" + path + "'";
    {
        // First the path is empty: no refusal and no log record.
        LogCapture capture;
        EXPECT_FALSE(noRunFileForbids(path));
        EXPECT_TRUE(capture.records().empty());
    }
    // For the dangling link, stat would fail with ENOENT as if nothing were there, so the check
    // has to see the link itself.
    const struct {
        const char *what;
        const char *command;
    } kinds[] = {{"file", "touch "}, {"directory", "mkdir "}, {"dangling link", "ln -s /nonexistent/x "}};
    for (const auto &kind : kinds) {
        // The parentheses build a std::string first, since two char pointers cannot be added.
        ASSERT_EQ(runShell(kind.command + ("'" + path + "'")), 0);
        LogCapture capture;
        EXPECT_TRUE(noRunFileForbids(path)) << kind.what;
        EXPECT_EQ(capture.records(), std::vector<std::string>{record}) << kind.what;
        // The path must be free again, or mkdir would fail on the file of the case before. For the
        // link, rm removes the link and not its target.
        ASSERT_EQ(runShell("rm -rf '" + path + "'"), 0);
    }
}

TEST(NoRunFile, PathThroughARegularFileDoesNotForbid)
{
    TempDir dir;
    writeFile(dir.file("file"), "");
    LogCapture capture;
    // ENOTDIR, like ENOENT, means there is no such file.
    EXPECT_FALSE(noRunFileForbids(dir.file("file/updater.norun")));
    EXPECT_TRUE(capture.records().empty());
}

bool isDevNull(int fd)
{
    struct stat st, null;
    // Compares device numbers, so it does not matter how the descriptor was opened. A closed
    // descriptor makes fstat fail and gives false.
    return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

// In a child process: closes the given standard descriptors, redirects, and exits 0 when
// 0, 1 and 2 are all /dev/null and no other descriptor was left open.
int redirectInChild(const std::vector<int> &closedAtEntry)
{
    const pid_t pid = fork();
    if (pid == 0) {
        // Whatever started the tests (ctest, a shell, CI) may have left descriptors above 2
        // open; the check below needs 3 to be the lowest free one.
        close_range(3, ~0U, 0);
        // With a standard descriptor closed, the next open takes its number. The redirection then
        // gets 0, 1 or 2 itself and must not close it afterwards.
        for (int fd : closedAtEntry)
            close(fd);
        redirectStdioToDevNull();
        for (int fd = 0; fd <= 2; ++fd) {
            if (!isDevNull(fd))
                _exit(10 + fd);
        }
        // The descriptor opened for the redirection is closed again.
        const int probe = open("/dev/null", O_RDONLY);
        // open returns the lowest free number. If the redirection had left 3 open, the probe would
        // be 4 and the child would exit with 20.
        _exit(probe == 3 ? 0 : 20);
    }
    int status = 0;
    // A child ended by a signal has no exit code and gives -1, which the caller's comparison with
    // 0 reports as a failure.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST(Detach, StandardDescriptorsGoToDevNull)
{
    // In the first case the redirection opens a descriptor above 2 that it has to close; in the
    // last one it starts with 0, 1 and 2 all free.
    const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 2}, {0, 1, 2}};
    for (const std::vector<int> &closed : cases)
        EXPECT_EQ(redirectInChild(closed), 0) << closed.size();
}

}  // namespace
