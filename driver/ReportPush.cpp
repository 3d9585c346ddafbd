#include "driver/ReportPush.h"

#include "config/Config.h"
#include "net/NetParameters.h"
#include "net/URLFetcher.h"
#include "support/Logger.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <neon/ne_socket.h>
#include <neon/ne_uri.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// The command's output that reaches the log; a command that prints megabytes costs reading
// them, nothing more.
constexpr std::size_t MAX_LOGGED_OUTPUT = std::size_t(16) * 1024;

using Clock = std::chrono::steady_clock;

int remainingMillis(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// The child's side: its own process group, quiet standard input, the pipe as standard output
// and error, default signals; only async-signal-safe calls.
[[noreturn]] void execCommand(const char *program, const char *reportPath, int outputFd)
{
    setpgid(0, 0);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) {
        dup2(devNull, 0);
        if (devNull != 0)
            close(devNull);
    }
    dup2(outputFd, 1);
    dup2(outputFd, 2);
    if (outputFd > 2)
        close(outputFd);
    for (int signal = 1; signal < NSIG; ++signal)
        ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char *const argv[] = {const_cast<char *>(program), const_cast<char *>(reportPath), nullptr};
    execv(program, argv);
    _exit(127);
}

// Logs the command's output line by line at DEBUG while MAX_LOGGED_OUTPUT lasts.
class OutputLog {
public:
    explicit OutputLog(const std::string &program) : m_sProgram(program) {}
    void add(const char *data, std::size_t size)
    {
        for (std::size_t i = 0; i < size; ++i) {
            if (m_iLogged >= MAX_LOGGED_OUTPUT) {
                ++m_iDropped;
                continue;
            }
            ++m_iLogged;
            if (data[i] == '\n')
                flush();
            else
                m_sLine += data[i];
        }
    }
    void end()
    {
        flush();
        if (m_iDropped > 0 && isLogged(DEBUG))
            logMessage(DEBUG, "report command '%s': %zu more bytes of output not logged", m_sProgram.c_str(),
                       m_iDropped);
    }

private:
    void flush()
    {
        if (!m_sLine.empty() && isLogged(DEBUG))
            logMessage(DEBUG, "report command: %s", m_sLine.c_str());
        m_sLine.clear();
    }
    std::string m_sProgram;
    std::string m_sLine;
    std::size_t m_iLogged = 0;
    std::size_t m_iDropped = 0;
};

// The URL as it may be logged: scheme, host, port and path, never user information.
std::string displayURL(const ne_uri &uri)
{
    ne_uri shown = uri;
    shown.userinfo = nullptr;
    shown.query = nullptr;
    shown.fragment = nullptr;
    char *text = ne_uri_unparse(&shown);
    std::string result = text != nullptr ? text : "";
    ne_free(text);
    return result;
}

struct UriOwner {
    ne_uri uri{};
    ~UriOwner() { ne_uri_free(&uri); }
};

// The socket layer was shut down on the exit path before the report was written.
struct SocketLayer {
    bool ok = ne_sock_init() == 0;
    ~SocketLayer()
    {
        if (ok)
            ne_sock_exit();
    }
};

bool retryable(int status)
{
    return status == 0 || status == 408 || status == 429 || status >= 500;
}

}  // namespace

bool pushByCommand(const std::string &program, const std::string &reportPath, int timeoutSeconds)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (isLogged(WARNING))
            logMessage(WARNING, "failed starting report command '%s' (%s)", program.c_str(), errnoText().c_str());
        return false;
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const pid_t pid = fork();
    if (pid < 0) {
        if (isLogged(WARNING))
            logMessage(WARNING, "failed starting report command '%s' (%s)", program.c_str(), errnoText().c_str());
        return false;
    }
    if (pid == 0)
        execCommand(program.c_str(), reportPath.c_str(), writeEnd.get());
    // Also set here, so that the kill below finds the group whichever process runs first.
    (void)setpgid(pid, pid);
    writeEnd.reset();

    OutputLog output(program);
    bool timedOut = false;
    char buffer[4096];
    // Until the output ends (the command and whatever it started closed it) or time is up.
    while (readEnd.isOpen()) {
        const int left = remainingMillis(deadline);
        if (left == 0) {
            timedOut = true;
            break;
        }
        pollfd item{readEnd.get(), POLLIN, 0};
        const int ready = poll(&item, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        const ssize_t got = read(readEnd.get(), buffer, sizeof(buffer));
        if (got > 0)
            output.add(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            readEnd.reset();
    }
    output.end();
    int status = 0;
    pid_t ended = 0;
    while (!timedOut && (ended = waitpid(pid, &status, WNOHANG)) == 0) {
        if (remainingMillis(deadline) == 0)
            timedOut = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (timedOut) {
        (void)kill(-pid, SIGKILL);
        (void)kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (isLogged(WARNING))
            logMessage(WARNING, "report command '%s' did not end within %i seconds, killed", program.c_str(),
                       timeoutSeconds);
        return false;
    }
    // Whatever the command left running in its group goes with it.
    (void)kill(-pid, SIGKILL);
    if (ended < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (isLogged(WARNING)) {
            if (ended >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 127)
                logMessage(WARNING, "report command '%s' could not be run", program.c_str());
            else if (ended >= 0 && WIFEXITED(status))
                logMessage(WARNING, "report command '%s' failed (exit code %i)", program.c_str(), WEXITSTATUS(status));
            else
                logMessage(WARNING, "report command '%s' was interrupted", program.c_str());
        }
        return false;
    }
    if (isLogged(DEBUG))
        logMessage(DEBUG, "report command '%s' done", program.c_str());
    return true;
}

bool pushByPost(const std::string &url, const std::string &text, int timeoutSeconds, int attempts,
                const NetworkSettings &network)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    UriOwner parsed;
    if (ne_uri_parse(url.c_str(), &parsed.uri) != 0 || parsed.uri.scheme == nullptr || parsed.uri.host == nullptr ||
        (strcasecmp(parsed.uri.scheme, "http") != 0 && strcasecmp(parsed.uri.scheme, "https") != 0)) {
        if (isLogged(WARNING))
            logMessage(WARNING, "report push URL is not an http or https URL, nothing pushed");
        return false;
    }
    const std::string shown = displayURL(parsed.uri);
    // The scheme in lower case, as the fetcher's sessions know it.
    std::string scheme = parsed.uri.scheme;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    ne_uri target = parsed.uri;
    target.scheme = scheme.data();
    target.userinfo = nullptr;
    std::string path = parsed.uri.path != nullptr && *parsed.uri.path != '\0' ? parsed.uri.path : "/";
    if (parsed.uri.query != nullptr)
        path += std::string("?") + parsed.uri.query;

    SocketLayer sockets;
    URLFetcher::init(network);
    std::string reason = "no attempt";
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const int left = remainingMillis(deadline);
        if (left < 1000)
            break;
        URLFetcher fetcher(target);
        if (!fetcher.isValid()) {
            reason = "no session";
            break;
        }
        // Each attempt gets the time that is left, and no more.
        ne_set_connect_timeout(fetcher.session(), std::max(1, left / 1000));
        ne_set_read_timeout(fetcher.session(), std::max(1, left / 1000));
        int status = 0;
        if (fetcher.post(path, text, "application/json", status)) {
            if (isLogged(DEBUG))
                logMessage(DEBUG, "run report pushed to '%s' (%i)", shown.c_str(), status);
            return true;
        }
        if (fetcher.redirected()) {
            if (isLogged(WARNING))
                logMessage(WARNING, "report push to '%s' was redirected (%i), not following", shown.c_str(), status);
            return false;
        }
        reason = status != 0 ? "HTTP status " + std::to_string(status) : std::string(ne_get_error(fetcher.session()));
        if (!retryable(status))
            break;
        if (attempt < attempts) {
            // A server that is briefly down gets a moment; the deadline stays.
            const int pause = std::min(remainingMillis(deadline) - 1000, 1000 * attempt);
            if (pause > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    }
    if (isLogged(WARNING))
        logMessage(WARNING, "failed pushing run report to '%s' (%s)", shown.c_str(), reason.c_str());
    return false;
}
