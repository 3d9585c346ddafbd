#include "support/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/Logger.h"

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
}

void ChildProcess::execChild()
{
    // Built after fork and never freed: the image is replaced or the child exits.
    char **argv = static_cast<char **>(calloc(m_vArgs.size() + 1, sizeof(char *)));
    if (argv != nullptr) {
        for (size_t i = 0; i < m_vArgs.size(); ++i)
            argv[i] = strdup(m_vArgs[i].c_str());
        execvp(m_sProgram.c_str(), argv);
    }
    perror(m_sProgram.c_str());
    exit(1);
}

bool ChildProcess::run()
{
    prepareStart();
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        if (isLogged(ERROR)) {
            std::string reason = errnoText();
            logMessage(ERROR, "failed creating pipe to run '%s' (%s)", m_sProgram.c_str(), reason.c_str());
        }
        return false;
    }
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
        resetSigpipe();
        int devNull = open("/dev/null", O_RDONLY);
        if (devNull < 0) {
            perror("failed opening /dev/null");
            exit(1);
        }
        if (dup2(devNull, 0) < 0) {
            perror("failed redirecting stdin to /dev/null");
            exit(1);
        }
        if (devNull != 0)
            close(devNull);
        if (dup2(pipeFds[1], 1) < 0 || dup2(pipeFds[1], 2) < 0) {
            perror("failed redirecting stdout/stderr to pipe");
            exit(1);
        }
        if (pipeFds[1] > 2)
            close(pipeFds[1]);
        execChild();
    }
    m_iPid = child;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "started child '%s' with PID %i", m_sProgram.c_str(), m_iPid);
    close(pipeFds[1]);
    readOutput(pipeFds[0]);
    wait();
    return true;
}

void ChildProcess::readOutput(int fd)
{
    FILE *stream = fdopen(fd, "r");
    if (stream == nullptr) {
        if (isLogged(ERROR)) {
            std::string reason = errnoText();
            logMessage(ERROR, "cannot read output from child: %s", reason.c_str());
        }
        char block[1024];
        for (;;) {
            ssize_t got = read(fd, block, sizeof(block));
            if (got == 0)
                break;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                if (isLogged(ERROR)) {
                    std::string reason = errnoText();
                    logMessage(ERROR, "error reading child output (%s), closing pipe", reason.c_str());
                }
                break;
            }
        }
        close(fd);
        return;
    }
    bool headerShown = false;
    char line[1024];
    for (;;) {
        if (fgets(line, sizeof(line), stream) == nullptr) {
            // A signal that interrupts the read is not the end of the child's output.
            if (ferror(stream) && errno == EINTR) {
                clearerr(stream);
                continue;
            }
            break;
        }
        size_t length = strlen(line);
        // Pieces shorter than three characters are handled as the original does:
        // zero or one character is not logged, two are logged unchanged.
        if (length < 2)
            continue;
        if (length >= 3 && line[length - 1] == '\n')
            line[length - 1] = '\0';
        if (!headerShown) {
            if (isLogged(INFO))
                logMessage(INFO, "%s output:", m_sProgram.c_str());
            headerShown = true;
        }
        if (isLogged(INFO))
            logMessage(INFO, "  %s", line);
    }
    if (ferror(stream) && isLogged(ERROR))
        logMessage(ERROR, "failed reading output from child, closing pipe");
    fclose(stream);
}

bool ChildProcess::runBackground()
{
    prepareStart();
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
        if (setsid() < 0)
            perror("setting a new session");
        resetSigpipe();
        int devNull = open("/dev/null", O_RDWR);
        if (devNull < 0) {
            perror("failed opening /dev/null");
            exit(1);
        }
        if (dup2(devNull, 0) < 0 || dup2(devNull, 1) < 0 || dup2(devNull, 2) < 0) {
            perror("failed redirecting stdout/stderr to pipe");
            exit(1);
        }
        if (devNull > 2)
            close(devNull);
        execChild();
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
    return true;
}
