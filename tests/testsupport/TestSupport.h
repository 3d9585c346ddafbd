#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <vector>

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return m_sPath; }
    std::string file(const std::string &name) const { return m_sPath + "/" + name; }

private:
    std::string m_sPath;
};

// Writes the whole content to the file (created or truncated, mode 0644).
void writeFile(const std::string &path, const std::string &content);
// The whole content of the file, empty when it cannot be read.
std::string readFile(const std::string &path);
::testing::AssertionResult fileContainsExactly(const std::string &path, const std::string &expected);
// The names in a directory without "." and "..", sorted; empty when it cannot be read.
std::vector<std::string> listDirectory(const std::string &path);

// Captures the logger's records as "LEVEL: text" lines while it lives. Standard error is
// switched off and the threshold set to the given level; both are restored at the end.
class LogCapture {
public:
    explicit LogCapture(int threshold = 0 /* TRACE */);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Every record so far, one per entry, without the newline.
    std::vector<std::string> records() const;
    // Every record so far as one text, each followed by a newline.
    std::string text() const;
    // True when one of the records equals the line.
    bool contains(const std::string &record) const;
    void clear();

private:
    TempDir m_dir;
    std::string m_sPath;
    int m_iOldThreshold;
    bool m_bOldStderr;
};

// The records that start with one of the prefixes, in their order: the records of one
// protocol picked out of everything a capture at a low threshold holds.
std::vector<std::string> recordsStartingWith(const std::vector<std::string> &records,
                                             std::initializer_list<std::string> prefixes);

// Runs a shell command, returns its exit status (or -1).
int runShell(const std::string &command);

// A test server as a child process that writes its port to a file once it listens. It is
// killed and reaped at the end of the scope, so an assertion that ends a test early never
// leaves it running.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Runs the command (looked up on PATH) and waits until portFile holds the port; fails
    // when the server exits first or does not listen within 20 seconds.
    ::testing::AssertionResult start(std::vector<std::string> command, const std::string &portFile);
    // Kills and reaps the server; nothing when none runs.
    void stop();
    unsigned port() const { return m_iPort; }

private:
    pid_t m_iPid = -1;
    unsigned m_iPort = 0;
};
