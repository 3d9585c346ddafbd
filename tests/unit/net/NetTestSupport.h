#pragma once

// Helpers of the network tests: the test HTTP server as a child process, the test host
// names, and a fresh class-wide fetcher set-up per test. Every test binary of this folder
// runs inside a private, loopback-only network and mount namespace (tests/sandbox/netns-run).

#include "config/Config.h"
#include "net/NetParameters.h"
#include "net/URLFetcher.h"
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <neon/ne_socket.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace nettest {

inline const std::string SERVER_SCRIPT = UPDATER_SOURCE_DIR "/tests/e2e/servers/testserver.py";

// Test host names: "local.test" is on the loopback network (the proxy is bypassed),
// "remote.test" on no interface of the namespace (the proxy is used; a direct connection
// has no route and fails at once), "lan.test" on a 192.168.1.0/24 network that a test may
// put on a dummy interface of the namespace.
inline void bindTestHosts()
{
    static bool done = false;
    if (done)
        return;
    ASSERT_STREQ(getenv("UPDATER_IN_NETNS"), "1") << "network tests must run through tests/sandbox/netns-run";
    static TempDir dir;
    const std::string hosts = dir.file("hosts");
    writeFile(hosts, "127.0.0.1 localhost local.test\n"
                     "::1 localhost ip6-localhost\n"
                     "192.0.2.10 remote.test\n"
                     "192.168.1.20 lan.test\n");
    // The namespace's mounts are private: this changes /etc/hosts for this process only.
    ASSERT_EQ(mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    ne_sock_init();
    done = true;
}

// The test server (tests/e2e/servers/testserver.py) as a child, stopped at the end of the scope.
class TestServer {
public:
    // Starts the server on a free port with the given extra arguments; config and log go to
    // files of the server's own directory.
    ::testing::AssertionResult start(const std::string &root, std::vector<std::string> extra = {})
    {
        m_sRoot = root;
        std::vector<std::string> args = {"python3",     SERVER_SCRIPT,      "--root",     root,
                                         "--port-file", m_dir.file("port"), "--log",      logPath(),
                                         "--config",    configPath(),       "--sent-log", sentLogPath()};
        args.insert(args.end(), extra.begin(), extra.end());
        return m_process.start(std::move(args), m_dir.file("port"));
    }

    void stop() { m_process.stop(); }

    // Replaces the server's behaviour (JSON, read again by the server on its next request).
    void configure(const std::string &json)
    {
        const std::string tmp = configPath() + ".new";
        writeFile(tmp, json);
        rename(tmp.c_str(), configPath().c_str());
    }

    unsigned port() const { return m_process.port(); }
    std::string configPath() const { return m_dir.file("config.json"); }
    std::string logPath() const { return m_dir.file("requests.log"); }
    // One JSON object per file body served: {"path", "start", "sent"}.
    std::string sentLogPath() const { return m_dir.file("sent.log"); }
    // One JSON object per request, in arrival order.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(logPath()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    TempDir m_dir;
    std::string m_sRoot;
    // Declared after the directory: the server is stopped before its files are removed.
    ServerProcess m_process;
};

// The class-wide fetcher set-up of a test: device files in dir, short timeouts.
inline void initFetcherClass(const TempDir &dir, const NetworkSettings &settings = NetworkSettings(),
                             const std::string &cpuinfo = "Serial\t\t: 0000abcd\nRevision\t: 0210\n"
                                                          "Hardware\t: Moriel\n")
{
    NetParameters::reset();
    NetParameters::s_sCpuInfoPath = dir.file("cpuinfo");
    writeFile(NetParameters::s_sCpuInfoPath, cpuinfo);
    NetParameters::s_vSecretDataPaths = {dir.file("eeprom0"), dir.file("eeprom1")};
    if (access(dir.file("eeprom0").c_str(), R_OK) != 0)
        writeFile(dir.file("eeprom0"), "secret data of test!\n");
    NetParameters::s_sCredentialsPath = dir.file("qelpasswd.xml");
    NetParameters::s_iReadTimeout = 2;
    NetParameters::s_iConnectTimeout = 2;
    // A product retries for a minute; the tests of waiting retries say how long, the rest
    // retry at once.
    NetworkSettings quick = settings;
    if (quick.retryTime == DEFAULT_RETRY_TIME)
        quick.retryTime = 0;
    URLFetcher::init(quick);
}

// An open, empty file for a fetcher to write into; closed at the end of the scope.
class OutputFile {
public:
    explicit OutputFile(const std::string &path) : m_sPath(path)
    {
        m_iFd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    ~OutputFile()
    {
        if (m_iFd >= 0)
            close(m_iFd);
    }
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    int fd() const { return m_iFd; }
    std::string content() const { return readFile(m_sPath); }

private:
    std::string m_sPath;
    int m_iFd;
};

inline std::size_t countContaining(const std::vector<std::string> &lines, const std::string &part)
{
    std::size_t n = 0;
    for (const std::string &line : lines)
        n += line.find(part) != std::string::npos;
    return n;
}

}  // namespace nettest
