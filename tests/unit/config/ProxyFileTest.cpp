/*
 * Feeds proxy files to readProxyFile and compares both the resulting network settings and the log
 * records. Most of the work is one parameterized test: each row gives a document, the settings it
 * must leave and the records in order, and the test body writes the file, reads it and compares.
 * Two plain tests cover a file that does not exist and the rule that the password stays out of the
 * log. A capture has to exist before the read, as the records are taken from it afterwards.
 */
#include "config/ProxyFile.h"

#include "testsupport/TestSupport.h"

#include <string>
#include <vector>

namespace {

// The defaults let a row name only the leading members: {"a", 1, true} expects no user and no
// password, and {} expects that no proxy was configured.
struct ProxyResult {
    std::string server{};
    // Zero is also a port the reader accepts, so an empty server, not this value, marks a row
    // without a proxy. The rows take 0 and 65534 and refuse -1 and 65535.
    unsigned port = 0;
    bool bypass = true;
    std::string user{};
    std::string password{};
};

struct ProxyCase {
    // Becomes the last part of the test's name, so it must be unique among the rows and hold only
    // characters googletest allows there, such as letters and digits.
    const char *name;
    const char *document;
    ProxyResult expected;
    // The complete list in the order of logging, so a row also proves what was not logged.
    std::vector<std::string> records;  // without the XML library's own diagnostics
};

// Carries only the row. A plain TEST cannot use this suite name as well, because googletest wants
// a single fixture class per suite; the tests at the end have names of their own.
class ProxyFile : public ::testing::TestWithParam<ProxyCase> {};

// A fault ends the reading but keeps the proxy already taken. In ValidThenWithoutServer, a is
// configured, the second element has no server, and the third, c, is never reached: the settings
// stay at a, port 1, user ua, and no record mentions c.
TEST_P(ProxyFile, ReadsWhatIsCompleteAndStopsAtTheFirstFault)
{
    const ProxyCase &c = GetParam();
    TempDir dir;
    writeFile(dir.file("proxy.conf"), c.document);
    Config config;
    LogCapture capture;
    readProxyFile(config, dir.file("proxy.conf"));
    const NetworkSettings &n = config.network;
    EXPECT_EQ(n.proxyServer, c.expected.server);
    // Port and bypass are compared only when a proxy is expected; for the other rows their values
    // are left open.
    if (!c.expected.server.empty()) {
        EXPECT_EQ(n.proxyPort, c.expected.port);
        EXPECT_EQ(n.proxyBypassLocal, c.expected.bypass);
    }
    // Checked for every row, since credentials must not leak from one element to the next: in
    // TwoValid the second proxy has no password, and the first one's "pa" has to be gone.
    EXPECT_EQ(n.proxyUser, c.expected.user);
    EXPECT_EQ(n.proxyPassword, c.expected.password);
    std::vector<std::string> records;
    // Taken by value because the record is edited below. The directory differs between runs, so
    // its path is replaced before the comparison: '<dir>/proxy.conf' becomes '@/proxy.conf'.
    for (std::string record : capture.records()) {
        // "@" in an expected record stands for the file's directory.
        if (const std::size_t at = record.find(dir.path()); at != std::string::npos)
            record.replace(at, dir.path().size(), "@");
        // rfind with position 0 matches only at the start of the record. Dropping these lines
        // keeps the rows independent of the XML library's wording; ValidThenMalformed therefore
        // lists just the record of its first proxy.
        if (record.rfind("ERROR: xml: ", 0) != 0)
            records.push_back(record);
    }
    EXPECT_EQ(records, c.records);
}

#define PROXY(attributes) "<proxyconf><proxy " attributes "/></proxyconf>"

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, ProxyFile,
    ::testing::Values(
        ProxyCase{"Plain", PROXY("server=\"p.lan\" port=\"3128\""), {"p.lan", 3128, true},
                  {"DEBUG: configured proxy 'p.lan' port 3128 bypass 1"}},
        ProxyCase{"Credentials", PROXY("server=\"p.lan\" port=\"8080\" username=\"dev\" password=\"s3cret\""),
                  {"p.lan", 8080, true, "dev", "s3cret"},
                  {"DEBUG: configured proxy 'p.lan' port 8080 bypass 1"}},
        ProxyCase{"EmptyCredentials", PROXY("server=\"p.lan\" port=\"1\" username=\"\" password=\"\""),
                  {"p.lan", 1, true}, {"DEBUG: configured proxy 'p.lan' port 1 bypass 1"}},
        ProxyCase{"PortZero", PROXY("server=\"p.lan\" port=\"0\""), {"p.lan", 0, true},
                  {"DEBUG: configured proxy 'p.lan' port 0 bypass 1"}},
        ProxyCase{"Port65534", PROXY("server=\"p.lan\" port=\"65534\""), {"p.lan", 65534, true},
                  {"DEBUG: configured proxy 'p.lan' port 65534 bypass 1"}},
        ProxyCase{"Port65535", PROXY("server=\"p.lan\" port=\"65535\""), {}, {"ERROR: invalid port number '65535'"}},
        ProxyCase{"NegativePort", PROXY("server=\"p.lan\" port=\"-1\""), {}, {"ERROR: invalid port number '-1'"}},
        ProxyCase{"PortWithText", PROXY("server=\"p.lan\" port=\"80x\""), {}, {"ERROR: invalid port number '80x'"}},
        ProxyCase{"PortWithBlank", PROXY("server=\"p.lan\" port=\" 80\""), {}, {"ERROR: invalid port number ' 80'"}},
        ProxyCase{"HugePort", PROXY("server=\"p.lan\" port=\"99999999999999999999\""), {},
                  {"ERROR: invalid port number '99999999999999999999'"}},
        ProxyCase{"NoPort", PROXY("server=\"p.lan\""), {}, {"ERROR: no 'port' attribute in 'proxy' element"}},
        ProxyCase{"EmptyPort", PROXY("server=\"p.lan\" port=\"\""), {},
                  {"ERROR: no 'port' attribute in 'proxy' element"}},
        ProxyCase{"NoServer", PROXY("port=\"80\""), {}, {"ERROR: no 'server' attribute in 'proxy' element"}},
        ProxyCase{"EmptyServer", PROXY("server=\"\" port=\"80\""), {},
                  {"ERROR: no 'server' attribute in 'proxy' element"}},
        ProxyCase{"BypassOff", PROXY("server=\"p\" port=\"1\" bypassLocalNetwork=\"off\""), {"p", 1, false},
                  {"DEBUG: configured proxy 'p' port 1 bypass 0"}},
        ProxyCase{"BypassFalse", PROXY("server=\"p\" port=\"1\" bypassLocalNetwork=\"false\""), {"p", 1, false},
                  {"DEBUG: configured proxy 'p' port 1 bypass 0"}},
        ProxyCase{"BypassNo", PROXY("server=\"p\" port=\"1\" bypassLocalNetwork=\"no\""), {"p", 1, true},
                  // A word outside the set means on, which is rarely what was meant: a warning.
                  {"WARNING: configuration file '@/proxy.conf' line 1: 'no' is not a value of 'bypassLocalNetwork' in 'proxy' (one of on|off|true|false)", "DEBUG: configured proxy 'p' port 1 bypass 1"}},
        ProxyCase{"BypassZero", PROXY("server=\"p\" port=\"1\" bypassLocalNetwork=\"0\""), {"p", 1, true},
                  // A word outside the set means on, which is rarely what was meant: a warning.
                  {"WARNING: configuration file '@/proxy.conf' line 1: '0' is not a value of 'bypassLocalNetwork' in 'proxy' (one of on|off|true|false)", "DEBUG: configured proxy 'p' port 1 bypass 1"}},
        ProxyCase{"BypassUpperCaseOff", PROXY("server=\"p\" port=\"1\" bypassLocalNetwork=\"OFF\""), {"p", 1, true},
                  // A word outside the set means on, which is rarely what was meant: a warning.
                  {"WARNING: configuration file '@/proxy.conf' line 1: 'OFF' is not a value of 'bypassLocalNetwork' in 'proxy' (one of on|off|true|false)", "DEBUG: configured proxy 'p' port 1 bypass 1"}},
        ProxyCase{"TwoValid",
                  "<proxyconf><proxy server=\"a\" port=\"1\" username=\"ua\" password=\"pa\" "
                  "bypassLocalNetwork=\"off\"/><proxy server=\"b\" port=\"2\" username=\"ub\"/></proxyconf>",
                  {"b", 2, true, "ub", ""},
                  {"DEBUG: configured proxy 'a' port 1 bypass 0",
                   "WARNING: multiple proxy servers in configuration file, using last occurence",
                   "DEBUG: configured proxy 'b' port 2 bypass 1"}},
        ProxyCase{"ValidThenWithoutServer",
                  "<proxyconf><proxy server=\"a\" port=\"1\" username=\"ua\"/><proxy port=\"2\"/>"
                  "<proxy server=\"c\" port=\"3\"/></proxyconf>",
                  {"a", 1, true, "ua"},
                  {"DEBUG: configured proxy 'a' port 1 bypass 1",
                   "WARNING: multiple proxy servers in configuration file, using last occurence",
                   "ERROR: no 'server' attribute in 'proxy' element"}},
        ProxyCase{"ValidThenBadPort",
                  "<proxyconf><proxy server=\"a\" port=\"1\"/><proxy server=\"b\" port=\"65535\"/></proxyconf>",
                  {"a", 1, true},
                  {"DEBUG: configured proxy 'a' port 1 bypass 1",
                   "WARNING: multiple proxy servers in configuration file, using last occurence",
                   "ERROR: invalid port number '65535'"}},
        ProxyCase{"ValidThenMalformed", "<proxyconf><proxy server=\"a\" port=\"1\"/><proxy server=", {"a", 1, true},
                  {"DEBUG: configured proxy 'a' port 1 bypass 1"}},
        ProxyCase{"ChildrenIgnored",
                  "<proxyconf><proxy server=\"a\" port=\"1\"><proxy server=\"inner\" port=\"2\"/></proxy></proxyconf>",
                  {"a", 1, true}, {"DEBUG: configured proxy 'a' port 1 bypass 1"}},
        ProxyCase{"Nested", "<proxyconf><site><proxy server=\"a\" port=\"1\"/></site></proxyconf>", {"a", 1, true},
                  {"WARNING: configuration file '@/proxy.conf' line 1: unknown element 'site' in 'proxyconf', ignored",
                   "DEBUG: configured proxy 'a' port 1 bypass 1"}},
        ProxyCase{"WrongRoot", "<proxy server=\"a\" port=\"1\"/>", {},
                  {"ERROR: bad top-level element, 'proxy' instead of 'proxyconf'"}},
        ProxyCase{"NoProxyElement", "<proxyconf/>", {}, {}},
        ProxyCase{"Empty", "", {}, {}}),
    [](const ::testing::TestParamInfo<ProxyCase> &paramInfo) { return std::string(paramInfo.param.name); });
// clang-format on

TEST(ProxyFileMissing, OnlyADebugRecord)
{
    TempDir dir;
    Config config;
    LogCapture capture;
    // The file is never created. Its absence is no error: the settings stay without a server and
    // the one record is of level DEBUG.
    readProxyFile(config, dir.file("none.conf"));
    EXPECT_EQ(config.network.proxyServer, "");
    EXPECT_EQ(capture.records(),
              std::vector<std::string>{"DEBUG: no proxy configuration file '" + dir.file("none.conf") + "'"});
}

TEST(ProxyFileRecords, NeverHoldThePassword)
{
    TempDir dir;
    writeFile(dir.file("proxy.conf"), PROXY("server=\"p\" port=\"1\" username=\"dev\" password=\"TopSecret42\""));
    Config config;
    LogCapture capture;
    readProxyFile(config, dir.file("proxy.conf"));
    // Shows that the password was really read; otherwise the search below would also succeed on a
    // file that had been rejected.
    EXPECT_EQ(config.network.proxyPassword, "TopSecret42");
    // Searches the whole captured text, including any XML diagnostics, which the parameterized
    // test leaves out.
    EXPECT_EQ(capture.text().find("TopSecret42"), std::string::npos);
}

}  // namespace
