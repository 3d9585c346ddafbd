#pragma once

#include <string>
#include <vector>

// Runs one outside program: in the foreground with its output logged line by line,
// or detached in a new session with every standard stream on /dev/null.
class ChildProcess {
public:
    explicit ChildProcess(const std::string &program);

    void addArg(const std::string &text) { m_vArgs.push_back(text); }
    // Sets a variable ("NAME=value") in the program's environment, which is otherwise the
    // updater's own.
    void addEnv(const std::string &entry) { m_vEnv.push_back(entry); }
    const std::string &program() const { return m_sProgram; }
    const std::vector<std::string> &args() const { return m_vArgs; }

    // Also keeps every output line that run() logs (without its newline) in lines, which
    // must outlive the run.
    void keepOutput(std::vector<std::string> *lines) { m_pKeptLines = lines; }

    // True when the child was started, whatever its result.
    [[nodiscard]] bool run();
    // True when the program was started (its exec succeeded); the child is waited for only
    // through wait(). A program that cannot be executed gives ERROR "failed executing '%s' (%s)".
    [[nodiscard]] bool runBackground();
    // Waits for the started child and records its result; false without a child or on failure.
    bool wait();

    // The last lines of the output the foreground child wrote (as they were logged), at most
    // OUTPUT_LINES_KEPT, oldest first: for a caller that reports the reason of a failure.
    const std::vector<std::string> &outputLines() const { return m_vOutputLines; }
    static constexpr std::size_t OUTPUT_LINES_KEPT = 256;

    int pid() const { return m_iPid; }
    int exitCode() const { return m_iExitCode; }
    bool exited() const { return m_bExited; }
    bool signaled() const { return m_bSignaled; }
    // The last line of output that run() logged (without its newline); empty when none.
    std::string lastOutputLine() const { return m_vOutputLines.empty() ? std::string() : m_vOutputLines.back(); }

private:
    void prepareStart();
    // A close-on-exec pipe; false after the ERROR.
    bool createPipe(int (&fds)[2]) const;
    // Logs the child's output; true when it reaped the child on the way (status filled in).
    bool readOutput(int fd, int &status);
    void logPiece(const std::string &piece, bool &headerShown);
    void recordStatus(int status);
    // The program's argument vector, null-terminated, pointing into m_vArgs.
    std::vector<char *> argumentVector();
    // The program's environment, null-terminated: the process's own with the entries of
    // m_vEnv in place of those of the same names; empty when m_vEnv is (the process's own
    // environment is then passed as it is).
    std::vector<char *> environmentVector();
    // In the child: replaces the image with the program (with envp unless null); on failure
    // the errno goes to failureFd (unless -1) and the child exits with 1, without the
    // parent's exit handlers.
    [[noreturn]] void execChild(char *const *argv, char *const *envp, int failureFd);

    std::string m_sProgram;
    std::vector<std::string> m_vArgs;
    std::vector<std::string> m_vEnv;
    std::vector<std::string> m_vOutputLines;
    int m_iPid = 0;
    int m_iExitCode = -1;
    bool m_bExited = false;
    bool m_bSignaled = false;
    std::vector<std::string> *m_pKeptLines = nullptr;
};
