/*
 * Checks URLFetcher end to end against real child servers: construction, answers and failures,
 * local files, proxy choice, authentication, logging and connection reuse. The usual path is to
 * set up the fetcher class, configure the server, build a fetcher for a base URL and call get with
 * an open file. The outcome is then compared with the file's content, the captured log records and
 * the server's request log. The class-wide settings are shared state, so they are set before a
 * fetcher is built and reset after each test. Exact lists of log records also pin the number of
 * retries, since each retry leaves a warning.
 */
#include "net/URLFetcher.h"

#include "NetTestSupport.h"
#include "net/NeonHandles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <neon/ne_redirect.h>

#include <memory>

using namespace nettest;

namespace {

// The parsed URI ends with this function, so the fetcher cannot lean on it later. The check is an
// EXPECT because an ASSERT returns without a value and does not compile in a function that returns
// one.
std::unique_ptr<URLFetcher> fetcherFor(const std::string &text)
{
    NeonUri uri;
    EXPECT_TRUE(uri.parse(text.c_str())) << text;
    return std::make_unique<URLFetcher>(uri.get());
}

// Offers a running server and three separate directories for device files, served files and
// output. It leaves the fetcher class uninitialized on purpose: tests pass their own settings, and
// the first one needs the uninitialized state.
class FetcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bindTestHosts();
        writeFile(m_files.file("hello.txt"), "hello world\n");
        writeFile(m_files.file("empty"), "");
        ASSERT_TRUE(m_server.start(m_files.path()));
    }
    // The paths and timeouts are static, so without the reset one test's values would carry over
    // into the next.
    void TearDown() override { NetParameters::reset(); }

    // Has no slash at the end, unlike a repository URL; the callers append an absolute path, as in
    // base() + "/hello.txt".
    std::string base(const std::string &host = "127.0.0.1") const
    {
        return "http://" + host + ":" + std::to_string(m_server.port());
    }
    // The record after a failed fetch that names the request as sent.
    std::string tried(const std::string &path, const std::string &host = "127.0.0.1") const
    {
        return "INFO: the URL tried was '" + base(host) + path + "'";
    }
    // The target path is set by initFetcherClass, so that call has to come first.
    void writeCredentials(const std::string &entries)
    {
        writeFile(NetParameters::s_sCredentialsPath,
                  "<?xml version='1.0'?>\n<credits xmlns:xlink='http://www.w3.org/1999/xlink'>" + entries +
                      "</credits>\n");
    }
    // The values go into the XML as they are, without escaping, so they must not contain quotes,
    // ampersands or angle brackets.
    static std::string entry(const std::string &href, const std::string &user, const std::string &password)
    {
        return "<creditentials xlink:href='" + href + "' username='" + user + "' password='" + password + "'/>";
    }

    TempDir m_device;
    TempDir m_files;
    TempDir m_out;
    // Declared last, so the server is destroyed before the directories it reads from.
    TestServer m_server;
};

// ---- construction -------------------------------------------------------------------------

TEST_F(FetcherTest, ConstructionFailuresAreReported)
{
    {
        // This block has to stay ahead of initFetcherClass below. It shows that a fetcher built
        // too early is still an object that can be called: get returns false and no request
        // reaches the server.
        LogCapture log;
        auto fetcher = fetcherFor(base());
        EXPECT_FALSE(fetcher->isValid());
        EXPECT_TRUE(log.contains("ERROR: URLFetcher class not initialized before calling constructor"));
        OutputFile out(m_out.file("o"));
        EXPECT_FALSE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"));
        EXPECT_TRUE(m_server.requests().empty());
    }
    initFetcherClass(m_device);
    struct Case {
        const char *uri;
        const char *error;  // null: valid
    };
    // A file URI may leave out the host, leave out the slashes or name localhost, but another host
    // is refused. An unsupported scheme is refused even where a host and port are given that could
    // be connected to.
    const Case cases[] = {
        {"/only/a/path", "ERROR: URI missing host or scheme, cannot build fetcher"},
        {"file://otherhost/srv/repo", "ERROR: only local file: URIs supported"},
        {"gopher://local.test/x", "ERROR: scheme 'gopher' not supported"},
        // A mistyped or foreign scheme with a port of its own once ran as plain HTTP.
        {"htps://local.test:8080/x", "ERROR: scheme 'htps' not supported"},
        {"ftp://local.test:8080/x", "ERROR: scheme 'ftp' not supported"},
        {"file:///srv/repo", nullptr},
        {"file://localhost/srv/repo", nullptr},
        {"file:/srv/repo", nullptr},
        {"https://local.test/repo", nullptr},
    };
    for (const Case &c : cases) {
        LogCapture log(ERROR);
        auto fetcher = fetcherFor(c.uri);
        EXPECT_EQ(fetcher->isValid(), c.error == nullptr) << c.uri;
        if (c.error)
            EXPECT_EQ(log.records(), std::vector<std::string>{c.error}) << c.uri;
        else
            EXPECT_TRUE(log.records().empty()) << c.uri << "\n" << log.text();
    }
    // Schemes are compared without regard to case, and the session speaks the scheme's
    // protocol: an upper-case https URL gets TLS (which the plain test server cannot answer).
    struct Scheme {
        std::string uri;
        const char *scheme;
        unsigned port;
    };
    const std::vector<Scheme> schemes = {
        {"HTTPS://local.test/repo", "https", 443},
        {"HtTp://local.test/repo", "http", 80},
        {"FILE:///srv/repo", "file", 0},
        {"HTTPS://127.0.0.1:" + std::to_string(m_server.port()), "https", m_server.port()},
    };
    for (const Scheme &c : schemes) {
        auto fetcher = fetcherFor(c.uri);
        ASSERT_TRUE(fetcher->isValid()) << c.uri;
        EXPECT_EQ(fetcher->scheme(), c.scheme) << c.uri;
        EXPECT_EQ(fetcher->port(), c.port) << c.uri;
        ne_uri lower{};
        ASSERT_EQ(ne_uri_parse(("https://" + fetcher->host() + ":" + std::to_string(c.port) + "/").c_str(), &lower), 0);
        EXPECT_EQ(fetcher->matches(lower), std::string(c.scheme) == "https") << c.uri;
        // ne_uri_parse allocates the parts of the URI, so each round has to free them.
        ne_uri_free(&lower);
    }
    auto tls = fetcherFor("HTTPS://127.0.0.1:" + std::to_string(m_server.port()));
    OutputFile out(m_out.file("o"));
    // Captures errors only. The count of one SSL record below is therefore taken from final
    // errors, and warnings would not add to it.
    LogCapture log(ERROR);
    EXPECT_FALSE(tls->get("/hello.txt", out.fd(), false, "hello.txt"));
    EXPECT_EQ(out.content(), "");
    EXPECT_EQ(countContaining(log.records(), "SSL"), 1u) << log.text();
    auto https = fetcherFor("https://local.test/repo");
    EXPECT_EQ(https->port(), 443u);
    EXPECT_NE(https->session(), nullptr);
    // Local files are copied without neon, so there is no session; code that uses session() has to
    // expect null for this scheme.
    EXPECT_EQ(fetcherFor("file:///srv/repo")->session(), nullptr);
}

// The serial number comes from the cpuinfo text and the product from the settings. With the serial
// 00c0ffee the agent ends in "(P-00c0ffee)"; with an empty one the whole parenthesis is left out.
TEST_F(FetcherTest, UserAgentCarriesSerialWhenKnown)
{
    struct Case {
        const char *cpuinfo;
        const char *agent;
    };
    // The closing quote is part of each pattern. Without it the short form "B/1.8.2" would also be
    // found in a request that carries the serial.
    const Case cases[] = {
        {"Serial\t\t: 00c0ffee\nRevision\t: 0210\n", "\"User-Agent\": \"B/1.8.2 (P-00c0ffee)\""},
        {"Serial\t\t: \nRevision\t: 0210\n", "\"User-Agent\": \"B/1.8.2\""},
    };
    NetworkSettings settings;
    settings.userAgentBase = "B";
    settings.userAgentProduct = "P";
    for (const Case &c : cases) {
        LogCapture log;
        // The class is set up again in each round because the cpuinfo text belongs to the
        // class-wide state, not to a single fetcher.
        initFetcherClass(m_device, settings, c.cpuinfo);
        auto fetcher = fetcherFor(base());
        OutputFile out(m_out.file("o"));
        ASSERT_TRUE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"));
        EXPECT_EQ(out.content(), "hello world\n");
        EXPECT_EQ(countContaining(m_server.requests(), c.agent), 1u) << c.agent;
        writeFile(m_server.logPath(), "");
    }
}

// ---- answers and failures -----------------------------------------------------------------

TEST_F(FetcherTest, CacheBypassSendsNoCacheHeaders)
{
    initFetcherClass(m_device);
    auto fetcher = fetcherFor(base());
    OutputFile out(m_out.file("o"));
    // The bypassing request goes first on the same fetcher, so the second one also proves that the
    // headers are not kept for later requests.
    ASSERT_TRUE(fetcher->get("/hello.txt", out.fd(), true, "hello.txt"));
    ASSERT_TRUE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"));
    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("\"Cache-Control\": \"no-cache\""), std::string::npos);
    EXPECT_NE(requests[0].find("\"Pragma\": \"no-cache\""), std::string::npos);
    EXPECT_EQ(requests[1].find("no-cache"), std::string::npos);
}

TEST_F(FetcherTest, ErrorAnswersWriteNothingAndOnlyServerErrorsAreRetried)
{
    // A 5xx answer may come from a server that is restarting: it is asked again (here at
    // once, the tests' retry time being 0). A 4xx answer will not change by asking again.
    initFetcherClass(m_device);
    // The fault has no "times", so each attempt meets the 500 answer and the retries run out.
    m_server.configure(R"({"faults": {"/broken": {"mode": "status:500"}}})");
    // The request counts follow from the retry rule: one for the 404, and one plus two retries for
    // the 500. The list of records leaves out the last one, which is the same for both and is
    // appended in the loop.
    struct Case {
        const char *path;
        std::vector<std::string> records;
        std::size_t requests;
    };
    const std::string retrying = "WARNING: failed fetching 'broken' (500 Internal Server Error); retrying";
    const Case cases[] = {
        {"/missing", {"ERROR: failed fetching 'missing' (404 Not Found)"}, 1},
        {"/broken", {retrying, retrying, "ERROR: failed fetching 'broken' (500 Internal Server Error)"}, 3},
    };
    auto fetcher = fetcherFor(base());
    for (const Case &c : cases) {
        writeFile(m_server.logPath(), "");
        LogCapture log(INFO);
        OutputFile out(m_out.file("o"));
        // The name used in messages is the path without its leading slash, so "/missing" is
        // reported as 'missing'.
        EXPECT_FALSE(fetcher->get(c.path, out.fd(), false, c.path + 1));
        EXPECT_FALSE(fetcher->redirected());
        std::vector<std::string> records = c.records;
        records.push_back(tried(c.path));
        EXPECT_EQ(log.records(), records);
        EXPECT_EQ(out.content(), "");
        EXPECT_EQ(m_server.requests().size(), c.requests);
    }
}

// A redirect makes get return false, but it is no error: nothing is logged or written. The caller
// tells it from a failure by redirected() and finds the target in the session.
TEST_F(FetcherTest, RedirectIsReportedNotFollowed)
{
    initFetcherClass(m_device);
    m_server.configure(R"({"redirects": {"/moved": {"status": 302, "location": "http://local.test:1/x?y=1"}}})");
    auto fetcher = fetcherFor(base());
    OutputFile out(m_out.file("o"));
    LogCapture log(INFO);
    EXPECT_FALSE(fetcher->get("/moved", out.fd(), false, "moved"));
    EXPECT_TRUE(fetcher->redirected());
    EXPECT_TRUE(log.records().empty()) << log.text();
    EXPECT_EQ(out.content(), "");
    // The location belongs to the neon session, so it is not freed here, and it is read before the
    // next request on that session.
    const ne_uri *target = ne_redirect_location(fetcher->session());
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target->host, "local.test");
    EXPECT_STREQ(target->path, "/x");
    EXPECT_STREQ(target->query, "y=1");
    // The next get starts afresh.
    EXPECT_TRUE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"));
    EXPECT_FALSE(fetcher->redirected());
}

// The .invalid domain is reserved and never resolves. The list has no retry warning, so a failed
// lookup ends the fetch at the first attempt and adds the hint about the network set-up.
TEST_F(FetcherTest, LookupFailureGivesTheNetworkHint)
{
    initFetcherClass(m_device);
    auto fetcher = fetcherFor("http://unknown.invalid:8080/");
    OutputFile out(m_out.file("o"));
    LogCapture log(INFO);
    EXPECT_FALSE(fetcher->get("/x", out.fd(), false, "x"));
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "ERROR: failed fetching 'x' (server or proxy hostname lookup failed)",
                                 // one record of two lines
                                 "ERROR: make sure that a network gateway and DNS servers are configured",
                                 "and that the unit is connected to the network",
                                 "INFO: the URL tried was 'http://unknown.invalid:8080/x'",
                             }));
}

// Hanging requests and broken bodies are repeated up to two times. A fault that lasts for two
// requests is therefore survived in retry 2, while one without an end fails after the third
// request.
TEST_F(FetcherTest, TransientFailuresAreRetriedWithTheFileRewound)
{
    initFetcherClass(m_device);
    NetParameters::s_iReadTimeout = 1;
    // Bigger than the fetcher's block buffer, so the broken attempts really write data.
    const std::string big(std::size_t{300} * 1024, 'b');
    writeFile(m_files.file("big"), big);
    // The reset fault announces 1048576 bytes, more than the 307200 of the real file. The third
    // attempt gets the real file, so any longer remainder of a broken attempt would show in the
    // output.
    m_server.configure(R"({"faults": {
        "/hello.txt": {"mode": "hang", "times": 2},
        "/big": {"mode": "reset", "size": 1048576, "times": 2},
        "/never": {"mode": "hang"}}})");
    // The fetcher reads its timeouts when it is built.
    auto fetcher = fetcherFor(base());
    struct Case {
        const char *path;
        bool ok;
        std::vector<std::string> records;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"/hello.txt",
         true,
         {"WARNING: failed fetching 'hello.txt' (connection timed out); retrying",
          "WARNING: failed fetching 'hello.txt' (connection timed out); retrying",
          "INFO: fetched 'hello.txt' in retry 2"},
         "hello world\n"},
        {"/never",
         false,
         {"WARNING: failed fetching 'never' (connection timed out); retrying",
          "WARNING: failed fetching 'never' (connection timed out); retrying",
          "ERROR: failed fetching 'never' (connection timed out)", tried("/never")},
         ""},
    };
    for (const Case &c : cases) {
        writeFile(m_server.logPath(), "");
        OutputFile out(m_out.file("o"));
        LogCapture log(INFO);
        EXPECT_EQ(fetcher->get(c.path, out.fd(), false, c.path + 1), c.ok) << c.path;
        EXPECT_EQ(log.records(), c.records) << c.path;
        EXPECT_EQ(out.content(), c.content) << c.path;
        // Three requests in both cases: the success needs both retries, and the failure has no
        // more than those.
        EXPECT_EQ(m_server.requests().size(), 3u) << c.path;
    }

    // A reset in the middle of a body: the partial data of the broken attempts is dropped.
    OutputFile out(m_out.file("big.out"));
    LogCapture log(INFO);
    EXPECT_TRUE(fetcher->get("/big", out.fd(), false, "big"));
    // The reset races with the data still in flight: the fetcher sees either.
    const auto broken = ::testing::MatchesRegex("WARNING: failed fetching 'big' \\(Could not read response body: "
                                                "(Connection reset by peer|connection was closed by server)\\); "
                                                "retrying");
    EXPECT_THAT(log.records(), ::testing::ElementsAre(broken, broken, "INFO: fetched 'big' in retry 2"));
    // Compared as a plain condition so that a failure does not print two strings of 300 KiB.
    EXPECT_TRUE(out.content() == big);
}

// The server keeps sending, but its interval of 3 is longer than the read timeout of 1. The
// timeout thus applies to the wait for more data and also ends a body that has already begun,
// after which the usual two retries follow.
TEST_F(FetcherTest, StalledBodyEndsWithTheReadTimeout)
{
    initFetcherClass(m_device);
    NetParameters::s_iReadTimeout = 1;
    m_server.configure(R"({"faults": {"/slow": {"mode": "trickle", "interval": 3}}})");
    auto fetcher = fetcherFor(base());
    OutputFile out(m_out.file("o"));
    LogCapture log(INFO);
    EXPECT_FALSE(fetcher->get("/slow", out.fd(), false, "slow"));
    const std::string reason = "(Could not read response body: connection timed out)";
    EXPECT_EQ(log.records(), (std::vector<std::string>{"WARNING: failed fetching 'slow' " + reason + "; retrying",
                                                       "WARNING: failed fetching 'slow' " + reason + "; retrying",
                                                       "ERROR: failed fetching 'slow' " + reason, tried("/slow")}));
    EXPECT_EQ(m_server.requests().size(), 3u);
}

TEST_F(FetcherTest, RefusedConnectionIsRetriedThenReported)
{
    initFetcherClass(m_device);
    // Stopped before the fetcher is built. base() still uses the port of the stopped server, where
    // nothing listens any more, so the connection is refused.
    m_server.stop();
    auto fetcher = fetcherFor(base());
    OutputFile out(m_out.file("o"));
    LogCapture log(INFO);
    EXPECT_FALSE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"));
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "WARNING: failed fetching 'hello.txt' (could not connect to server); retrying",
                                 "WARNING: failed fetching 'hello.txt' (could not connect to server); retrying",
                                 "ERROR: failed fetching 'hello.txt' (could not connect to server)",
                                 tried("/hello.txt"),
                             }));
}

// The first warning already says "retrying", but the file has to be rewound before the next
// request. That fails here, so the fetch ends with the original write error and the server has
// seen a single request.
TEST_F(FetcherTest, WriteErrorFailsTheTransferAndUnrewindableFileStopsRetries)
{
    initFetcherClass(m_device);
    auto fetcher = fetcherFor(base());
    // The Linux device /dev/full answers each write with "No space left on device". It is opened
    // directly because OutputFile is meant for regular files whose content is read back.
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    LogCapture log(INFO);
    EXPECT_FALSE(fetcher->get("/hello.txt", full, false, "hello.txt"));
    close(full);
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{
                  "WARNING: failed fetching 'hello.txt' (failed writing downloaded data to file (No space left on "
                  "device)); retrying",
                  "ERROR: failed rewinding, cannot retry",
                  "ERROR: failed fetching 'hello.txt' (failed writing downloaded data to file (No space left on "
                  "device))",
                  tried("/hello.txt"),
              }));
    EXPECT_EQ(m_server.requests().size(), 1u);
}

// The limit is inclusive: the 12 bytes of hello.txt pass with 12 and fail with 11. A limit of 0 is
// a real limit, not a missing one, and an empty body satisfies it. The endless body shows that the
// limit also stops a transfer that would not end by itself.
TEST_F(FetcherTest, BodyBeyondTheMaximumSizeFails)
{
    initFetcherClass(m_device);
    m_server.configure(R"({"faults": {"/endless": {"mode": "endless"}}})");
    auto fetcher = fetcherFor(base());
    struct Case {
        const char *path;
        std::uint64_t limit;
        bool ok;
    };
    const Case cases[] = {
        {"/hello.txt", 12, true},  // exactly the announced size
        {"/hello.txt", 11, false},
        {"/endless", std::uint64_t{1024} * 1024, false},
        {"/empty", 0, true},
    };
    for (const Case &c : cases) {
        writeFile(m_server.logPath(), "");
        OutputFile out(m_out.file("o"));
        LogCapture log(INFO);
        EXPECT_EQ(fetcher->get(c.path, out.fd(), false, "f", c.limit), c.ok) << c.path << " " << c.limit;
        if (!c.ok) {
            const std::string reason = "(download exceeds the maximum size of " + std::to_string(c.limit) + " bytes)";
            EXPECT_EQ(log.records(), (std::vector<std::string>{
                                         "WARNING: failed fetching 'f' " + reason + "; retrying",
                                         "WARNING: failed fetching 'f' " + reason + "; retrying",
                                         "ERROR: failed fetching 'f' " + reason,
                                         tried(c.path),
                                     }));
            EXPECT_EQ(m_server.requests().size(), 3u);
            // Bytes beyond the limit never reach the file, not even in the last failed attempt.
            EXPECT_LE(out.content().size(), c.limit);
        }
    }
}

// ---- local files --------------------------------------------------------------------------

TEST_F(FetcherTest, FileFetcherCopiesLocalFiles)
{
    initFetcherClass(m_device);
    // Long enough to need more than one copy block, which the size limit check at the end of this
    // test depends on.
    const std::string large(600000, 'z');  // several copy blocks
    writeFile(m_files.file("large"), large);
    auto fetcher = fetcherFor("file://" + m_files.path());
    ASSERT_TRUE(fetcher->isValid());
    struct Case {
        std::string path;
        bool ok;
        std::string content;
        std::vector<std::string> records;
    };
    // For file URIs get takes the full path of the file; it is not joined to the path of the
    // fetcher's own URI. A failed copy leaves one error and no retry warning.
    const std::vector<Case> cases = {
        {m_files.file("empty"), true, "", {}},
        {m_files.file("large"), true, large, {}},
        {m_files.file("absent"),
         false,
         "",
         {"ERROR: failed copying file (No such file or directory)",
          "INFO: the file tried was '" + m_files.file("absent") + "'"}},
        {m_files.path(),
         false,
         "",
         {"ERROR: failed copying file (Is a directory)", "INFO: the file tried was '" + m_files.path() + "'"}},
    };
    for (const Case &c : cases) {
        OutputFile out(m_out.file("o"));
        LogCapture log(INFO);
        EXPECT_EQ(fetcher->get(c.path, out.fd(), false, "x"), c.ok) << c.path;
        EXPECT_EQ(out.content(), c.content) << c.path;
        EXPECT_EQ(log.records(), c.records) << c.path;
    }
    OutputFile out(m_out.file("o"));
    LogCapture log(INFO);
    // The bound counts the blocks copied so far: a second block passes it.
    EXPECT_FALSE(fetcher->get(m_files.file("large"), out.fd(), false, "x", 400000));
    // A local copy that is too long fails once and for good, whereas the same limit on an HTTP
    // body leads to retries.
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"ERROR: failed copying file (file exceeds the maximum size of 400000 bytes)",
                                        "INFO: the file tried was '" + m_files.file("large") + "'"}));
    EXPECT_LE(out.content().size(), 400000u);
}

// ---- proxy --------------------------------------------------------------------------------

class ProxyTest : public FetcherTest {
protected:
    // Adds a second server in proxy mode over the same files. The base set-up must come first, as
    // it writes those files.
    void SetUp() override
    {
        FetcherTest::SetUp();
        ASSERT_TRUE(m_proxy.start(m_files.path(), {"--proxy"}));
    }
    // Can be called only once the proxy runs, since its port is chosen at the start. The result
    // takes effect when it is passed to initFetcherClass.
    NetworkSettings proxySettings(bool bypass) const
    {
        NetworkSettings settings;
        settings.proxyServer = "127.0.0.1";
        settings.proxyPort = m_proxy.port();
        settings.proxyBypassLocal = bypass;
        settings.proxyUser = "proxyuser";
        settings.proxyPassword = "proxy-secret";
        return settings;
    }
    // A member of the derived class, so it is stopped before the base class removes the served
    // files.
    TestServer m_proxy;
};

// The request logs of both sides show the way each request took. The proxy answers from its own
// copy of the file tree, so the direct server must see nothing when the proxy is used, and the
// other way round.
TEST_F(ProxyTest, LocalHostsBypassTheProxy)
{
    struct Case {
        bool bypass;
        std::string host;
        bool viaProxy;
        const char *decision;
    };
    const std::vector<Case> cases = {
        {true, "local.test", false, "DEBUG: bypassing proxy since local.test is local"},
        {true, "remote.test", true, "DEBUG: using proxy for remote.test"},
        {false, "local.test", true, "DEBUG: using proxy for local.test"},
        {true, "[::1]", false, "DEBUG: bypassing proxy since [::1] is local"},
    };
    // The main server is reached over IPv4 in these cases, so the address ::1 needs a server of
    // its own. The brackets of the literal address stay part of the host name in the log.
    TestServer server6;
    ASSERT_TRUE(server6.start(m_files.path(), {"--bind", "::1"}));
    for (const Case &c : cases) {
        writeFile(m_server.logPath(), "");
        writeFile(server6.logPath(), "");
        writeFile(m_proxy.logPath(), "");
        // The bypass setting is class-wide, so the class is set up again before the fetcher of
        // each case is built.
        initFetcherClass(m_device, proxySettings(c.bypass));
        LogCapture log(DEBUG);
        const unsigned port = c.host == "[::1]" ? server6.port() : m_server.port();
        auto fetcher = fetcherFor("http://" + c.host + ":" + std::to_string(port));
        OutputFile out(m_out.file("o"));
        EXPECT_TRUE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt")) << c.host << "\n" << log.text();
        EXPECT_EQ(out.content(), "hello world\n");
        EXPECT_TRUE(log.contains(c.decision)) << log.text();
        // One local address was found for a host that is reached directly. The count is 0 when the
        // proxy is used, also where the host is local but the bypass is switched off.
        EXPECT_EQ(fetcher->localAddressCount(), c.viaProxy ? 0u : 1u) << c.host;
        const auto proxied = m_proxy.requests();
        EXPECT_EQ(proxied.size(), c.viaProxy ? 1u : 0u) << c.host;
        if (c.viaProxy) {
            // A request to a proxy names the full URL instead of the bare path, which is how the
            // log tells it from a direct one.
            EXPECT_EQ(countContaining(proxied,
                                      "\"target\": \"http://" + c.host + ":" + std::to_string(port) + "/hello.txt\""),
                      1u);
        }
        const TestServer &direct = c.host == "[::1]" ? server6 : m_server;
        EXPECT_EQ(direct.requests().size(), c.viaProxy ? 0u : 1u) << c.host;
    }
}

TEST_F(ProxyTest, SubnetTestUsesTheInterfaceNetmasks)
{
    // The decision only: nothing connects to these addresses. The namespace's loopback
    // interface stands in for the device's network interface.
    struct Case {
        const char *address;
        std::size_t local;
    };
    const Case cases[] = {{"192.168.1.5/24", 1}, {"10.0.0.5/8", 0}};
    for (const Case &c : cases) {
        ASSERT_EQ(runShell(std::string("ip addr add ") + c.address + " dev lo"), 0);
        initFetcherClass(m_device, proxySettings(true));
        LogCapture log(DEBUG);
        auto fetcher = fetcherFor("http://lan.test:8080/");
        EXPECT_EQ(fetcher->localAddressCount(), c.local) << c.address;
        EXPECT_TRUE(log.contains(c.local ? "DEBUG: bypassing proxy since lan.test is local"
                                         : "DEBUG: using proxy for lan.test"))
            << log.text();
        // The address is taken away again so that it does not count in the next case. Between
        // adding and removing there are only EXPECT checks, which go on after a failure, so the
        // removal is still reached.
        ASSERT_EQ(runShell(std::string("ip addr del ") + c.address + " dev lo"), 0);
    }
}

// When the name cannot be looked up, the local check has no answer and the proxy is chosen. The
// fetch still succeeds, because the proxy is handed the name and this side need not resolve it.
// The decision is logged while the fetcher is built, before any get.
TEST_F(ProxyTest, UnresolvableHostUsesTheProxy)
{
    initFetcherClass(m_device, proxySettings(true));
    LogCapture log(DEBUG);
    auto fetcher = fetcherFor("http://unknown.invalid:" + std::to_string(m_server.port()));
    EXPECT_EQ(countContaining(log.records(), "ERROR: failed resolving address 'unknown.invalid' ("), 1u);
    EXPECT_TRUE(log.contains("WARNING: could not check if addresses for host 'unknown.invalid' are in local net, "
                             "using proxy"));
    EXPECT_TRUE(log.contains("DEBUG: using proxy for unknown.invalid"));
    OutputFile out(m_out.file("o"));
    EXPECT_TRUE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"));
    EXPECT_EQ(m_proxy.requests().size(), 1u);
}

// The proxy keeps calling the nonce stale although the credentials are right. The request gives up
// after a bounded number of answers, at most 6 requests in all, and is not retried as a whole, so
// no warning appears.
TEST_F(ProxyTest, EndlessProxyChallengesEndAsAProxyAuthenticationFailure)
{
    initFetcherClass(m_device, proxySettings(true));
    auto fetcher = fetcherFor("http://remote.test:" + std::to_string(m_server.port()));
    m_proxy.configure(R"({"proxy_auth": {"user": "proxyuser", "password": "proxy-secret", "scheme": "Digest",
                                         "hostile": "stale"}})");
    OutputFile out(m_out.file("o"));
    LogCapture log(INFO);
    EXPECT_FALSE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"));
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{
                  "ERROR: failed fetching 'hello.txt' (authentication failed on proxy)",
                  "ERROR: make sure the proper username and password are configured in the "
                  "proxy settings",
                  "INFO: the URL tried was 'http://remote.test:" + std::to_string(m_server.port()) + "/hello.txt'",
              }));
    EXPECT_LE(m_proxy.requests().size(), 6u);
    EXPECT_EQ(log.text().find("proxy-secret"), std::string::npos);
}

TEST_F(ProxyTest, ProxyCredentialsAreOfferedOncePerRequest)
{
    initFetcherClass(m_device, proxySettings(true));
    auto fetcher = fetcherFor("http://remote.test:" + std::to_string(m_server.port()));
    OutputFile out(m_out.file("o"));

    // The matching password first: this leaves the session with proxy credentials that have
    // worked, which the second half then finds refused.
    m_proxy.configure(R"({"proxy_auth": {"user": "proxyuser", "password": "proxy-secret"}})");
    EXPECT_TRUE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"));
    EXPECT_EQ(out.content(), "hello world\n");

    // Only the proxy's password changes; the fetcher and its session stay the same, so what it
    // offers is now wrong.
    m_proxy.configure(R"({"proxy_auth": {"user": "proxyuser", "password": "changed"}})");
    writeFile(m_proxy.logPath(), "");
    LogCapture log(INFO);
    EXPECT_FALSE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"));
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{
                  "ERROR: proxy authentication as user 'proxyuser' failed",
                  "ERROR: failed fetching 'hello.txt' (authentication failed on proxy)",
                  "ERROR: make sure the proper username and password are configured in the "
                  "proxy settings",
                  "INFO: the URL tried was 'http://remote.test:" + std::to_string(m_server.port()) + "/hello.txt'",
              }));
    // neon sends the credentials it has first, then the callback offers them once more.
    EXPECT_EQ(countContaining(m_proxy.requests(), "\"Proxy-Authorization\""), 2u);
}

// ---- server authentication ----------------------------------------------------------------

TEST_F(FetcherTest, CredentialsAreOfferedInFileOrderThenTheDefaultForDigestOnly)
{
    // A device with secret data: the default credential is "P-0210" with a derived password.
    writeFile(m_device.file("eeprom0"), std::string(21, 's'));
    // The secret data had to be written before initFetcherClass, which puts in its own text only
    // if the file is not there yet. The user name joins this product with the Revision of the
    // default cpuinfo, giving "P-0210".
    NetworkSettings settings;
    settings.userAgentProduct = "P";
    initFetcherClass(m_device, settings);
    ASSERT_EQ(URLFetcher::defaultCredentials().size(), 1u);
    const Credential device = URLFetcher::defaultCredentials().credentials()[0];
    ASSERT_EQ(device.user, "P-0210");
    // The third entry points to the same server and port under another host name. It is missing
    // from each expected list below, so entries are picked by the host of the URL and not by the
    // address behind it.
    writeCredentials(entry(base("local.test"), "first", "pw1") + entry(base("local.test"), "second", "pw2") +
                     entry(base("127.0.0.1"), "elsewhere", "pw3"));
    writeFile(m_files.file("d.txt"), "digest\n");
    writeFile(m_files.file("b.txt"), "basic\n");
    struct Case {
        const char *scheme;
        std::string users;  // JSON object of the users the server accepts
        bool ok;
        std::vector<std::string> tried;
    };
    // The attempts are numbered from 0 across both sources: file entries first, in their order,
    // then the device's credential. In the last case the server would accept that credential, but
    // it asks for Basic, so the credential is never offered and the fetch fails.
    const std::vector<Case> cases = {
        {"Digest",
         R"({"second": "pw2"})",
         true,
         {"DEBUG: trying user authentication for 'first' in attempt 0",
          "DEBUG: trying user authentication for 'second' in attempt 1"}},
        {"Digest",
         R"({"P-0210": ")" + device.password + "\"}",
         true,
         {"DEBUG: trying user authentication for 'first' in attempt 0",
          "DEBUG: trying user authentication for 'second' in attempt 1",
          "DEBUG: trying default user authentication for 'P-0210' in attempt 2"}},
        {"Basic",
         R"({"second": "pw2"})",
         true,
         {"DEBUG: trying user authentication for 'first' in attempt 0",
          "DEBUG: trying user authentication for 'second' in attempt 1"}},
        {"Basic",
         R"({"P-0210": ")" + device.password + "\"}",
         false,
         {"DEBUG: trying user authentication for 'first' in attempt 0",
          "DEBUG: trying user authentication for 'second' in attempt 1"}},
    };
    for (const Case &c : cases) {
        m_server.configure(std::string(R"({"auth": [{"path": "/", "scheme": ")") + c.scheme +
                           R"(", "realm": "updates", "users": )" + c.users + "}]}");
        // A fresh fetcher for each case: neon would otherwise answer with what worked before.
        auto fetcher = fetcherFor(base("local.test"));
        OutputFile out(m_out.file("o"));
        LogCapture log(DEBUG);
        // Each scheme has a file with its own text, so the content check also shows that the right
        // answer was written.
        const std::string path = c.scheme[0] == 'D' ? "/d.txt" : "/b.txt";
        EXPECT_EQ(fetcher->get(path, out.fd(), false, "f"), c.ok) << c.scheme << " " << c.users;
        // Only the records of offered credentials are compared; the other debug output of a fetch
        // is left out.
        std::vector<std::string> tried;
        for (const std::string &record : log.records())
            if (record.find("authentication for") != std::string::npos)
                tried.push_back(record);
        EXPECT_EQ(tried, c.tried) << c.scheme << " " << c.users;
        if (!c.ok) {
            EXPECT_TRUE(log.contains("ERROR: failed fetching 'f' (authentication failed on server)")) << log.text();
        }
        EXPECT_EQ(out.content(), c.ok ? readFile(m_files.file(path.substr(1))) : "");
    }
}

// Hardware without the identity has no default credential: that is an error only once a
// server asks for it, and it is said once per run however often the server asks.
TEST_F(FetcherTest, AMissingDefaultCredentialIsAnErrorOnlyWhenAServerAsksForIt)
{
    NetworkSettings settings;
    settings.userAgentProduct = "P";
    {
        // A cpuinfo without Serial and Revision (a development board).
        LogCapture quiet(INFO);
        initFetcherClass(m_device, settings, "Hardware\t: Moriel\n");
        EXPECT_EQ(quiet.records(), std::vector<std::string>{});
    }
    // Having no default credential is a normal state after the set-up, as the empty log above
    // shows; the error comes only with the challenge.
    ASSERT_EQ(URLFetcher::defaultCredentials().size(), 0u);
    writeFile(m_files.file("d.txt"), "digest\n");
    m_server.configure(R"({"auth": [{"path": "/", "scheme": "Digest", "realm": "updates", "users": {"x": "y"}}]})");
    LogCapture log(ERROR);
    // Both rounds use a new fetcher, yet each message is expected once. What remembers that it was
    // said must therefore outlive a single fetcher.
    for (int i = 0; i < 2; ++i) {
        auto fetcher = fetcherFor(base("local.test"));
        OutputFile out(m_out.file("o"));
        EXPECT_FALSE(fetcher->get("/d.txt", out.fd(), false, "f"));
    }
    // Keeps the records about the default credential; each failed fetch also logs its own error,
    // which is not the point here.
    std::vector<std::string> said;
    for (const std::string &record : log.records())
        if (record.find("default") != std::string::npos)
            said.push_back(record);
    EXPECT_EQ(said, (std::vector<std::string>{
                        "ERROR: cannot recover default authentication credentials",
                        "ERROR: server 'local.test' asks for the device's default credential, which needs the Serial "
                        "and Revision of /proc/cpuinfo and the EEPROM data; give the server's credential in "
                        "/etc/tovalin/qelpasswd.xml instead"}));
}

// The bound of 6 is the first request plus five answered challenges. The records show a single
// authentication error without retry warnings, so the bound is not multiplied by the retries.
TEST_F(FetcherTest, EndlessChallengesEndAsAnAuthenticationFailure)
{
    // Servers that never let anybody in but always ask again: the request answers a handful
    // of challenges, then fails as a refused credential does, without a retry of its own.
    writeFile(m_device.file("eeprom0"), std::string(21, 's'));
    NetworkSettings settings;
    settings.userAgentProduct = "P";
    initFetcherClass(m_device, settings);
    writeCredentials(entry(base(), "fileuser", "file-pass-0815"));
    writeFile(m_files.file("redirected.txt"), "x\n");
    struct Case {
        std::string config;
        std::size_t maxRequests;  // one request and at most five answered challenges
        bool exact;               // a stale nonce is answered until the bound ends it
    };
    const std::vector<Case> cases = {
        {R"({"auth": [{"path": "/", "scheme": "Digest", "realm": "r", "hostile": "stale"}]})", 6, true},
        {R"({"auth": [{"path": "/", "realm": "r", "hostile": "alternate"}]})", 6, false},
        // the challenges behind a redirect: the target request is bounded alike
        {R"({"redirects": {"/hello.txt": {"location": "/redirected.txt"}},
             "auth": [{"path": "/redirected.txt", "scheme": "Digest", "realm": "r", "hostile": "stale"}]})",
         6, true},
    };
    for (const Case &c : cases) {
        m_server.configure(c.config);
        writeFile(m_server.logPath(), "");
        auto fetcher = fetcherFor(base());
        OutputFile out(m_out.file("o"));
        LogCapture log(INFO);
        const auto start = std::chrono::steady_clock::now();
        bool ok = fetcher->get("/hello.txt", out.fd(), false, "hello.txt");
        // The fetcher does not follow redirects, so the test asks for the target itself. It passes
        // the old name on, which is why the error speaks of 'hello.txt' while the URL tried is the
        // new path.
        if (!ok && fetcher->redirected())
            ok = fetcher->get("/redirected.txt", out.fd(), false, "hello.txt");
        EXPECT_FALSE(ok) << c.config;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        const std::string path = c.config.find("redirects") == std::string::npos ? "/hello.txt" : "/redirected.txt";
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{"ERROR: failed fetching 'hello.txt' (authentication failed on server)",
                                            tried(path)}))
            << c.config;
        // Without a redirect each request counts. With one, only those for the target do, since
        // the request that was answered by the redirect met no challenge.
        std::size_t challenged = 0;
        for (const std::string &request : m_server.requests())
            challenged +=
                request.find("/redirected.txt") != std::string::npos || c.config.find("redirects") == std::string::npos;
        // At least two requests show that a challenge was really answered and that the fetch did
        // not give up at the first one.
        EXPECT_GE(challenged, 2u) << c.config;
        EXPECT_LE(challenged, c.maxRequests) << c.config;
        if (c.exact) {
            EXPECT_EQ(challenged, c.maxRequests) << c.config;
        }
        EXPECT_EQ(out.content(), "");
    }
}

// 255 characters are the most that work, because the 256 bytes neon provides for a name or
// password include the terminating zero. Longer values are refused with an error, not cut short.
// An empty user name counts as having no credentials.
TEST_F(FetcherTest, CredentialLengthLimits)
{
    initFetcherClass(m_device);
    const std::string u255(255, 'u'), u256(256, 'u'), p255(255, 'p'), p256(256, 'p');
    struct Case {
        std::string user;
        std::string password;
        bool ok;
        const char *error;
    };
    const std::vector<Case> cases = {
        {u255, "pw", true, nullptr},
        {"user", p255, true, nullptr},
        {u256, "pw", false, "ERROR: http username length (256) exceeds maximum supported (256)"},
        {"user", p256, false, "ERROR: http password length (256) exceeds maximum supported (256)"},
        {"", "pw", false, "ERROR: http authentication requested but no credentials set"},
    };
    for (const Case &c : cases) {
        writeCredentials(entry(base(), c.user, c.password));
        // The server accepts exactly the credential of the case, even one that is too long, so a
        // failure comes from the fetcher's own check and not from a wrong password.
        m_server.configure(R"({"auth": [{"path": "/", "scheme": "Basic", "realm": "r", "users": {")" + c.user +
                           R"(": ")" + c.password + "\"}}]}");
        auto fetcher = fetcherFor(base());
        OutputFile out(m_out.file("o"));
        LogCapture log(INFO);
        EXPECT_EQ(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"), c.ok) << c.user.size();
        if (c.error) {
            // The specific reason is the first record; the general authentication failure comes
            // after it.
            EXPECT_EQ(log.records().at(0), c.error);
            EXPECT_TRUE(log.contains("ERROR: failed fetching 'hello.txt' (authentication failed on server)"));
        } else {
            EXPECT_TRUE(log.records().empty()) << log.text();
        }
    }
}

// Brings a proxy password, a password from the credentials file and the derived device password
// into use, on successful and failing requests, and searches all log output for them. The user
// names may appear; the passwords may not.
TEST_F(FetcherTest, NoPasswordReachesAnyLogOutput)
{
    // Every secret of the device in use at once, with every record written.
    writeFile(m_device.file("eeprom0"), std::string(21, 'k'));
    NetworkSettings settings;
    settings.userAgentProduct = "P";
    settings.proxyServer = "127.0.0.1";
    TestServer proxy;
    ASSERT_TRUE(proxy.start(m_files.path(), {"--proxy"}));
    proxy.configure(R"({"proxy_auth": {"user": "pxuser", "password": "proxy-pass-4711"}})");
    settings.proxyPort = proxy.port();
    settings.proxyBypassLocal = true;
    settings.proxyUser = "pxuser";
    settings.proxyPassword = "proxy-pass-4711";

    TempDir logs;
    const std::string logFile = logs.file("trace.log");
    LogCapture capture(TRACE);
    // Both outputs are opened before the class is set up, so the records written while the device
    // password is derived are searched too.
    ASSERT_TRUE(theLogger().addLogFile(logFile, TRACE, false));
    initFetcherClass(m_device, settings);
    const std::string devicePassword = URLFetcher::defaultCredentials().credentials().at(0).password;
    // Makes sure that a real password was derived before the log is searched for it.
    ASSERT_EQ(devicePassword.size(), 12u);
    writeCredentials(entry(base("local.test"), "fileuser", "file-pass-0815") +
                     entry("http://remote.test:" + std::to_string(m_server.port()), "fileuser", "file-pass-0815"));
    // The server knows only the device's user, while the credentials file also has an entry for
    // this host. So the file's password is tried and refused first, and both pass through the code
    // that logs.
    m_server.configure(R"({"auth": [{"path": "/", "scheme": "Digest", "realm": "r",
                                     "users": {"P-0210": ")" +
                       devicePassword + "\"}}]}");
    // One request through the proxy now needs the proxy password and then the password for the
    // target host, so two secrets are in use together.
    proxy.configure(R"({"proxy_auth": {"user": "pxuser", "password": "proxy-pass-4711"},
                        "auth": [{"path": "/", "scheme": "Basic", "realm": "r",
                                  "users": {"fileuser": "file-pass-0815"}}]})");
    {
        OutputFile out(m_out.file("o"));
        auto direct = fetcherFor(base("local.test"));
        EXPECT_TRUE(direct->get("/hello.txt", out.fd(), false, "hello.txt"));
        auto proxied = fetcherFor("http://remote.test:" + std::to_string(m_server.port()));
        EXPECT_TRUE(proxied->get("/hello.txt", out.fd(), false, "hello.txt"));
        // Changing the password on the proxy alone brings in the refusal and its error messages as
        // well.
        proxy.configure(R"({"proxy_auth": {"user": "pxuser", "password": "other"}})");
        EXPECT_FALSE(proxied->get("/hello.txt", out.fd(), false, "hello.txt"));
    }
    ASSERT_TRUE(theLogger().removeLogFile(logFile));
    const std::string everything = capture.text() + readFile(logFile);
    // These three checks show that the records around the passwords were captured at all; without
    // them an empty log would pass the search below.
    EXPECT_NE(everything.find("attempting proxy authentication as user 'pxuser'"), std::string::npos);
    EXPECT_NE(everything.find("trying default user authentication for 'P-0210'"), std::string::npos);
    EXPECT_NE(everything.find("fileuser"), std::string::npos);
    for (const std::string &secret : {std::string("proxy-pass-4711"), std::string("file-pass-0815"), devicePassword})
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
}

// ---- notifier, matching -------------------------------------------------------------------

class CountingNotifier : public TransferNotifier {
public:
    // Sorts the calls by status. Progress and total are expected as -1 in every status but
    // RECEIVING, and a call that breaks this is counted instead of failing at once, so the test
    // can check it at the end.
    void notify(TransferStatus status, std::int64_t progress, std::int64_t total) override
    {
        ++calls;
        if (status == TransferStatus::CONNECTED)
            ++connects;
        if (status == TransferStatus::RECEIVING) {
            received = progress;
            size = total;
        } else if (progress != -1 || total != -1) {
            ++countsOutsideBodies;
        }
    }
    // Counts every call, whatever its status, so that an unchanged value proves that a detached
    // notifier is left alone.
    int calls = 0;
    int connects = 0;
    std::int64_t received = -1;  // of the last body
    std::int64_t size = -1;
    int countsOutsideBodies = 0;
};

// Two gets in a row share one connection, so a second connect is seen only after closeConnection.
// The 12 bytes of hello.txt arrive as both progress and total.
TEST_F(FetcherTest, NotifierSeesSessionStatusAndConnectionsAreKeptAlive)
{
    initFetcherClass(m_device);
    auto fetcher = fetcherFor(base());
    CountingNotifier notifier;
    fetcher->setNotifier(&notifier);
    OutputFile out(m_out.file("o"));
    ASSERT_TRUE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"));
    ASSERT_TRUE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"));
    EXPECT_GT(notifier.calls, 0);
    EXPECT_EQ(notifier.connects, 1);  // one kept-alive connection
    // The body's bytes reach the notifier; no other status carries a count.
    EXPECT_EQ(notifier.received, 12);
    EXPECT_EQ(notifier.size, 12);
    EXPECT_EQ(notifier.countsOutsideBodies, 0);
    fetcher->closeConnection();
    ASSERT_TRUE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"));
    EXPECT_EQ(notifier.connects, 2);
    // Ends the notifications, and also leaves the fetcher without a pointer to the notifier, which
    // is declared later and so destroyed first.
    fetcher->setNotifier(nullptr);
    const int before = notifier.calls;
    ASSERT_TRUE(fetcher->get("/hello.txt", out.fd(), false, "hello.txt"));
    EXPECT_EQ(notifier.calls, before);
}

// A missing port counts as the scheme's default, so ":443" and no port are the same for https. The
// path plays no part. The scheme must agree even where the port does, and the host is compared
// with regard to case.
TEST_F(FetcherTest, MatchesSchemeHostAndPortWithDefaults)
{
    initFetcherClass(m_device);
    auto fetcher = fetcherFor("https://local.test/repo");
    struct Case {
        const char *uri;
        bool match;
    };
    const Case cases[] = {
        {"https://local.test/other", true},   {"https://local.test:443/x", true}, {"http://local.test:443/x", false},
        {"https://local.test:8443/x", false}, {"https://LOCAL.test/x", false},    {"https://remote.test/x", false},
    };
    for (const Case &c : cases) {
        NeonUri uri;
        ASSERT_TRUE(uri.parse(c.uri));
        EXPECT_EQ(fetcher->matches(uri.get()), c.match) << c.uri;
    }
}

// The numbers are neon's result codes from NE_OK, 0, to NE_REDIRECT, 9, written out so that the
// test also notices a change in their values. The null session means that each text must come from
// the code alone, and an unknown code such as 42 gets a fallback text.
TEST(ErrorText, NamesEveryNeonResult)
{
    EXPECT_EQ(errorText(0, nullptr), "no error");
    EXPECT_EQ(errorText(1, nullptr), "generic error");
    EXPECT_EQ(errorText(2, nullptr), "server or proxy hostname lookup failed");
    EXPECT_EQ(errorText(3, nullptr), "authentication failed on server");
    EXPECT_EQ(errorText(4, nullptr), "authentication failed on proxy");
    EXPECT_EQ(errorText(5, nullptr), "could not connect to server");
    EXPECT_EQ(errorText(6, nullptr), "connection timed out");
    EXPECT_EQ(errorText(7, nullptr), "the precondition failed");
    EXPECT_EQ(errorText(8, nullptr), "retry the request");
    EXPECT_EQ(errorText(9, nullptr), "received server redirect");
    EXPECT_EQ(errorText(42, nullptr), "<unknown error code>");
}

}  // namespace
