#include "driver/Updater.h"

#include "config/Config.h"
#include "driver/Lifecycle.h"
#include "driver/RebootPolicy.h"
#include "driver/Recovery.h"
#include "driver/RunReport.h"
#include "driver/Signals.h"
#include "driver/Startup.h"
#include "driver/Status.h"
#include "driver/StatusCommand.h"
#include "driver/UpdateRun.h"
#include "net/URLFetcher.h"
#include "support/Logger.h"
#include "support/Version.h"

#include <libxml/xmlversion.h>
#include <malloc.h>
#include <neon/ne_alloc.h>
#include <neon/ne_socket.h>
#include <popt.h>
#include <rpm/rpmcli.h>
#include <rpm/rpmlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Ends a start-up that a configuration error stops: the run's report goes into the history.
int refuseConfiguration()
{
    runReport().refuse("configuration");
    (void)runReport().finish({1, false, 0});
    return 1;
}

}  // namespace

int runUpdater(int argc, char **argv)
{
    // The updater runs as root with whatever umask its caller had. Nothing it creates (lock,
    // status files, cache, downloaded packages, logs) may be writable by other users: with a
    // umask of 0 a local user could swap a verified package before rpm installs it.
    umask(022);

    Config config;
    runReport().begin();
    theLogger().setIdent(processName(argc > 0 ? argv[0] : nullptr));

    if (!initSignals())
        return 1;

    std::set_new_handler(outOfMemory);
    // The list's inflate thread and the read of the installed packages allocate beside the
    // parse. The read (the first thread to allocate) gets a heap of its own, as rpm's many
    // allocations in one shared with the parse slow both down; it leaves nothing there but its
    // buffers, which are freed and given back once their texts are in the pool. Every later
    // thread shares a heap already there, where a heap per thread would only add to the
    // device's peak memory.
    mallopt(M_ARENA_MAX, 2);
    xmlCheckVersion(20901);
    ne_oom_callback(outOfMemory);

    if (ne_sock_init() != 0) {
        logMessage(ERROR, "failed initializing (neon)");
        return 1;
    }

    installRpmLogBridge();
    FILE *devNull = fopen("/dev/null", "we");
    if (devNull)
        rpmlogSetFile(devNull);
    else
        logMessage(WARNING, "failed opening /dev/null output");

    // rpm's parser prints its own message and exits on options it rejects, and on the help options.
    CommandLineOptions options;
    std::vector<poptOption> optionTable = buildOptionTable(options);
    poptContext rpmContext = rpmcliInit(argc, argv, optionTable.data());
    if (!rpmContext) {
        logMessage(ERROR, "failed initializing (rpm)");
        return 1;
    }
    ExitContext &exitContextRef = exitContext();
    exitContextRef.rpmContext = rpmContext;
    exitContextRef.devNull = devNull;

    if (options.version) {
        // Before anything of the device is read: a package's scripts and an operator ask this.
        std::printf("%s %s\n", UPDATER_NAME, UPDATER_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    NameSet packageNames;
    while (const char *name = poptGetArg(rpmContext))
        packageNames.insert(name);
    // The status command only reads: no configuration, log file or report of its own, so
    // that it answers on a device whose configuration is broken too.
    if (options.status) {
        runReport().discard();
        return printStatus(options.json != 0);
    }

    if (options.logTo && !theLogger().addLogFile(options.logTo, TRACE, true)) {
        // Already logged; the run goes on with its other outputs.
    }
    applyEarlyLogLevel(options.logLevel);

    if (!readConfigFile(config, DEFAULTS_CONFIG_PATH, true)) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "missing or incorrect defaults file '%s'", DEFAULTS_CONFIG_PATH);
        // A product without a defaults file is fine; one whose file is damaged has lost its
        // package layout, so the release package would go into the first pass.
        if (access(DEFAULTS_CONFIG_PATH, F_OK) == 0 && isLogged(WARNING))
            logMessage(WARNING, "defaults file '%s' cannot be read whole: none of it is applied", DEFAULTS_CONFIG_PATH);
    }
    const char *configPath = options.confFile ? options.confFile : DEVICE_CONFIG_PATH;
    // Nothing of a half-read device file decides where its report goes; the product's
    // defaults do, so that a fleet hears of the device whose own file is broken.
    Config fallback = config;
    if (!readConfigFile(config, configPath, false)) {
        logMessage(ERROR, "failed parsing configuration file '%s'", configPath);
        applyOverrides(fallback, options);
        runReport().configure(fallback);
        return refuseConfiguration();
    }

    applyOverrides(config, options);
    runReport().configure(config);
    exitContextRef.quiet = config.quiet;
    exitContextRef.reboot = config.fleet.reboot;
    normalizeCacheDir(config.cacheDir);
    ensureLogOutput(config);
    if (options.repoUrl && !applyRepoUrl(config, options.repoUrl))
        return refuseConfiguration();
    if (!selectRepository(config, options.repo))
        return refuseConfiguration();
    configureLogger(config);

    if (chdir("/") != 0) {
        logMessage(ERROR, "failed to change to the root directory (%s)", errnoText().c_str());
        return refuseConfiguration();
    }
    ensureHome();

    int exitStatus = 1;
    if (noRunFileForbids()) {
        runReport().refuse("no-run");
        return exitPath(exitStatus);
    }

    const char *mode = chooseMode(config);
    if (config.background && detachToBackground(config, mode, options.logTo, exitStatus) == DetachResult::EXIT) {
        // The caller's side of a detached run reports nothing; the run does.
        if (exitStatus == 0)
            runReport().discard();
        else
            runReport().refuseByStatus();
        return exitPath(exitStatus);
    }

    if (!acquireCacheLock(config)) {
        runReport().refuse("locked");
        return exitPath(1);
    }
    runReport().arm(mode);
    openLastRunLog();

    if (!config.quiet) {
        logMessage(INFO, "%s version %s, product %s", UPDATER_NAME, UPDATER_VERSION, config.productName.c_str());
        logMessage(INFO, "--- MODE %s ---", mode);
        if (!config.network.proxyServer.empty())
            logMessage(INFO, "using HTTP proxy '%s' port %u", config.network.proxyServer.c_str(),
                       config.network.proxyPort);
    }

    URLFetcher::init(config.network);

    std::string reason;
    if (readUpdateSwitch(reason)) {
        runReport().refuse("disabled");
        return exitPath(1);
    }

    // A reboot started for later that this boot still waits for holds the run: like a
    // refusal it did no work, so the report of the run that installed stays in place.
    if (pendingRebootDecides(!config.checkOnly && !config.testOnly && !config.noReboot, exitStatus)) {
        runReport().keepLastReport();
        return exitPath(exitStatus);
    }
    // A device left interrupted with recovery on is worked on at the start: that run's
    // report is the device's latest word, not a refusal's.
    const std::string stateDir = std::string(RUN_REPORT_FILE).substr(0, std::string(RUN_REPORT_FILE).rfind('/') + 1);
    const char *before = statusWordIn(stateDir);
    const bool recovering = (config.recoverInstalls || options.recover != 0) && before != nullptr &&
                            (std::string_view(before) == statusName(UpdateStatus::UPDATING) ||
                             std::string_view(before) == statusName(UpdateStatus::CORRUPTED));
    if (!startupAllowsRun(config, options.recover != 0, exitStatus)) {
        if (!recovering)
            runReport().refuseByStatus();
        return exitPath(exitStatus);
    }

    exitStatus = performUpdateRun(config, packageNames);
    return exitPath(exitStatus);
}
