#include "TestSupport.h"

#include "support/FileHandles.h"
#include "support/Logger.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

TempDir::TempDir()
{
    char pattern[] = "/tmp/updater-test.XXXXXX";
    const char *made = mkdtemp(pattern);
    if (made == nullptr)
        abort();
    m_sPath = made;
}

TempDir::~TempDir()
{
    std::string command = "rm -rf '" + m_sPath + "'";
    if (system(command.c_str()) != 0) {
        // Nothing more to do in a destructor; the directory stays for inspection.
    }
}

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    // Set explicitly, because the mode at creation depends on the umask and an existing file keeps
    // its old one.
    chmod(path.c_str(), 0644);
}

// A file that cannot be opened reads as an empty string, so a missing and an empty file look the
// same to callers.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

::testing::AssertionResult fileContainsExactly(const std::string &path, const std::string &expected)
{
    std::string actual = readFile(path);
    if (actual == expected)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " holds \"" << actual << "\", expected \"" << expected << "\"";
}

std::vector<std::string> listDirectory(const std::string &path)
{
    std::vector<std::string> names;
    const DirPtr dir(opendir(path.c_str()));
    // A directory that cannot be opened gives an empty list, like an empty one.
    if (!dir)
        return names;
    while (const dirent *entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    // readdir() promises no order; sorting lets tests compare against a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

LogCapture::LogCapture(int threshold)
{
    m_sPath = m_dir.file("log");
    Logger &logger = theLogger();
    // Saved before the changes below, for the destructor to put back.
    m_iOldThreshold = logger.threshold();
    m_bOldStderr = logger.toStderr();
    logger.setThreshold(static_cast<LogLevel>(threshold));
    logger.setStderr(false);
    if (!logger.addLogFile(m_sPath, TRACE, false))
        abort();
}

LogCapture::~LogCapture()
{
    Logger &logger = theLogger();
    // The logger lets go of the file before m_dir is destroyed, which happens after this body.
    logger.removeLogFile(m_sPath);
    logger.setThreshold(static_cast<LogLevel>(m_iOldThreshold));
    logger.setStderr(m_bOldStderr);
}

std::vector<std::string> LogCapture::records() const
{
    std::vector<std::string> lines;
    // Splits at newlines, so a record holding one comes back as several entries.
    std::istringstream in(readFile(m_sPath));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string LogCapture::text() const
{
    return readFile(m_sPath);
}

bool LogCapture::contains(const std::string &record) const
{
    for (const std::string &line : records()) {
        // The whole line must match; part of a record is not enough.
        if (line == record)
            return true;
    }
    return false;
}

void LogCapture::clear()
{
    // Reopen truncating: the logger keeps the same path as its key.
    Logger &logger = theLogger();
    logger.removeLogFile(m_sPath);
    if (!logger.addLogFile(m_sPath, TRACE, false))
        abort();
}

int runShell(const std::string &command)
{
    int status = system(command.c_str());
    // A shell that could not be started or was ended by a signal gives -1, while "exit 3" gives 3.
    if (status < 0 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::vector<std::string> recordsStartingWith(const std::vector<std::string> &records,
                                             std::initializer_list<std::string> prefixes)
{
    std::vector<std::string> picked;
    for (const std::string &record : records) {
        if (std::any_of(prefixes.begin(), prefixes.end(),
                        [&record](const std::string &prefix) { return record.rfind(prefix, 0) == 0; }))
            picked.push_back(record);
    }
    return picked;
}

::testing::AssertionResult ServerProcess::start(std::vector<std::string> command, const std::string &portFile)
{
    stop();
    m_iPid = fork();
    if (m_iPid < 0)
        return ::testing::AssertionFailure() << "cannot fork the test server";
    if (m_iPid == 0) {
        std::vector<char *> argv;
        for (std::string &arg : command)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    std::string name;
    for (const std::string &arg : command)
        name += (name.empty() ? "" : " ") + arg;
    for (int i = 0; i < 800; ++i) {  // up to 20 seconds on a loaded machine
        const std::string text = readFile(portFile);
        if (!text.empty()) {
            m_iPort = static_cast<unsigned>(std::stoul(text));
            return ::testing::AssertionSuccess();
        }
        int status = 0;
        if (waitpid(m_iPid, &status, WNOHANG) == m_iPid) {
            m_iPid = -1;
            return ::testing::AssertionFailure() << "test server exited: " << name;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return ::testing::AssertionFailure() << "test server did not start: " << name;
}

void ServerProcess::stop()
{
    if (m_iPid > 0) {
        kill(m_iPid, SIGKILL);
        waitpid(m_iPid, nullptr, 0);
        m_iPid = -1;
    }
}
