#include "support/ChildProcess.h"

#include "support/Logger.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The parent ignores SIGPIPE, and an ignored disposition would survive execvp.
void resetSigpipe()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGPIPE, &action, nullptr) != 0)
        perror("failed resetting SIGPIPE");
}

// Ends a child that could not start its program after perror has told why. A background
// start's parent learns the error through failureFd; a foreground one reads the perror text.
[[noreturn]] void failStart(const char *what, int failureFd)
{
    const int failure = errno;
    perror(what);
    if (failureFd >= 0 && write(failureFd, &failure, sizeof(failure)) < 0) {
        // Nothing left to tell it by: the parent takes the child for started.
    }
    _exit(1);
}

}  // namespace

ChildProcess::ChildProcess(const std::string &program) : m_sProgram(program)
{
    std::string::size_type slash = program.rfind('/');
    m_vArgs.push_back(slash == std::string::npos ? program : program.substr(slash + 1));
}

void ChildProcess::prepareStart()
{
    if (m_iPid != 0 && isLogged(WARNING))
        logMessage(WARNING, "Did not wait on previously spawned helper");
    m_iPid = 0;
    m_bExited = false;
    m_bSignaled = false;
    m_iExitCode = -1;
    m_vOutputLines.clear();
}

std::vector<char *> ChildProcess::argumentVector()
{
    std::vector<char *> argv;
    argv.reserve(m_vArgs.size() + 1);
    for (std::string &arg : m_vArgs)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return argv;
}

std::vector<char *> ChildProcess::environmentVector()
{
    std::vector<char *> envp;
    if (m_vEnv.empty())
        return envp;
    auto overridden = [this](const char *entry) {
        const char *equals = std::strchr(entry, '=');
        const std::size_t length = equals ? static_cast<std::size_t>(equals - entry) : std::strlen(entry);
        return std::any_of(m_vEnv.begin(), m_vEnv.end(), [&](const std::string &own) {
            return own.size() > length && own[length] == '=' && own.compare(0, length, entry, length) == 0;
        });
    };
    for (char **entry = environ; entry && *entry; ++entry) {
        if (!overridden(*entry))
            envp.push_back(*entry);
    }
    for (std::string &own : m_vEnv)
        envp.push_back(own.data());
    envp.push_back(nullptr);
    return envp;
}

void ChildProcess::execChild(char *const *argv, char *const *envp, int failureFd)
{
    if (envp)
        execvpe(m_sProgram.c_str(), argv, envp);
    else
        execvp(m_sProgram.c_str(), argv);
    failStart(m_sProgram.c_str(), failureFd);
}

bool ChildProcess::createPipe(int (&fds)[2]) const
{
    if (pipe2(fds, O_CLOEXEC) == 0)
        return true;
    if (isLogged(ERROR)) {
        std::string reason = errnoText();
        logMessage(ERROR, "failed creating pipe to run '%s' (%s)", m_sProgram.c_str(), reason.c_str());
    }
    return false;
}

bool ChildProcess::run()
{
    prepareStart();
    int pipeFds[2];
    if (!createPipe(pipeFds))
        return false;
    // Made before fork: a child of a process with more than one thread may only make
    // async-signal-safe calls until it executes the program.
    std::vector<char *> argv = argumentVector();
    std::vector<char *> envp = environmentVector();
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        if (isLogged(ERROR)) {
            std::string reason = errnoText();
            logMessage(ERROR, "failed forking to run '%s' (%s)", m_sProgram.c_str(), reason.c_str());
        }
        close(pipeFds[0]);
        close(pipeFds[1]);
        m_iPid = 0;
        return false;
    }
    if (child == 0) {
        close(pipeFds[0]);
        // A parent started with standard streams closed gets the pipe on 1 or 2. dup2 onto
        // the same number would keep its close-on-exec flag and the program would start
        // without that stream, so the write end moves above 2 first.
        int output = pipeFds[1];
        if (output <= 2)
            output = fcntl(output, F_DUPFD_CLOEXEC, 3);
        resetSigpipe();
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0) {
            perror("failed opening /dev/null");
            _exit(1);
        }
        if (dup2(devNull, 0) < 0) {
            perror("failed redirecting stdin to /dev/null");
            _exit(1);
        }
        if (devNull != 0)
            close(devNull);
        if (output < 0 || dup2(output, 1) < 0 || dup2(output, 2) < 0) {
            perror("failed redirecting stdout/stderr to pipe");
            _exit(1);
        }
        execChild(argv.data(), envp.empty() ? nullptr : envp.data(), -1);
    }
    m_iPid = child;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "started child '%s' with PID %i", m_sProgram.c_str(), m_iPid);
    close(pipeFds[1]);
    int status = 0;
    if (readOutput(pipeFds[0], status)) {
        m_iPid = 0;
        recordStatus(status);
    } else {
        wait();
    }
    return true;
}

namespace {

// Lines are read in pieces of at most this size minus one, as a line reader with a buffer
// of this size would deliver them.
constexpr size_t PIECE_BUFFER = 1024;
// How long the reader waits for output before it looks whether the child has ended.
constexpr int CHILD_CHECK_MS = 100;

}  // namespace

void ChildProcess::logPiece(const std::string &piece, bool &headerShown)
{
    // The text ends at a NUL byte, as with any C string.
    std::string text(piece.c_str());
    // The newline comes off pieces of three or more characters only: a piece of zero or
    // one character is not logged, one of two characters is logged unchanged.
    if (text.size() < 2)
        return;
    if (text.size() >= 3 && text.back() == '\n')
        text.pop_back();
    if (m_pKeptLines)
        m_pKeptLines->push_back(text);
    if (!headerShown) {
        if (isLogged(INFO))
            logMessage(INFO, "%s output:", m_sProgram.c_str());
        headerShown = true;
    }
    if (isLogged(INFO))
        logMessage(INFO, "  %s", text.c_str());
    if (m_vOutputLines.size() == OUTPUT_LINES_KEPT)
        m_vOutputLines.erase(m_vOutputLines.begin());
    m_vOutputLines.push_back(std::move(text));
}

bool ChildProcess::readOutput(int fd, int &status)
{
    // The pipe's write end is shared by everything the child starts. A hook that leaves a
    // background process running would keep it open for as long as that process lives, so
    // reading to the end of the data could block the run for good. The reader therefore
    // watches the child itself: once it has ended, what is already in the pipe is logged
    // and the pipe is closed.
    std::string piece;
    bool headerShown = false;
    bool readFailed = false;
    bool childGone = false;
    bool reaped = false;
    char block[4096];
    auto consume = [&](const char *data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            piece.push_back(data[i]);
            if (data[i] == '\n' || piece.size() == PIECE_BUFFER - 1) {
                logPiece(piece, headerShown);
                piece.clear();
            }
        }
    };
    bool atEnd = false;
    while (!atEnd && !childGone) {
        struct pollfd watch = {fd, POLLIN, 0};
        int ready = poll(&watch, 1, CHILD_CHECK_MS);
        if (ready < 0 && errno != EINTR) {
            readFailed = true;
            break;
        }
        if (ready > 0) {
            ssize_t got = read(fd, block, sizeof(block));
            if (got > 0) {
                consume(block, static_cast<size_t>(got));
            } else if (got == 0) {
                atEnd = true;
            } else if (errno != EINTR && errno != EAGAIN) {
                readFailed = true;
                break;
            }
        }
        if (!atEnd) {
            pid_t done = waitpid(m_iPid, &status, WNOHANG);
            if (done == m_iPid) {
                reaped = true;
                childGone = true;
            } else if (done < 0 && errno == ECHILD) {
                // Reaped elsewhere (SIGCHLD ignored): wait() reports it.
                childGone = true;
            }
        }
    }
    if (childGone && !readFailed) {
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        // Everything the child wrote fits in the pipe; more can only come from a process it
        // left behind, which must not keep the reader busy either.
        int capacity = fcntl(fd, F_GETPIPE_SZ);
        size_t left = capacity > 0 ? static_cast<size_t>(capacity) : 65536;
        while (left > 0) {
            ssize_t got = read(fd, block, std::min(left, sizeof(block)));
            if (got > 0) {
                consume(block, static_cast<size_t>(got));
                left -= static_cast<size_t>(got);
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && errno != EAGAIN)
                readFailed = true;
            break;
        }
    }
    if (!piece.empty())
        logPiece(piece, headerShown);
    if (readFailed && isLogged(ERROR))
        logMessage(ERROR, "failed reading output from child, closing pipe");
    close(fd);
    return reaped;
}

bool ChildProcess::runBackground()
{
    prepareStart();
    // The child reports a failure to start the program through this pipe; a successful exec
    // closes its end (close-on-exec), so the parent reads the end of data. Without it a
    // program that cannot be executed would look started: a reboot that never comes.
    int report[2];
    if (!createPipe(report))
        return false;
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);
    // Made before fork: a child of a process with more than one thread may only make
    // async-signal-safe calls until it executes the program.
    std::vector<char *> argv = argumentVector();
    std::vector<char *> envp = environmentVector();
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        if (isLogged(ERROR)) {
            std::string reason = errnoText();
            logMessage(ERROR, "failed forking to run '%s' (%s)", m_sProgram.c_str(), reason.c_str());
        }
        m_iPid = 0;
        return false;
    }
    if (child == 0) {
        // Above the standard descriptors, which are about to become /dev/null.
        int failureFd = reportWrite.get();
        if (failureFd <= 2)
            failureFd = fcntl(failureFd, F_DUPFD_CLOEXEC, 3);
        if (setsid() < 0)
            perror("setting a new session");
        resetSigpipe();
        int devNull = open("/dev/null", O_RDWR);
        if (devNull < 0)
            failStart("failed opening /dev/null", failureFd);
        if (dup2(devNull, 0) < 0 || dup2(devNull, 1) < 0 || dup2(devNull, 2) < 0)
            failStart("failed redirecting stdout/stderr to pipe", failureFd);
        if (devNull > 2)
            close(devNull);
        execChild(argv.data(), envp.empty() ? nullptr : envp.data(), failureFd);
    }
    // Only the child may hold the write end, or the read below would never see its end.
    close(reportWrite.release());
    int failure = 0;
    ssize_t got;
    do
        got = read(reportRead.get(), &failure, sizeof(failure));
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        // The child exits at once; reap it so that no zombie stays behind.
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        m_iPid = 0;
        if (isLogged(ERROR)) {
            errno = failure;
            std::string reason = errnoText();
            logMessage(ERROR, "failed executing '%s' (%s)", m_sProgram.c_str(), reason.c_str());
        }
        return false;
    }
    m_iPid = child;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "started background child '%s' with PID %i", m_sProgram.c_str(), m_iPid);
    return true;
}

bool ChildProcess::wait()
{
    if (m_iPid == 0)
        return false;
    int status = 0;
    while (waitpid(m_iPid, &status, 0) < 0) {
        if (errno == EINTR)
            continue;
        m_iPid = 0;
        if (isLogged(ERROR)) {
            std::string reason = errnoText();
            logMessage(ERROR, "failed recovering child exit status (%s)", reason.c_str());
        }
        return false;
    }
    m_iPid = 0;
    recordStatus(status);
    return true;
}

void ChildProcess::recordStatus(int status)
{
    if (WIFEXITED(status)) {
        m_iExitCode = WEXITSTATUS(status);
        m_bExited = true;
        if (isLogged(DEBUG))
            logMessage(DEBUG, "child '%s' exited with code %i", m_sProgram.c_str(), m_iExitCode);
    } else if (WIFSIGNALED(status)) {
        m_bSignaled = true;
        m_iExitCode = WTERMSIG(status);
        if (isLogged(ERROR))
            logMessage(ERROR, "child '%s' terminated by signal %i", m_sProgram.c_str(), m_iExitCode);
    } else if (isLogged(ERROR)) {
        logMessage(ERROR, "child '%s' terminated by unknown reason", m_sProgram.c_str());
    }
}
