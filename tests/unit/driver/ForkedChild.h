#pragma once

// Runs a piece of test code in a forked child process, so that signal dispositions, the
// instance lock and process-wide state of the code under test never leak into the test
// binary, and so that real signals can be sent to a real process.

#include "support/Logger.h"
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// The child's side: tell the parent it is ready, wait until the parent says go on.
// Both sides talk over one socket pair; send never raises SIGPIPE when the other side is gone.
struct ChildLink {
    int socket = -1;
    void ready() const
    {
        const char byte = 'r';
        if (send(socket, &byte, 1, MSG_NOSIGNAL) != 1)
            _exit(120);
    }
    // Returns when the parent released the child (or ended); signals may arrive meanwhile.
    void waitForParent() const
    {
        char byte;
        while (recv(socket, &byte, 1, 0) < 0 && errno == EINTR) {
        }
    }
};

// The parent's side.
struct ParentLink {
    pid_t pid = 0;
    int socket = -1;
    // True once the child called ready(); false when it ended first.
    bool waitReady() const
    {
        char byte;
        ssize_t got;
        while ((got = recv(socket, &byte, 1, 0)) < 0 && errno == EINTR) {
        }
        return got == 1;
    }
    void release() const
    {
        const char byte = 'g';
        if (send(socket, &byte, 1, MSG_NOSIGNAL) != 1) {
            // The child is gone already; its outcome tells the test why.
        }
    }
};

struct ChildOutcome {
    bool exited = false;
    int exitCode = -1;
    bool signaled = false;
    int signal = 0;
    std::vector<std::string> records;  // "LEVEL: text", every level from TRACE on

    bool hasRecord(const std::string &record) const
    {
        for (const std::string &line : records)
            if (line == record)
                return true;
        return false;
    }
    std::string text() const
    {
        std::string all;
        for (const std::string &line : records)
            all += line + "\n";
        return all;
    }
};

// How the child's log records reach the parent.
enum class RecordsVia {
    FILE,  // survives any amount of records and a child that is killed
    PIPE,  // for children that limit their own file sizes
};

// Forks; the child sends every log record to the parent, runs body and exits with its result.
// The parent runs driver (if any) with the link to the child, then waits for the child.
inline ChildOutcome runInChild(const std::function<int(const ChildLink &)> &body,
                               const std::function<void(const ParentLink &)> &driver = {},
                               RecordsVia via = RecordsVia::FILE)
{
    TempDir dir;
    std::string recordsPath = dir.file("records");
    int records[2] = {-1, -1};
    if (via == RecordsVia::PIPE) {
        if (pipe2(records, O_CLOEXEC) != 0)
            abort();
        recordsPath = "/proc/self/fd/" + std::to_string(records[1]);
    }
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        abort();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        abort();
    if (pid == 0) {
        close(sockets[0]);
        if (records[0] >= 0)
            close(records[0]);
        Logger &logger = theLogger();
        std::vector<std::string> inherited;
        for (const LogFile &file : logger.files())
            inherited.push_back(file.path);
        for (const std::string &path : inherited)
            logger.removeLogFile(path);
        logger.setStderr(false);
        logger.setThreshold(TRACE);
        if (!logger.addLogFile(recordsPath, TRACE, false))
            _exit(121);
        // Every child starts like a process started from an ordinary shell, whatever the
        // test runner's own dispositions are (a background job may ignore SIGINT and SIGQUIT).
        for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE})
            std::signal(signal, SIG_DFL);
        ChildLink link{sockets[1]};
        const int code = body(link);
        fflush(nullptr);
        _exit(code);
    }
    close(sockets[1]);
    ParentLink link{pid, sockets[0]};
    if (driver)
        driver(link);
    close(sockets[0]);
    std::string text;
    if (records[0] >= 0) {
        close(records[1]);
        char block[4096];
        ssize_t got;
        while ((got = read(records[0], block, sizeof(block))) != 0) {
            if (got > 0)
                text.append(block, static_cast<size_t>(got));
            else if (errno != EINTR)
                break;
        }
        close(records[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ChildOutcome outcome;
    outcome.exited = WIFEXITED(status);
    outcome.exitCode = outcome.exited ? WEXITSTATUS(status) : -1;
    outcome.signaled = WIFSIGNALED(status);
    outcome.signal = outcome.signaled ? WTERMSIG(status) : 0;
    if (records[0] < 0)
        text = readFile(recordsPath);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        outcome.records.push_back(line);
    return outcome;
}

// The handler currently installed for a signal: SIG_DFL, SIG_IGN or a function.
inline void *currentHandler(int signal)
{
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    if ((action.sa_flags & SA_SIGINFO) != 0)
        return reinterpret_cast<void *>(action.sa_sigaction);
    return reinterpret_cast<void *>(action.sa_handler);
}
