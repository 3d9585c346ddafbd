#include "driver/Lifecycle.h"

#include "config/Config.h"
#include "driver/MaintenanceWindow.h"
#include "driver/RebootPolicy.h"
#include "driver/RunReport.h"
#include "driver/Signals.h"
#include "driver/Status.h"
#include "package/Package.h"
#include "support/ChildProcess.h"
#include "support/FileHandles.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <neon/ne_socket.h>
#include <poll.h>
#include <rpm/rpmcli.h>
#include <rpm/rpmlog.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

constexpr int RANDOM_BYTES = 4;
constexpr long long RAND_LIMIT = 2147483647;

std::string s_sRoot;

// The value of a "KEY=" line: trailing blanks dropped, one level of quotes (the first
// character and, blindly, the last one), a backslash makes the next character literal.
std::string switchValue(const char *text)
{
    std::string raw(text);
    while (!raw.empty() && isspace(static_cast<unsigned char>(raw.back())) != 0)
        raw.pop_back();
    if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
        raw.erase(0, 1);
        if (!raw.empty())
            raw.pop_back();
    }
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\') {
            if (++i == raw.size())
                break;
        }
        value += raw[i];
    }
    return value;
}

// Waits the given time unless a signal arrives; false when the wait was cut short. A
// termination request that came before the wait cuts it short too: the termination signals
// are blocked between the test of the flag and the wait, which unblocks them atomically, so a
// signal arriving in between cannot be lost for the whole delay.
bool waitSeconds(long long seconds)
{
    sigset_t termination;
    sigemptyset(&termination);
    for (const int signal : TERMINATION_SIGNALS)
        sigaddset(&termination, signal);
    sigset_t previous;
    if (sigprocmask(SIG_BLOCK, &termination, &previous) != 0)
        return sleep(static_cast<unsigned>(seconds)) == 0;
    bool completed = terminated == 0;
    if (completed) {
        struct timespec timeout {};
        timeout.tv_sec = static_cast<time_t>(seconds);
        completed = ppoll(nullptr, 0, &timeout, &previous) == 0;
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return completed;
}

}  // namespace

void setLifecycleRootForTests(const std::string &root)
{
    s_sRoot = root;
}

std::string rooted(const char *path)
{
    return s_sRoot + path;
}

void openLastRunLog()
{
    // A failure has been logged by the logger; the run goes on without the file.
    // Root's alone, like the report: the records name servers, users and paths of the device.
    (void)theLogger().addLogFile(rooted(LAST_RUN_LOG), INFO, false, true);
}

bool readUpdateSwitch(std::string &reason)
{
    FilePtr file(fopen(rooted(OS_RELEASE_FILE).c_str(), "re"));
    if (!file) {
        if (errno != ENOENT)
            return false;
        file.reset(fopen(rooted(OS_RELEASE_FALLBACK).c_str(), "re"));
        if (!file)
            return false;
    }
    const size_t keyLength = strlen(NO_UPDATE_KEY);
    bool disabled = false;
    std::string value;
    char line[256];
    // A line longer than the buffer arrives in pieces; each piece counts as a line.
    while (fgets(line, sizeof(line), file.get()) != nullptr) {
        if (strncmp(line, NO_UPDATE_KEY, keyLength) == 0) {
            disabled = true;
            value = switchValue(line + keyLength);
        }
    }
    file.reset();
    if (!disabled)
        return false;
    if (isLogged(ERROR))
        logMessage(ERROR, "firmware update is disabled: %s", value.c_str());
    reason = value;
    return true;
}

long long randomDelaySeconds(int maxWaitTime, long long r)
{
    if (maxWaitTime <= 0 || r <= 0)
        return 0;
    return static_cast<long long>(maxWaitTime) * r / RAND_LIMIT;
}

bool randomDelay(int maxWaitTime)
{
    if (isLogged(DEBUG))
        logMessage(DEBUG, "requesting %u random bytes", static_cast<unsigned>(RANDOM_BYTES));
    UniqueFd fd(open(RANDOM_DEVICE, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (isLogged(ERROR)) {
            logMessage(ERROR, "could not open '%s' to gather random data (%s).", RANDOM_DEVICE, errnoText().c_str());
            logMessage(ERROR, "could not gather random data");
        }
        return false;
    }
    unsigned int seed = 0;
    if (!readExactly(fd.get(), &seed, RANDOM_BYTES)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "could not gather random data");
        return false;
    }
    fd.reset();

    srand(seed);
    const long long delay = randomDelaySeconds(maxWaitTime, rand());
    if (isLogged(INFO))
        logMessage(INFO, "waiting %u secs before connection", static_cast<unsigned>(delay));
    if (!saveStatus(UpdateStatus::DELAYING, false) && isLogged(WARNING))
        logMessage(WARNING, "failed updating status file");
    if (!waitSeconds(delay) && isLogged(ERROR))
        logMessage(ERROR, "wait interrupted");
    return true;
}

const char *exitWord(int exitStatus)
{
    switch (exitStatus) {
    case 0:
        return "OK";
    case 1:
        return "ERROR";
    case 2:
        return "FATAL";
    default:
        return "UNKNOWN";
    }
}

ExitContext &exitContext()
{
    static ExitContext context;
    return context;
}

void buryPackages(std::unique_ptr<PackageList> packages)
{
    // Reached from this pointer for the rest of the process, so that a leak checker counts the
    // records as in use; neither a static destructor nor anything else ever frees them.
    static std::vector<PackageList *> *buried = new std::vector<PackageList *>();
    buried->push_back(packages.release());
}

int exitPath(int exitStatus)
{
    return exitPath(exitStatus, exitContext());
}

int exitPath(int exitStatus, ExitContext &context)
{
    rpmcliFini(context.rpmContext);
    context.rpmContext = nullptr;
    rpmlogSetFile(nullptr);
    if (context.devNull != nullptr) {
        fclose(context.devNull);
        context.devNull = nullptr;
    }
    ne_sock_exit();

    const bool rebootAsked = exitStatus == EXIT_STATUS_REBOOT || exitStatus == EXIT_STATUS_REBOOT_AFTER_ERROR;
    bool rebootStarted = false;
    if (rebootAsked) {
        const int rebootStatus = rebootDevice();
        rebootStarted = rebootStatus == 0;
        exitStatus = exitStatus == EXIT_STATUS_REBOOT_AFTER_ERROR && rebootStarted ? 1 : rebootStatus;
    }

    if (!context.quiet && isLogged(INFO))
        logMessage(INFO, "--- EXIT %s ---", exitWord(exitStatus));

    (void)restoreTerminationSignals();

    if (terminated != 0 && exitStatus != 0) {
        const int signal = terminationSignal;
        if (isLogged(ERROR))
            logMessage(ERROR, "terminated by signal #%i: %s", signal, strsignal(signal));
        (void)runReport().finish({exitStatus, false, signal});
        // The caller learns how the run ended: the signal acts under the disposition the
        // process was started with. If that lets the process live, main returns normally.
        raise(signal);
    }
    (void)runReport().finish({exitStatus, rebootStarted, 0});
    return exitStatus;
}

int rebootDevice()
{
    if (isLogged(INFO))
        logMessage(INFO, "rebooting for upgrades to take full effect");

    // init re-executes itself first, so that the shutdown runs with the updated init.
    ChildProcess telinit("telinit");
    telinit.addArg("u");
    if (!telinit.run()) {
        if (isLogged(WARNING))
            logMessage(WARNING, "failed to call telinit");
    } else if (!telinit.exited()) {
        if (isLogged(WARNING))
            logMessage(WARNING, "telinit was interrupted");
    } else if (telinit.exitCode() != 0) {
        if (isLogged(WARNING))
            logMessage(WARNING, "failed re-execing init (exit code %i)", telinit.exitCode());
    }

    const RebootSetting &setting = exitContext().reboot;
    std::time_t when = 0;
    const std::string time = shutdownTime(setting, std::time(nullptr), when);
    if (setting.delayed()) {
        // Kept before the shutdown starts: until the reboot, later runs see it is pending.
        if (isLogged(INFO))
            logMessage(INFO, "reboot at %s", localTimeText(when).c_str());
        (void)savePendingReboot(when);
        runReport().noteRebootAt(when);
    }
    ChildProcess shutdown("shutdown");
    shutdown.addArg("-r");
    shutdown.addArg(time);
    shutdown.addArg("rebooting after upgrade");
    if (!shutdown.runBackground()) {
        if (isLogged(FATAL))
            logMessage(FATAL, "failed to start reboot process");
        return 2;
    }
    if (!saveStatus(UpdateStatus::REBOOTING, true) && isLogged(WARNING))
        logMessage(WARNING, "failed updating status file");
    return 0;
}
