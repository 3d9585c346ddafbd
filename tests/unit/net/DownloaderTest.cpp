#include "net/Downloader.h"

#include "NetTestSupport.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

using namespace nettest;

namespace {

// Names in a directory, sorted.
std::vector<std::string> listDir(const std::string &path)
{
    // A directory that cannot be opened gives an empty list, the same as an empty one. Sorting is
    // needed because readdir() promises no order.
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // Just the two standard entries are left out; other names with a leading dot stay, so
            // a hidden leftover would be noticed.
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps device data, served files and downloads in separate directories, so that each can be
// inspected without the others getting in the way.
class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bindTestHosts();
        // The directories must exist before the files are written into them. A fatal failure in
        // SetUp() keeps the test body from running, so the tests can rely on the files and the
        // server.
        ASSERT_EQ(runShell("mkdir -p " + m_files.file("repo/repodata")), 0);
        writeFile(m_files.file("repo/repodata/repomd.xml"), "<repomd/>\n");
        writeFile(m_files.file("hello.txt"), "hello world\n");
        ASSERT_TRUE(m_server.start(m_files.path()));
        initFetcherClass(m_device);
    }
    // The parameters are static and would otherwise carry one test's temporary paths into the
    // next.
    void TearDown() override { NetParameters::reset(); }

    // Needs a started server, because the port is taken from it.
    std::string base(const TestServer &server, const std::string &host = "local.test") const
    {
        return "http://" + host + ":" + std::to_string(server.port());
    }
    std::string dest(const std::string &name = "out") const { return m_out.file(name); }

    TempDir m_device;
    TempDir m_files;
    // Receives nothing but download results, so listDir() on it reveals a temporary file that was
    // not removed.
    TempDir m_out;
    TestServer m_server;
};

TEST_F(DownloaderTest, ResolvesPathsBelowTheBase)
{
    // Both spellings must give the base "/repo/". By the usual rules for relative references,
    // "repodata/repomd.xml" on "/repo" would replace the last segment and become
    // "/repodata/repomd.xml".
    for (const std::string suffix : {"/repo", "/repo/"}) {
        Downloader downloader;
        LogCapture log(DEBUG);
        ASSERT_TRUE(downloader.open(base(m_server) + suffix));
        EXPECT_EQ(downloader.basePath(), "/repo/");
        // The third argument asks for an uncached copy; the server sees it as the Cache-Control
        // header counted at the end.
        ASSERT_TRUE(downloader.get("repodata/repomd.xml", dest(), true));
        EXPECT_TRUE(fileContainsExactly(dest(), "<repomd/>\n"));
        EXPECT_EQ(listDir(m_out.path()), std::vector<std::string>{"out"});
        EXPECT_TRUE(log.contains("DEBUG: resolved URI path 'repodata/repomd.xml' on '/repo/' to "
                                 "'/repo/repodata/repomd.xml'"));
        EXPECT_TRUE(log.contains("DEBUG: successfully downloaded path 'repodata/repomd.xml' to '" + dest() + "'"));
    }
    const auto requests = m_server.requests();
    // One request per pass: there is no extra probe, and the second downloader fetches the file
    // anew.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(countContaining(requests, "\"target\": \"/repo/repodata/repomd.xml\""), 2u);
    EXPECT_EQ(countContaining(requests, "\"Cache-Control\": \"no-cache\""), 2u);
}

TEST_F(DownloaderTest, OpenChecksItsUri)
{
    struct Case {
        std::string uri;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"http://[::1", {"ERROR: failed parsing repository URI 'http://[::1'"}},
        {"relative/path", {"ERROR: repository URI 'relative/path' missing host, path or scheme"}},
        {"file://otherhost/updates",
         {"ERROR: only local file: URIs supported", "ERROR: cannot create fetcher for 'file://otherhost/updates'"}},
    };
    for (const Case &c : cases) {
        Downloader downloader;
        LogCapture log(ERROR);
        EXPECT_FALSE(downloader.open(c.uri)) << c.uri;
        EXPECT_EQ(log.records(), c.errors) << c.uri;
        EXPECT_FALSE(downloader.isOpen());
        // A downloader that is not open touches no file.
        writeFile(dest(), "old");
        EXPECT_FALSE(downloader.get("hello.txt", dest(), false));
        EXPECT_FALSE(downloader.get("hello.txt", dest("new"), false));
        EXPECT_EQ(listDir(m_out.path()), std::vector<std::string>{"out"});
        EXPECT_TRUE(fileContainsExactly(dest(), "old"));
    }
    Downloader downloader;
    ASSERT_TRUE(downloader.open(base(m_server)));
    LogCapture log(TRACE);
    EXPECT_FALSE(downloader.open(base(m_server) + "/repo"));
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(downloader.basePath(), "/");
    downloader.close();
    EXPECT_FALSE(downloader.isOpen());
    EXPECT_TRUE(downloader.open(base(m_server) + "/repo"));
}

TEST_F(DownloaderTest, FailuresLeaveTheDestinationAndNoTemporaryFile)
{
    m_server.configure(R"({"faults": {"/reset": {"mode": "reset", "size": 1048576},
                                      "/truncated": {"mode": "truncate"},
                                      "/endless": {"mode": "endless"}}})");
    Downloader downloader;
    ASSERT_TRUE(downloader.open(base(m_server)));
    struct Case {
        const char *path;
        std::optional<std::uint64_t> limit;
    };
    // "hello world\n" has 12 bytes, so a limit of 11 is one too few. The endless body needs its
    // limit of 4 MiB, since nothing else in the case would end the transfer.
    const Case cases[] = {
        {"missing", std::nullopt},    {"reset", std::nullopt}, {"truncated", std::nullopt},
        {"endless", 4 * 1024 * 1024}, {"hello.txt", 11},
    };
    for (const Case &c : cases) {
        // Written again for each case, so that every comparison starts from known content.
        writeFile(dest(), "previous content");
        LogCapture log(ERROR);
        EXPECT_FALSE(downloader.get(c.path, dest(), false, c.limit)) << c.path;
        EXPECT_TRUE(fileContainsExactly(dest(), "previous content")) << c.path;
        EXPECT_EQ(listDir(m_out.path()), std::vector<std::string>{"out"}) << c.path;
        // The reason in parentheses differs from case to case, so the search stops before it; the
        // count shows that each failure is reported once.
        EXPECT_EQ(countContaining(log.records(), "ERROR: failed fetching '" + std::string(c.path) + "' ("), 1u)
            << log.text();
    }
    // Within the limit, the new content replaces the old.
    ASSERT_TRUE(downloader.get("hello.txt", dest(), false, 12));
    EXPECT_TRUE(fileContainsExactly(dest(), "hello world\n"));

    // The temporary file cannot be created.
    LogCapture log(ERROR);
    // The temporary file lies in the directory of the destination, so a missing parent directory
    // already stops its creation.
    EXPECT_FALSE(downloader.get("hello.txt", m_out.file("no/such/dir"), false));
    EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR: failed creating file '" + m_out.file("no/such/dir") +
                                                      ".tmp' (No such file or directory)"});
}

TEST_F(DownloaderTest, LocalRepositoryIsCopied)
{
    Downloader downloader;
    // The path is absolute, so the URI has three slashes and an empty host, which counts as local.
    ASSERT_TRUE(downloader.open("file://" + m_files.file("repo")));
    EXPECT_EQ(downloader.fetcherCount(), 1u);
    ASSERT_TRUE(downloader.get("repodata/repomd.xml", dest(), true));
    EXPECT_TRUE(fileContainsExactly(dest(), "<repomd/>\n"));
    writeFile(dest("keep"), "keep");
    LogCapture log(ERROR);
    // A local source is copied, so a missing file is reported as a failed copy and not as a failed
    // fetch.
    EXPECT_FALSE(downloader.get("repodata/absent.xml", dest("keep"), false));
    EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR: failed copying file (No such file or directory)"});
    // Neither the successful copy nor the failed one leaves a temporary file.
    EXPECT_EQ(listDir(m_out.path()), (std::vector<std::string>{"keep", "out"}));
}

TEST_F(DownloaderTest, FileNamesAreEscapedInRequestPaths)
{
    // Names as createrepo writes them into a location: the file name itself, unescaped.
    const std::vector<std::string> names = {"a b.rpm", "c#1.rpm", "what?.rpm", "100%25.rpm", "x+y~z.rpm"};
    for (const std::string &name : names)
        writeFile(m_files.file("repo/" + name), "content of " + name);
    for (const std::string &uri : {base(m_server) + "/repo", "file://" + m_files.file("repo")}) {
        Downloader downloader;
        ASSERT_TRUE(downloader.open(uri));
        for (const std::string &name : names) {
            LogCapture log(ERROR);
            EXPECT_TRUE(downloader.get(name, dest(), false)) << uri << " " << name << "\n" << log.text();
            EXPECT_TRUE(fileContainsExactly(dest(), "content of " + name)) << uri << " " << name;
        }
    }
    EXPECT_EQ(countContaining(m_server.requests(), "\"target\": \"/repo/a%20b.rpm\""), 1u);
    EXPECT_EQ(countContaining(m_server.requests(), "\"target\": \"/repo/100%2525.rpm\""), 1u);
}

TEST_F(DownloaderTest, LocalRepositoryReadsNothingOutsideItself)
{
    // A hostile USB stick: links and ".." that point at a root-only file of the device.
    writeFile(m_files.file("secret"), "root only\n");
    // A relative link is resolved from its own directory, so "../../secret" leads from
    // repo/repodata to the file beside repo. All three targets exist, which means that a refusal
    // cannot be mistaken for a missing file.
    ASSERT_EQ(runShell("ln -s " + m_files.file("secret") + " " + m_files.file("repo/repodata/repomd.xml.asc") +
                       " && ln -s ../../secret " + m_files.file("repo/repodata/primary.xml.gz") +
                       " && ln -s repomd.xml " + m_files.file("repo/repodata/inside.xml")),
              0);
    Downloader downloader;
    ASSERT_TRUE(downloader.open("file://" + m_files.file("repo")));
    // Two paths leave the repository through links, two through ".." in the path itself. Both
    // kinds end in the same refusal, so what counts is where a path leads and not how it is
    // written.
    for (const std::string path :
         {"repodata/repomd.xml.asc", "repodata/primary.xml.gz", "../secret", "repodata/../../secret"}) {
        SCOPED_TRACE(path);
        LogCapture log(ERROR);
        EXPECT_FALSE(downloader.get(path, dest(), false));
        EXPECT_EQ(log.records(),
                  std::vector<std::string>{"ERROR: refusing '" + path + "': it lies outside the repository"});
        // The refusal leaves no destination and no temporary file.
        EXPECT_EQ(listDir(m_out.path()), std::vector<std::string>{});
    }
    // A link that stays inside the repository is an ordinary file of it.
    ASSERT_TRUE(downloader.get("repodata/inside.xml", dest(), false));
    EXPECT_TRUE(fileContainsExactly(dest(), "<repomd/>\n"));
}

TEST_F(DownloaderTest, RedirectsAcrossServersUpToFive)
{
    TestServer other;
    ASSERT_TRUE(other.start(m_files.path()));
    // /hop/N/x bounces between the two servers N times, then serves /x.
    m_server.configure(R"({"hop_base": ")" + base(other) + "\"}");
    // Each server has to know the other's port, so both must be running before either is
    // configured.
    other.configure(R"({"hop_base": ")" + base(m_server) + "\"}");
    Downloader downloader;
    ASSERT_TRUE(downloader.open(base(m_server)));
    {
        LogCapture log(DEBUG);
        // The path runs from the base server through /hop/4 on the other, /hop/3 on the base,
        // /hop/2 on the other and /hop/1 on the base to /hop/0 on the other. That is five
        // redirects, the last of them to the other server's port.
        ASSERT_TRUE(downloader.get("hop/5/hello.txt", dest(), false));
        EXPECT_TRUE(fileContainsExactly(dest(), "hello world\n"));
        EXPECT_EQ(countContaining(log.records(), "DEBUG: 'hop/5/hello.txt' redirected to 'http://local.test:"), 5u);
        EXPECT_TRUE(log.contains("DEBUG: 'hop/5/hello.txt' redirected to 'http://local.test:" +
                                 std::to_string(other.port()) + "/hop/0/hello.txt"));
    }
    // Six requests went out, but a fetcher is made per server and not per redirect. The two
    // servers share a host name and differ by port.
    EXPECT_EQ(downloader.fetcherCount(), 2u);
    {
        writeFile(dest(), "previous");
        LogCapture log(ERROR);
        // One hop more needs a sixth redirect, which is refused. This error stands alone, without
        // the usual message about a failed fetch.
        EXPECT_FALSE(downloader.get("hop/6/hello.txt", dest(), false));
        EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR: maximum number of redirects (5) exceeded"});
        EXPECT_TRUE(fileContainsExactly(dest(), "previous"));
        EXPECT_EQ(listDir(m_out.path()), std::vector<std::string>{"out"});
    }
    // Every get starts at the base server; the fetcher of the other one is reused.
    writeFile(m_server.logPath(), "");
    // Both request logs are emptied so that the counts below cover just the next get().
    writeFile(other.logPath(), "");
    ASSERT_TRUE(downloader.get("hop/1/hello.txt", dest(), false));
    EXPECT_EQ(downloader.fetcherCount(), 2u);
    // One request at each server shows that the download began at the base again, although the
    // earlier chain of five had ended at the other server.
    EXPECT_EQ(m_server.requests().size(), 1u);
    EXPECT_EQ(other.requests().size(), 1u);
}

TEST_F(DownloaderTest, RedirectKeepsTheQueryAndDropsTheFragment)
{
    // The first location is a bare path, resolved against the server that sent it. The second
    // reaches the same server by address instead of by name.
    m_server.configure(R"({"redirects": {
        "/query": {"location": "/hello.txt?y=1#part"},
        "/elsewhere": {"location": "http://127.0.0.1:)" +
                       std::to_string(m_server.port()) + R"(/hello.txt?a=b"}}})");
    Downloader downloader;
    ASSERT_TRUE(downloader.open(base(m_server)));
    ASSERT_TRUE(downloader.get("query", dest(), false));
    EXPECT_EQ(downloader.fetcherCount(), 1u);  // same server
    ASSERT_TRUE(downloader.get("elsewhere", dest(), false));
    EXPECT_EQ(downloader.fetcherCount(), 2u);  // another host name is another server
    const auto requests = m_server.requests();
    // The closing quote in the search text makes the target end right after the query, so a
    // fragment sent along would not match.
    EXPECT_EQ(countContaining(requests, "\"target\": \"/hello.txt?y=1\""), 1u);
    EXPECT_EQ(countContaining(requests, "\"target\": \"/hello.txt?a=b\""), 1u);
    EXPECT_EQ(countContaining(requests, "#part"), 0u);
}

TEST_F(DownloaderTest, RedirectsOnlyToWebServers)
{
    writeFile(m_files.file("secret"), "local secret\n");
    // A base URI may be a file: URI, but a redirect may not lead to one: otherwise a server could
    // choose which local file is copied. Schemes such as ftp are turned down by the same rule.
    m_server.configure(R"({"redirects": {
        "/to-file": {"location": "file://)" +
                       m_files.file("secret") + R"("},
        "/to-ftp": {"location": "ftp://local.test/x"}}})");
    Downloader downloader;
    ASSERT_TRUE(downloader.open(base(m_server)));
    for (const char *path : {"to-file", "to-ftp"}) {
        LogCapture log(ERROR);
        EXPECT_FALSE(downloader.get(path, dest(), false)) << path;
        EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR: got redirect with unparseable location"});
        EXPECT_EQ(listDir(m_out.path()), std::vector<std::string>{}) << path;
    }
    // The location is rejected before a fetcher is made for it.
    EXPECT_EQ(downloader.fetcherCount(), 1u);
}

class ConnectionCounter : public TransferNotifier {
public:
    void notify(TransferStatus status, std::int64_t, std::int64_t) override
    {
        connects += status == TransferStatus::CONNECTED;
    }
    int connects = 0;
};

TEST_F(DownloaderTest, NotifierReachesRedirectFetchers)
{
    TestServer other;
    ASSERT_TRUE(other.start(m_files.path()));
    m_server.configure(R"({"hop_base": ")" + base(other) + "\"}");
    // Declared before the downloader and therefore destroyed after it, so the pointer handed over
    // stays valid for as long as the downloader exists.
    ConnectionCounter notifier;
    Downloader downloader;
    // Set before open(), because that call already makes the fetcher for the base server.
    downloader.setNotifier(&notifier);
    ASSERT_TRUE(downloader.open(base(m_server)));
    ASSERT_TRUE(downloader.get("hello.txt", dest(), false));
    EXPECT_EQ(notifier.connects, 1);
    // The base connection is kept alive; the fetcher made for the redirect target reports its own.
    ASSERT_TRUE(downloader.get("hop/1/hello.txt", dest(), false));
    EXPECT_EQ(downloader.fetcherCount(), 2u);
    EXPECT_EQ(notifier.connects, 2);
}

// ---- https ----------------------------------------------------------------------------------

class HttpsTest : public DownloaderTest {
protected:
    void SetUp() override
    {
        // Comes first because the https server shares the file tree that the base class fills.
        DownloaderTest::SetUp();
        // Writes the certificate and key files that the server is started with, so it has to
        // succeed before the next step.
        ASSERT_EQ(runShell("python3 " + SERVER_SCRIPT + " --make-ca " + m_ca.path() + " --names local.test,127.0.0.1"),
                  0);
        ASSERT_TRUE(m_https.start(m_files.path(), {"--tls", m_ca.file("server.pem"), m_ca.file("server.key")}));
    }
    void TearDown() override
    {
        // The environment belongs to the whole process; a value left behind would point later
        // tests at a directory that no longer exists.
        unsetenv("SSL_CERT_FILE");
        DownloaderTest::TearDown();
    }
    // The host must be one of the names the certificate was made for, or verification would fail
    // even with a trusted CA.
    std::string httpsBase() const { return "https://local.test:" + std::to_string(m_https.port()); }

    TempDir m_ca;
    TestServer m_https;
};

TEST_F(HttpsTest, RedirectFromHttpToHttpsKeepsQueryAndReusesTheFetcher)
{
    // The device trusts the test CA (OpenSSL's default store, as named by the environment).
    setenv("SSL_CERT_FILE", m_ca.file("ca.pem").c_str(), 1);
    m_server.configure(R"({"redirects": {"/hello.txt": {"location": ")" + httpsBase() + R"(/hello.txt?y=1"}}})");
    Downloader downloader;
    ASSERT_TRUE(downloader.open(base(m_server)));
    // The first pass creates the https fetcher and the second finds it again, so the count stays
    // at two: one for http and one for https on the same host.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(downloader.get("hello.txt", dest(), false));
        EXPECT_TRUE(fileContainsExactly(dest(), "hello world\n"));
        EXPECT_EQ(downloader.fetcherCount(), 2u);
    }
    EXPECT_EQ(countContaining(m_https.requests(), "\"target\": \"/hello.txt?y=1\""), 2u);
}

TEST_F(HttpsTest, UntrustedCertificateFails)
{
    // The system's store does not know the test CA.
    TempDir empty;
    writeFile(empty.file("none.pem"), "");
    // An empty store file replaces the default one, so the outcome does not depend on the
    // certificates of the machine running the test. It is set before open() so that it is in place
    // when the store is loaded.
    setenv("SSL_CERT_FILE", empty.file("none.pem").c_str(), 1);
    Downloader downloader;
    // Opening succeeds although the server is not trusted; the certificate matters once get()
    // connects.
    ASSERT_TRUE(downloader.open(httpsBase()));
    LogCapture log(ERROR);
    EXPECT_FALSE(downloader.get("hello.txt", dest(), false));
    EXPECT_EQ(
        countContaining(log.records(), "ERROR: failed fetching 'hello.txt' (Server certificate verification failed"),
        1u)
        << log.text();
    // Verification fails during the handshake, before a request is sent, so the server has nothing
    // to record.
    EXPECT_TRUE(m_https.requests().empty());
    EXPECT_EQ(listDir(m_out.path()), std::vector<std::string>{});
}

}  // namespace
