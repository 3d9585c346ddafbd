#include "config/Config.h"
#include "config/XmlAccess.h"
#include "testsupport/TestSupport.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <syslog.h>

#include <string>
#include <vector>

namespace {

// A device file next to a proxy file that always offers a proxy, so that each case shows
// whether the proxy file was read after the configuration file.
class ConfigFileFixture {
public:
    // m_dir is already built when this body runs, so proxyPath() names a file in an existing
    // directory. Later cases compare with the server and port written here, so they must change
    // together.
    ConfigFileFixture()
    {
        writeFile(proxyPath(), "<proxyconf><proxy server=\"proxy.lan\" port=\"3128\"/></proxyconf>");
    }

    // Returns the full path so that the result can go straight into readConfigFile. A second write
    // under the same name replaces the first, since writeFile truncates. It can be const because
    // only the disk changes, not the fixture.
    std::string write(const std::string &name, const std::string &content) const
    {
        std::string path = m_dir.file(name);
        writeFile(path, content);
        return path;
    }
    std::string proxyPath() const { return m_dir.file("proxy.conf"); }
    const TempDir &dir() const { return m_dir; }

    // Passing false marks the document as the device file, the kind whose success leads on to the
    // proxy file. The file name differs from the one in readDefaults, so one fixture can hold both
    // documents.
    bool readDevice(Config &config, const std::string &content) const
    {
        return readConfigFile(config, write("updater.conf", content), false, proxyPath());
    }
    // The proxy path is handed over here as well, although a defaults file must not lead to it;
    // that way a reader that opened it anyway would show up in proxyServer.
    bool readDefaults(Config &config, const std::string &content) const
    {
        return readConfigFile(config, write("defaults.conf", content), true, proxyPath());
    }

private:
    // The directory goes away with the fixture, so a path returned by write() or proxyPath() is of
    // use only while the fixture lives.
    TempDir m_dir;
};

// Splits the records into the XML library's messages, of which only the presence is reported, and
// the rest, kept in order. The library's wording can differ between its versions, so the cases do
// not compare it. The flag is reset first, so its old value does not matter.
std::vector<std::string> withoutXmlDiagnostics(const std::vector<std::string> &records, bool &sawDiagnostics)
{
    std::vector<std::string> rest;
    sawDiagnostics = false;
    for (const std::string &record : records) {
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test: "ERROR: xml: ..." is taken out, while "ERROR: no URI for repository 'a'"
        // stays in the list.
        if (record.rfind("ERROR: xml: ", 0) == 0)
            sawDiagnostics = true;
        else
            rest.push_back(record);
    }
    return rest;
}

// Returns the text after the first open up to the next close. The second search begins behind
// open, so both marks may be the same: max-index-age="30" with a quote for each gives 30, and
// max-index-age="" gives an empty string. The text must contain open; without close, everything
// after open is returned.
std::string between(const std::string &text, const std::string &open, const std::string &close)
{
    const std::size_t start = text.find(open) + open.size();
    return text.substr(start, text.find(close, start) - start);
}

// One row of the failure table. The name becomes part of the test's name, so it must be unique in
// the table and made of letters, digits or underscores. The records are compared as a whole and in
// order, and rows without library messages can leave out the last member.
struct FailureCase {
    const char *name;
    const char *document;
    std::vector<std::string> records;  // every record but the XML library's own diagnostics
    bool xmlDiagnostics = false;       // the XML library reports the fault itself
};

class DeviceFileFailure : public ::testing::TestWithParam<FailureCase> {};

// The capture runs at its default threshold, TRACE, so DEBUG records count too and one record too
// many fails the row. proxyServer is empty in a new Config, so it stays empty only if the proxy
// file was not read.
TEST_P(DeviceFileFailure, FailsWithItsRecordAndSkipsTheProxyFile)
{
    const FailureCase &c = GetParam();
    ConfigFileFixture fixture;
    Config config;
    // Started after the Config is built, so that nothing the constructor might log gets into the
    // compared list.
    LogCapture capture;
    EXPECT_FALSE(fixture.readDevice(config, c.document));
    bool sawDiagnostics = false;
    EXPECT_EQ(withoutXmlDiagnostics(capture.records(), sawDiagnostics), c.records);
    // Must follow the comparison above, because the call inside that one sets the flag.
    EXPECT_EQ(sawDiagnostics, c.xmlDiagnostics);
    EXPECT_EQ(config.network.proxyServer, "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceFileFailure,
    ::testing::Values(
        FailureCase{"EmptyFile", "", {}, true}, FailureCase{"OnlyWhitespace", "  \n", {}, true},
        FailureCase{"Truncated", "<updater><log level=\"debug\"><logger type=\"st", {}, true},
        FailureCase{"TruncatedInsideSection", "<updater><repository id=\"a\"><location href=\"/r\"/>", {}, true},
        FailureCase{"NotWellFormed", "<updater><log></product></updater>", {}, true},
        FailureCase{"TwoRoots", "<updater/><updater/>", {}, true},
        FailureCase{"BadRoot",
                    "<config><repository id=\"a\"><location href=\"/r\"/></repository></config>",
                    {"ERROR: bad top-level element, 'config' instead of 'updater'"}},
        FailureCase{"RepositoryWithoutId",
                    "<updater><repository><location href=\"/r\"/></repository></updater>",
                    {"ERROR: no 'id' attribute in 'repository' element"}},
        FailureCase{"LocationWithoutHref",
                    "<updater><repository id=\"a\"><location/></repository></updater>",
                    {"ERROR: no 'href' attribute in 'location' element"}},
        FailureCase{"RepositoryWithoutLocation",
                    "<updater><repository id=\"a\"><name>A</name></repository></updater>",
                    {"ERROR: no URI for repository 'a'"}},
        FailureCase{"EmptyHref",
                    "<updater><repository id=\"a\"><location href=\"\"/></repository></updater>",
                    {"ERROR: no URI for repository 'a'"}},
        FailureCase{"SameIdTwice",
                    "<updater><repository id=\"a\"><location href=\"/r\"/></repository>"
                    "<repository id=\"a\"><location href=\"/s\"/></repository></updater>",
                    {"ERROR: more than one repository with same ID"}},
        FailureCase{"Kzr500AndBase",
                    "<updater><repository id=\"base\"><location href=\"/r\"/></repository>"
                    "<repository id=\"kzr500\"><location href=\"/s\"/></repository></updater>",
                    {"DEBUG: replacing repo ID 'kzr500' by 'base' for backwards compatibility",
                     "ERROR: more than one repository with same ID"}},
        FailureCase{"EmptyRepositoryName",
                    "<updater><repository id=\"a\"><name/><location href=\"/r\"/></repository></updater>",
                    {"DEBUG: no string list for node 'name'"}},
        FailureCase{"RepositoryNameWithOnlyElements",
                    "<updater><repository id=\"a\"><name><b/></name><location href=\"/r\"/></repository></updater>",
                    {"DEBUG: no string list for node 'name'"}},
        FailureCase{"LoggerWithoutType",
                    "<updater><log><logger/></log></updater>",
                    {"DEBUG: no attribute 'type' for node 'logger'"}},
        FailureCase{"SyslogWithoutFacility", "<updater><log><logger type=\"syslog\"/></log></updater>", {}},
        FailureCase{"SyslogWithEmptyFacility",
                    "<updater><log><logger type=\"syslog\"><facility></facility></logger></log></updater>",
                    {"DEBUG: no string list for node 'facility'"}},
        FailureCase{"EmptyProductName",
                    "<updater><product><name/></product></updater>",
                    {"DEBUG: no string list for node 'name'"}},
        FailureCase{"EmptyUserAgentBase",
                    "<updater><user-agent><base/></user-agent></updater>",
                    {"DEBUG: no string list for node 'base'"}},
        FailureCase{"EmptyUserAgentProduct",
                    "<updater><user-agent><prodname/></user-agent></updater>",
                    {"DEBUG: no string list for node 'prodname'"}},
        FailureCase{"ReleaseWithTwoPackages",
                    "<updater><product><packages><release>"
                    "<package><name>rel-a</name></package><package><name>rel-b</name></package>"
                    "</release></packages></product></updater>",
                    {}},
        FailureCase{"ReleaseWithTwoNamesInOnePackage",
                    "<updater><product><packages><release>"
                    "<package><name>rel-a</name><name>rel-b</name></package>"
                    "</release></packages></product></updater>",
                    {}},
        FailureCase{"ReleaseWithOnlyAGroup",
                    "<updater><product><packages><release>\n"
                    "<group><name>base-group</name></group>\n"
                    "</release></packages></product></updater>",
                    {"WARNING: ignoring package group named 'base-group' in config file line 2"}},
        FailureCase{"EmptyRelease", "<updater><product><packages><release/></packages></product></updater>", {}},
        FailureCase{"AddonWithEmptyName",
                    "<updater><product><packages><addons><package><name/></package></addons>"
                    "</packages></product></updater>",
                    {"DEBUG: no string list for node 'name'"}}),
    [](const ::testing::TestParamInfo<FailureCase> &paramInfo) { return std::string(paramInfo.param.name); });

TEST(ConfigFile, MissingFileFailsWithItsRecord)
{
    TempDir dir;
    Config config;
    LogCapture capture;
    const std::string path = dir.file("missing.conf");
    EXPECT_FALSE(readConfigFile(config, path, false, dir.file("proxy.conf")));
    // The record of the failure, then the reason the operator can act on.
    EXPECT_EQ(capture.records(),
              (std::vector<std::string>{"ERROR: could not open configuration file '" + path + "'",
                                        "ERROR: configuration file '" + path + "': No such file or directory"}));
}

// Only the result is checked, not the records; the capture keeps them off standard error
// meanwhile.
TEST(ConfigFile, UnreadableFileFails)
{
    TempDir dir;
    Config config;
    LogCapture capture;
    // A directory in place of the file cannot be parsed, also for root.
    EXPECT_FALSE(readConfigFile(config, dir.path(), false, dir.file("proxy.conf")));
}

TEST(ConfigFile, AMissingDefaultsFileIsQuietABrokenOneIsAWarning)
{
    ConfigFileFixture fixture;
    Config config;
    LogCapture capture(INFO);
    EXPECT_FALSE(readConfigFile(config, fixture.dir().file("missing.conf"), true, fixture.proxyPath()));
    EXPECT_EQ(capture.records(), std::vector<std::string>{});
    EXPECT_FALSE(fixture.readDefaults(config, "<updater><log>"));
    ASSERT_FALSE(capture.records().empty());
    for (const std::string &record : capture.records())
        EXPECT_EQ(record.rfind("WARNING: ", 0), 0u) << record;
}

// A file is applied whole or not at all: a damaged defaults file must not leave half a product
// layout behind (without its release package the release would go into the first pass).
TEST(ConfigFile, NothingOfAFailedFileIsApplied)
{
    ConfigFileFixture fixture;
    const std::string body = "<updater><product><name>P</name><packages><release><package><name>rel</name>"
                             "</package></release></packages></product>"
                             "<repository id=\"a\"><location href=\"/r\"/></repository>";
    for (bool defaults : {true, false}) {
        for (const std::string &tail : {std::string("<repository/></updater>"), std::string("<log")}) {
            Config config;
            LogCapture capture;
            EXPECT_FALSE(defaults ? fixture.readDefaults(config, body + tail)
                                  : fixture.readDevice(config, body + tail));
            EXPECT_EQ(config.productName, "");
            EXPECT_EQ(config.releasePackage, "");
            EXPECT_EQ(findRepository(config.repositories, "a"), config.repositories.end());
        }
    }
}

// Shared by the case for a new Config and the one for an empty document, so that both are held to
// the same values. A changed default has to be changed here too.
void expectDefaults(const Config &c)
{
    // The location of the built-in USB repository can depend on which directories exist on the
    // machine, so it is compared with that of another new Config instead of a fixed path.
    const Config fresh;
    EXPECT_FALSE(c.quiet || c.cacheOnly || c.checkOnly || c.testOnly || c.noPkgSigCheck || c.noMdSigCheck ||
                 c.noReboot || c.checkDbHeaders || c.noCacheClean || c.background || c.logToStderr || c.logToSyslog);
    EXPECT_EQ(c.lockTimeout, 120);
    EXPECT_EQ(c.maxWaitTime, 600);
    EXPECT_EQ(c.cacheDir, "/var/cache/updater/");
    EXPECT_EQ(c.logLevel, INFO);
    EXPECT_EQ(c.productName, "");
    EXPECT_EQ(c.releasePackage, "");
    EXPECT_TRUE(c.addonPackages.empty());
    EXPECT_TRUE(c.addonGroups.empty());
    EXPECT_EQ(c.network.userAgentBase, "");
    EXPECT_EQ(c.network.userAgentProduct, "");
    // ASSERT leaves this function when the count is wrong, before front() could be called on an
    // empty list. The calling test still carries on after it.
    ASSERT_EQ(c.repositories.size(), 1u);
    const RepositoryDef &usb = c.repositories.front();
    EXPECT_EQ(usb.id, "local-usb");
    EXPECT_EQ(usb.name, "Updates from local USB storage");
    EXPECT_EQ(usb.location, fresh.repositories.front().location);
    EXPECT_FALSE(usb.isEnabled());
    EXPECT_TRUE(usb.isDefault);
}

TEST(ConfigFile, ConstructorDefaults)
{
    Config config;
    expectDefaults(config);
    // The proxy fields are checked here and not in expectDefaults, because that function is also
    // used after a proxy file has been read.
    EXPECT_EQ(config.network.proxyServer, "");
    EXPECT_EQ(config.network.proxyUser, "");
    EXPECT_EQ(config.network.proxyPassword, "");
}

// The declaration, the comment and the processing instruction around the root must not disturb the
// reader. An empty root counts as success, and success of a device file is what leads on to the
// proxy file.
TEST(ConfigFile, EmptyUpdaterElementChangesNothingButTheProxyIsRead)
{
    ConfigFileFixture fixture;
    Config config;
    LogCapture capture;
    EXPECT_TRUE(fixture.readDevice(config, "<?xml version=\"1.0\"?>\n<!-- device -->\n<updater/>\n<?pi x?>"));
    expectDefaults(config);
    EXPECT_EQ(config.network.proxyServer, "proxy.lan");
    EXPECT_EQ(config.network.proxyPort, 3128u);
}

// The read succeeds and the fixture's proxy file exists, so the empty server can only come from
// the document being marked as the defaults file.
TEST(ConfigFile, DefaultsFileDoesNotReadTheProxyFile)
{
    ConfigFileFixture fixture;
    Config config;
    EXPECT_TRUE(fixture.readDefaults(config, "<updater/>"));
    EXPECT_EQ(config.network.proxyServer, "");
}

// One document with every section filled in, to show that the sections do not get in each other's
// way.
TEST(ConfigFile, FullDocument)
{
    ConfigFileFixture fixture;
    Config config;
    LogCapture capture;
    ASSERT_TRUE(fixture.readDevice(config, R"(<?xml version="1.0"?>
<updater>
  <repository id="base" enabled="true">
    <name>Base &amp; firmware</name>
    <location href="https://updates.example.invalid/base"/>
  </repository>
  <log level="debug">
    <logger type="stderr"/>
    <logger type="syslog"><facility>local3</facility></logger>
  </log>
  <product>
    <name>Panel 7</name>
    <packages>
      <release><package><name>panel-release</name></package></release>
      <addons>
        <package><name>addon-a</name><name>addon-b</name></package>
        <group><name>Extras</name></group>
        <package><name>addon-a</name></package>
      </addons>
    </packages>
  </product>
  <user-agent><base>QelUpdater</base><prodname>panel7</prodname></user-agent>
</updater>)"));
    // The new repository is appended behind the built-in local-usb, which stays in front; that
    // makes two, with 'base' at the back.
    ASSERT_EQ(config.repositories.size(), 2u);
    const RepositoryDef &base = config.repositories.back();
    EXPECT_EQ(base.id, "base");
    EXPECT_EQ(base.name, "Base & firmware");
    EXPECT_EQ(base.location, "https://updates.example.invalid/base");
    EXPECT_TRUE(base.isEnabled());
    EXPECT_FALSE(base.isDefault);
    EXPECT_EQ(config.logLevel, DEBUG);
    EXPECT_TRUE(config.logToStderr);
    EXPECT_TRUE(config.logToSyslog);
    EXPECT_EQ(config.syslogFacility, LOG_LOCAL3);
    EXPECT_EQ(config.productName, "Panel 7");
    EXPECT_EQ(config.releasePackage, "panel-release");
    // Names are collected in document order across all package elements, and duplicates are kept:
    // addon-a stands in the first and the last package element and so appears twice.
    EXPECT_EQ(config.addonPackages, (std::vector<std::string>{"addon-a", "addon-b", "addon-a"}));
    EXPECT_EQ(config.addonGroups, std::vector<std::string>{"Extras"});
    EXPECT_EQ(config.network.userAgentBase, "QelUpdater");
    EXPECT_EQ(config.network.userAgentProduct, "panel7");
    // Even at TRACE the only record is the one about the proxy file, so reading a correct document
    // logs nothing itself.
    EXPECT_EQ(capture.records(), (std::vector<std::string>{"DEBUG: configured proxy 'proxy.lan' port 3128 bypass 1"}));
}

// The attribute text is pasted into the repository tag as it stands, so it carries its own name
// and quotes.
struct EnabledCase {
    const char *attribute;  // the whole attribute text, empty for none
    bool enabled;
};

class RepositoryEnabled : public ::testing::TestWithParam<EnabledCase> {};

// The value is compared as a whole and with case: "True", "1" and " true" all leave the repository
// disabled. Such words do not fail the read, so a misspelt value switches the repository off
// without an error result.
TEST_P(RepositoryEnabled, OnlyTheExactWordTrueOrNoAttributeEnables)
{
    ConfigFileFixture fixture;
    Config config;
    ASSERT_TRUE(fixture.readDevice(config, std::string("<updater><repository id=\"a\" ") + GetParam().attribute +
                                               "><location href=\"/r\"/></repository></updater>"));
    EXPECT_EQ(config.repositories.back().isEnabled(), GetParam().enabled);
}

// The first and the seventh row differ on purpose: no attribute at all enables the repository,
// while an attribute with an empty value disables it.
INSTANTIATE_TEST_SUITE_P(Words, RepositoryEnabled,
                         ::testing::Values(EnabledCase{"", true}, EnabledCase{"enabled=\"true\"", true},
                                           EnabledCase{"enabled=\"false\"", false},
                                           EnabledCase{"enabled=\"yes\"", false}, EnabledCase{"enabled=\"1\"", false},
                                           EnabledCase{"enabled=\"True\"", false}, EnabledCase{"enabled=\"\"", false},
                                           EnabledCase{"enabled=\" true\"", false}));

TEST(ConfigFile, RecoveryElementTurnsRecoveryOnLikeARepositorysEnabled)
{
    // the same words as a repository's, and a later file's element decides
    const struct {
        const char *devicePart;
        bool recover;
    } cases[] = {
        {"", true},  // the defaults file's element alone
        {"<recovery enabled=\"false\"/>", false},
        {"<recovery enabled=\"True\"/>", false},
        {"<recovery/>", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.devicePart);
        ConfigFileFixture fixture;
        Config config;
        EXPECT_FALSE(config.recoverInstalls);
        ASSERT_TRUE(fixture.readDefaults(config, "<updater><recovery enabled=\"true\"/></updater>"));
        ASSERT_TRUE(fixture.readDevice(config, std::string("<updater>") + c.devicePart + "</updater>"));
        EXPECT_EQ(config.recoverInstalls, c.recover);
    }
}

// The accepted range is 0 to 36500, with both ends and the first value beyond each of them among
// the rows. No attribute gives 0, the same as "0". Signs, units, leading blanks and empty values
// are refused, and 99999999999, too large for a 32-bit int, must be refused and not wrapped into
// range.
TEST(ConfigFile, MaxIndexAgeInDays)
{
    struct Case {
        const char *attribute;
        bool valid;
        // Compared only when the row is valid; the 0 in the other rows is a filler.
        int days;
    };
    // clang-format off
    const Case cases[] = {
        {"", true, 0}, {"max-index-age=\"30\"", true, 30}, {"max-index-age=\"0\"", true, 0},
        {"max-index-age=\"36500\"", true, 36500},
        {"max-index-age=\"36501\"", false, 0}, {"max-index-age=\"-1\"", false, 0},
        {"max-index-age=\"\"", false, 0}, {"max-index-age=\"7d\"", false, 0}, {"max-index-age=\" 7\"", false, 0},
        {"max-index-age=\"99999999999\"", false, 0},
    };
    // clang-format on
    for (const Case &c : cases) {
        // Made anew for each row, since all rows use the ID 'a' and a second device definition in
        // the same Config would be refused as a duplicate.
        ConfigFileFixture fixture;
        Config config;
        LogCapture capture;
        const bool read = fixture.readDevice(config, std::string("<updater><repository id=\"a\" ") + c.attribute +
                                                         "><location href=\"/r\"/></repository></updater>");
        EXPECT_EQ(read, c.valid) << c.attribute;
        if (c.valid) {
            EXPECT_EQ(config.repositories.back().maxIndexAge, c.days) << c.attribute;
        } else {
            // A wrong value stops the run rather than quietly leave the check off.
            const std::string value = between(c.attribute, "\"", "\"");
            // For max-index-age="7d" the value is 7d, and the record must quote it unchanged
            // together with the repository's ID. Only invalid rows get here and all of them
            // contain quotes, which between() needs; the row without an attribute is valid.
            EXPECT_TRUE(capture.contains("ERROR: invalid 'max-index-age' value '" + value + "' in repository 'a'"))
                << capture.text();
        }
    }
}

TEST(ConfigFile, DownloadSettingsAreBoundedNumbers)
{
    struct Case {
        const char *attributes;
        bool valid;
        int parallel;
        int retryTime;
        const char *record;
    };
    // clang-format off
    const Case cases[] = {
        {"", true, DEFAULT_PARALLEL_DOWNLOADS, DEFAULT_RETRY_TIME, nullptr},
        {"parallel=\"1\" retry-time=\"0\"", true, 1, 0, nullptr},
        {"parallel=\"16\" retry-time=\"3600\"", true, 16, 3600, nullptr},
        {"retry-time=\"300\"", true, DEFAULT_PARALLEL_DOWNLOADS, 300, nullptr},
        {"deltas=\"true\" zchunk=\"true\"", true, DEFAULT_PARALLEL_DOWNLOADS, DEFAULT_RETRY_TIME, nullptr},
        {"parallel=\"0\"", false, 0, 0, "ERROR: invalid 'parallel' value '0' in 'download'"},
        {"parallel=\"17\"", false, 0, 0, "ERROR: invalid 'parallel' value '17' in 'download'"},
        {"retry-time=\"3601\"", false, 0, 0, "ERROR: invalid 'retry-time' value '3601' in 'download'"},
        {"retry-time=\"-1\"", false, 0, 0, "ERROR: invalid 'retry-time' value '-1' in 'download'"},
        {"retry-time=\"1m\"", false, 0, 0, "ERROR: invalid 'retry-time' value '1m' in 'download'"},
        {"parallel=\"\"", false, 0, 0, "ERROR: invalid 'parallel' value '' in 'download'"},
        {"deltas=\"yes\"", false, 0, 0, "ERROR: invalid 'deltas' value 'yes' in 'download'"},
        {"zchunk=\"True\"", false, 0, 0, "ERROR: invalid 'zchunk' value 'True' in 'download'"},
    };
    // clang-format on
    for (const Case &c : cases) {
        ConfigFileFixture fixture;
        Config config;
        LogCapture capture;
        const bool read =
            fixture.readDevice(config, std::string("<updater><download ") + c.attributes + "/></updater>");
        EXPECT_EQ(read, c.valid) << c.attributes;
        if (c.valid) {
            EXPECT_EQ(config.network.parallelDownloads, c.parallel) << c.attributes;
            EXPECT_EQ(config.network.retryTime, c.retryTime) << c.attributes;
            EXPECT_TRUE(config.network.deltas && config.network.zchunk) << c.attributes;
        } else {
            EXPECT_TRUE(capture.contains(c.record)) << capture.text();
        }
    }
}

// With no other 'base' in the document the renamed repository is accepted and stored under the new
// ID, so later lookups have to use 'base'.
TEST(ConfigFile, Kzr500BecomesBase)
{
    ConfigFileFixture fixture;
    Config config;
    LogCapture capture;
    ASSERT_TRUE(fixture.readDevice(config, "<updater><repository id=\"kzr500\"><location href=\"/r\"/></repository>"
                                           "</updater>"));
    EXPECT_EQ(config.repositories.back().id, "base");
    EXPECT_TRUE(capture.contains("DEBUG: replacing repo ID 'kzr500' by 'base' for backwards compatibility"));
}

TEST(ConfigFile, RepositoryChildren)
{
    ConfigFileFixture fixture;
    Config config;
    // Later children overwrite earlier ones; unknown children and non-element content are ignored.
    ASSERT_TRUE(fixture.readDevice(config, "<updater><repository id=\"a\"><name>First</name><mirror href=\"/m\"/>"
                                           "<location href=\"/one\"/>text<name>Second</name>"
                                           "<location href=\"/two\"/></repository></updater>"));
    EXPECT_EQ(config.repositories.back().name, "Second");
    EXPECT_EQ(config.repositories.back().location, "/two");
}

// The search for sections passes through elements it does not know, here site, group and x, so
// wrapping a section does not hide it.
TEST(ConfigFile, SectionsAreFoundAtAnyDepth)
{
    ConfigFileFixture fixture;
    Config config;
    ASSERT_TRUE(fixture.readDevice(config, "<updater><site><group><repository id=\"deep\"><location href=\"/d\"/>"
                                           "</repository></group></site><x><product><name>P</name></product></x>"
                                           "</updater>"));
    EXPECT_EQ(config.repositories.back().id, "deep");
    EXPECT_EQ(config.productName, "P");
}

// Index 0 is the built-in local-usb. The outer repository is stored before the inner one, although
// the inner element closes first.
TEST(ConfigFile, ARepositoryInsideARepositoryIsReadToo)
{
    ConfigFileFixture fixture;
    Config config;
    ASSERT_TRUE(fixture.readDevice(config, "<updater><repository id=\"outer\"><location href=\"/o\"/>"
                                           "<repository id=\"inner\"><location href=\"/i\"/></repository>"
                                           "</repository></updater>"));
    ASSERT_EQ(config.repositories.size(), 3u);
    EXPECT_EQ(config.repositories[1].id, "outer");
    EXPECT_EQ(config.repositories[2].id, "inner");
}

// The prefix o is bound to another namespace than the one the sections are in. Children with it
// are passed over as if absent: the o:base leaves the user agent base empty without failing the
// read, whereas an empty base of the section's own namespace is an error.
TEST(ConfigFile, SectionChildrenMustShareTheSectionsNamespace)
{
    ConfigFileFixture fixture;
    Config config;
    ASSERT_TRUE(fixture.readDevice(config, "<updater xmlns:o=\"urn:other\">"
                                           "<product><o:name>Foreign</o:name><name>Own</name></product>"
                                           "<user-agent><o:base>Foreign</o:base></user-agent>"
                                           "<log><o:logger type=\"stderr\"/>"
                                           "<logger type=\"syslog\"><o:facility>user</o:facility></logger></log>"
                                           "</updater>"));
    EXPECT_EQ(config.productName, "Own");
    EXPECT_EQ(config.network.userAgentBase, "");
    EXPECT_FALSE(config.logToStderr);
    // The facility is found in any namespace.
    EXPECT_TRUE(config.logToSyslog);
    // Only the prefixed element names a facility in this document, so LOG_USER shows that it was
    // read.
    EXPECT_EQ(config.syslogFacility, LOG_USER);
}

// The name is made of three pieces that the reader has to join: the entity gives "Panel 7", then
// comes a blank, and the CDATA section gives "<pro>" as plain characters and not as an element.
TEST(ConfigFile, EntitiesAndCdataBecomeText)
{
    ConfigFileFixture fixture;
    Config config;
    ASSERT_TRUE(fixture.readDevice(config, "<?xml version=\"1.0\"?>\n"
                                           "<!DOCTYPE updater [<!ENTITY prod \"Panel 7\">]>\n"
                                           "<updater><product><name>&prod; <![CDATA[<pro>]]></name></product>"
                                           "</updater>"));
    EXPECT_EQ(config.productName, "Panel 7 <pro>");
}

// The DTD inside the document gives the enabled attribute a default of "false". Repository 'a' has
// no such attribute in its tag and would otherwise be enabled, but is disabled here; 'b' states
// its own value, which wins over the default.
TEST(ConfigFile, DefaultAttributesComeFromTheDocumentsDtd)
{
    ConfigFileFixture fixture;
    Config config;
    ASSERT_TRUE(fixture.readDevice(config, "<?xml version=\"1.0\"?>\n"
                                           "<!DOCTYPE updater [<!ATTLIST repository enabled CDATA \"false\">]>\n"
                                           "<updater><repository id=\"a\"><location href=\"/r\"/></repository>"
                                           "<repository id=\"b\" enabled=\"true\"><location href=\"/s\"/>"
                                           "</repository></updater>"));
    EXPECT_FALSE(findRepository(config.repositories, "a")->isEnabled());
    EXPECT_TRUE(findRepository(config.repositories, "b")->isEnabled());
}

// The records are those of the level attribute alone, without the one about the proxy file.
struct LevelCase {
    const char *attribute;
    LogLevel level;
    std::vector<std::string> records;
};

class LogLevelAttribute : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevelAttribute, SetsTheLevelItNames)
{
    ConfigFileFixture fixture;
    Config config;
    // A starting level other than the built-in INFO tells two outcomes apart: a missing or empty
    // attribute leaves ERROR in place, while an unknown word sets INFO.
    config.logLevel = ERROR;
    LogCapture capture;
    ASSERT_TRUE(fixture.readDevice(config, std::string("<updater><log ") + GetParam().attribute + "/></updater>"));
    EXPECT_EQ(config.logLevel, GetParam().level);
    std::vector<std::string> records = capture.records();
    // Needs a list that is not empty. The successful device read provides for that, since the
    // proxy file is read last and leaves a record at this threshold.
    records.pop_back();  // the proxy file's record
    EXPECT_EQ(records, GetParam().records);
}

// The words are matched exactly, in lower case. WARNING is written "warn", so "warning" is as
// unknown as "DEBUG": both log an error and fall back to INFO, yet the read succeeds, unlike with
// a bad max-index-age.
INSTANTIATE_TEST_SUITE_P(
    Words, LogLevelAttribute,
    ::testing::Values(LevelCase{"level=\"trace\"", TRACE, {}}, LevelCase{"level=\"debug\"", DEBUG, {}},
                      LevelCase{"level=\"info\"", INFO, {}}, LevelCase{"level=\"warn\"", WARNING, {}},
                      LevelCase{"level=\"error\"", ERROR, {}}, LevelCase{"level=\"fatal\"", FATAL, {}},
                      LevelCase{"", ERROR, {}}, LevelCase{"level=\"\"", ERROR, {}},
                      LevelCase{"level=\"warning\"", INFO, {"ERROR: unrecognized logger level 'warning' using 'info'"}},
                      LevelCase{"level=\"DEBUG\"", INFO, {"ERROR: unrecognized logger level 'DEBUG' using 'info'"}}));

// Logger types are matched with case, so "Stderr" is unknown and does not switch standard error
// on. Unknown types are skipped with a DEBUG record and the read goes on to the next logger. Of
// two facilities in one logger the later one counts, local7 here.
TEST(ConfigFile, Loggers)
{
    ConfigFileFixture fixture;
    Config config;
    LogCapture capture;
    ASSERT_TRUE(fixture.readDevice(config, "<updater><log>"
                                           "<logger type=\"file\"/>"
                                           "<logger type=\"Stderr\"/>"
                                           "<logger type=\"syslog\"><facility>user</facility>"
                                           "<facility>local7</facility></logger>"
                                           "</log></updater>"));
    EXPECT_FALSE(config.logToStderr);
    EXPECT_TRUE(config.logToSyslog);
    EXPECT_EQ(config.syslogFacility, LOG_LOCAL7);
    EXPECT_TRUE(capture.contains("DEBUG: ignoring unknown 'file' logger type"));
    EXPECT_TRUE(capture.contains("DEBUG: ignoring unknown 'Stderr' logger type"));
}

// The facility starts as LOG_LOCAL1, so LOG_DAEMON at the end must have been set by the reader and
// is not just a value left alone. "kern" is a real syslog facility but not one the reader accepts;
// syslog output is switched on all the same.
TEST(ConfigFile, UnknownFacilityGivesDaemon)
{
    ConfigFileFixture fixture;
    Config config;
    config.syslogFacility = LOG_LOCAL1;
    LogCapture capture;
    ASSERT_TRUE(fixture.readDevice(config, "<updater><log><logger type=\"syslog\"><facility>kern</facility></logger>"
                                           "</log></updater>"));
    EXPECT_TRUE(config.logToSyslog);
    EXPECT_EQ(config.syslogFacility, LOG_DAEMON);
    EXPECT_TRUE(capture.contains("ERROR: unrecognized syslog facility 'kern' using 'daemon'"));
}

// The flag is already set when the file is read, as it could be from another source. A log section
// without a stderr logger leaves it as it is.
TEST(ConfigFile, LoggersNeverSwitchAnOutputOff)
{
    ConfigFileFixture fixture;
    Config config;
    config.logToStderr = true;
    ASSERT_TRUE(fixture.readDevice(config, "<updater><log level=\"warn\"/></updater>"));
    EXPECT_TRUE(config.logToStderr);
}

// Both files are read into one Config, and the device file adds to the package list instead of
// replacing it: a1 from the defaults, then a2. The unknown elements other and bundle are skipped
// with their content and do not fail the read.
TEST(ConfigFile, PackageListsAppendAcrossFilesAndSkipOtherElements)
{
    ConfigFileFixture fixture;
    Config config;
    ASSERT_TRUE(fixture.readDefaults(config, "<updater><product><packages><addons>"
                                             "<package><name>a1</name></package>"
                                             "<group><name>g1</name><name>g2</name></group>"
                                             "</addons></packages></product></updater>"));
    ASSERT_TRUE(fixture.readDevice(config, "<updater><product><packages>"
                                           "<addons><package><other>x</other><name>a2</name></package>"
                                           "<bundle><name>ignored</name></bundle></addons>"
                                           "<release><package><name>r1</name></package></release>"
                                           "</packages></product></updater>"));
    EXPECT_EQ(config.addonPackages, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(config.addonGroups, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(config.releasePackage, "r1");
}

TEST(ConfigFile, GroupBesideTheReleasePackageIsReportedWithItsLine)
{
    ConfigFileFixture fixture;
    Config config;
    LogCapture capture;
    ASSERT_TRUE(fixture.readDevice(config, "<updater>\n<product>\n<packages>\n<release>\n"
                                           "<package><name>r1</name></package>\n"
                                           "<group>\n<name>g1</name></group>\n"
                                           "</release></packages></product></updater>"));
    EXPECT_EQ(config.releasePackage, "r1");
    EXPECT_TRUE(capture.contains("WARNING: ignoring package group named 'g1' in config file line 6"));
}

// The product layout, through readPackageList directly.
TEST(ConfigFile, ReadPackageListWithoutGroups)
{
    const std::string text = "<l><group><name>g</name></group><package><name>p</name></package></l>";
    // xmlReadMemory takes its length as an int, hence the cast. The caller owns the returned
    // document and has to free it.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "list.xml", nullptr, 0);
    ASSERT_NE(doc, nullptr);
    std::vector<std::string> packages;
    {
        // The inner scope ends the capture as soon as the call has been checked, which restores
        // the logger's threshold and its standard error output.
        LogCapture capture;
        // The function is given the first child of the list, not the list element. A null pointer
        // for the groups means that groups are not wanted: each one is reported and passed over,
        // and the result is still true.
        EXPECT_TRUE(readPackageList(xmlDocGetRootElement(doc)->children, packages, nullptr));
        EXPECT_EQ(capture.records(),
                  std::vector<std::string>{"WARNING: ignoring package group named 'g' in config file line 1"});
    }
    EXPECT_EQ(packages, std::vector<std::string>{"p"});
    // The checks since the document was parsed are EXPECT and not ASSERT, so that this line is
    // reached even when one of them fails.
    xmlFreeDoc(doc);
}

// Repository definitions across the defaults file and the device file.
TEST(RepositoryMerge, DeviceFileReplacesADefaultDefinitionWhichMovesToTheEnd)
{
    ConfigFileFixture fixture;
    Config config;
    LogCapture capture;
    ASSERT_TRUE(fixture.readDefaults(config, "<updater>"
                                             "<repository id=\"base\"><location href=\"/default-base\"/></repository>"
                                             "<repository id=\"extra\"><location href=\"/extra\"/></repository>"
                                             "</updater>"));
    ASSERT_TRUE(fixture.readDevice(config, "<updater><repository id=\"base\" enabled=\"false\">"
                                           "<location href=\"/device-base\"/></repository></updater>"));
    // After the defaults the order is local-usb, base, extra. The device definition removes the
    // old base and is appended, which leaves local-usb, extra, base. The count stays at three, but
    // positions taken before the second read no longer fit.
    ASSERT_EQ(config.repositories.size(), 3u);
    EXPECT_EQ(config.repositories[0].id, "local-usb");
    EXPECT_EQ(config.repositories[1].id, "extra");
    EXPECT_TRUE(config.repositories[1].isDefault);
    EXPECT_EQ(config.repositories[2].id, "base");
    EXPECT_EQ(config.repositories[2].location, "/device-base");
    EXPECT_FALSE(config.repositories[2].isEnabled());
    EXPECT_FALSE(config.repositories[2].isDefault);
    EXPECT_TRUE(capture.contains("DEBUG: replacing default definition of repo 'base'"));
}

// While the defaults file is read, the first definition already counts as a default one and may be
// replaced, so no error arises. The same document as a device file fails, see the row SameIdTwice.
// Two entries remain: local-usb and the second base.
TEST(RepositoryMerge, SameIdTwiceInTheDefaultsFileKeepsTheSecond)
{
    ConfigFileFixture fixture;
    Config config;
    ASSERT_TRUE(fixture.readDefaults(config, "<updater>"
                                             "<repository id=\"base\"><location href=\"/first\"/></repository>"
                                             "<repository id=\"base\"><location href=\"/second\"/></repository>"
                                             "</updater>"));
    ASSERT_EQ(config.repositories.size(), 2u);
    EXPECT_EQ(config.repositories[1].location, "/second");
    EXPECT_TRUE(config.repositories[1].isDefault);
}

TEST(RepositoryMerge, DeviceDefinitionCannotBeReplacedByTheDeviceFileAgain)
{
    ConfigFileFixture fixture;
    Config config;
    ASSERT_TRUE(fixture.readDefaults(config, "<updater><repository id=\"base\"><location href=\"/d\"/>"
                                             "</repository></updater>"));
    LogCapture capture;
    EXPECT_FALSE(fixture.readDevice(config, "<updater>"
                                            "<repository id=\"base\"><location href=\"/one\"/></repository>"
                                            "<repository id=\"base\"><location href=\"/two\"/></repository>"
                                            "</updater>"));
    EXPECT_TRUE(capture.contains("ERROR: more than one repository with same ID"));
    // The failed file is applied not at all: the defaults' definition stays.
    EXPECT_EQ(config.repositories.back().location, "/d");
}

class BuiltInUsbReplaced : public ::testing::TestWithParam<bool> {};

// The built-in entry is itself marked as a default, which is why either file may replace it and
// the list stays at one. It is disabled at first, but the replacement has no enabled attribute and
// so becomes enabled. isDefault then follows the file it came from.
TEST_P(BuiltInUsbReplaced, ByEitherFile)
{
    ConfigFileFixture fixture;
    Config config;
    const std::string doc = "<updater><repository id=\"local-usb\"><name>USB</name><location href=\"/mnt/usb\"/>"
                            "</repository></updater>";
    ASSERT_TRUE(GetParam() ? fixture.readDefaults(config, doc) : fixture.readDevice(config, doc));
    ASSERT_EQ(config.repositories.size(), 1u);
    EXPECT_EQ(config.repositories[0].location, "/mnt/usb");
    EXPECT_TRUE(config.repositories[0].isEnabled());
    EXPECT_EQ(config.repositories[0].isDefault, GetParam());
}

// Bool() supplies false and true, the device file and the defaults file.
INSTANTIATE_TEST_SUITE_P(DefaultsOrDevice, BuiltInUsbReplaced, ::testing::Bool());

// The ID has to match in full and with case: neither another capital nor a mere beginning of the
// ID finds the entry, and a miss gives the end iterator.
TEST(FindRepository, ExactMatchOnly)
{
    Config config;
    EXPECT_EQ(findRepository(config.repositories, "local-usb"), config.repositories.begin());
    EXPECT_EQ(findRepository(config.repositories, "Local-usb"), config.repositories.end());
    EXPECT_EQ(findRepository(config.repositories, "local"), config.repositories.end());
}

// Which location the built-in USB definition gets.
TEST(UsbLocation, PrimaryLegacyAndFallback)
{
    TempDir dir;
    const std::string primary = dir.file("mnt-usb-updates");
    const std::string legacy = dir.file("usb1-updates");
    LogCapture capture;

    // Neither directory exists yet: the primary path is returned anyway, and without a record. The
    // steps below build on each other by adding one directory at a time, so their order matters.
    EXPECT_EQ(usbUpdatesLocation(primary, legacy), primary);
    EXPECT_EQ(capture.records(), std::vector<std::string>{});

    // Now only the legacy directory exists, the one combination that selects it, and the fallback
    // is logged as a warning.
    ASSERT_EQ(mkdir(legacy.c_str(), 0755), 0);
    EXPECT_EQ(usbUpdatesLocation(primary, legacy), legacy);
    EXPECT_EQ(capture.records(),
              std::vector<std::string>{"WARNING: falling back to legacy USB update source '" + legacy + "'"});

    ASSERT_EQ(mkdir(primary.c_str(), 0755), 0);
    // The capture still holds the warning of the step before; without clearing it, the empty list
    // expected below could not be seen.
    capture.clear();
    EXPECT_EQ(usbUpdatesLocation(primary, legacy), primary);
    EXPECT_EQ(capture.records(), std::vector<std::string>{});
}

// Only a primary path that does not exist gives way to the legacy one; any other failure to
// examine it keeps it. The legacy directory is created so that a fallback would be possible and
// would show.
TEST(UsbLocation, PrimaryThatCannotBeExaminedIsKept)
{
    TempDir dir;
    writeFile(dir.file("file"), "");
    const std::string legacy = dir.file("legacy");
    ASSERT_EQ(mkdir(legacy.c_str(), 0755), 0);
    // A path through a regular file fails with ENOTDIR, not ENOENT.
    EXPECT_EQ(usbUpdatesLocation(dir.file("file/updates"), legacy), dir.file("file/updates"));
}

}  // namespace

// Typing errors a user makes in a device file: each is a WARNING with the file and the line,
// and the rest of the file is read as before.
TEST(ConfigMistakes, AreWarningsWithFileAndLine)
{
    const struct {
        const char *body;  // inside <updater>, from line 2 on
        std::vector<std::string> warnings;
        bool ok;
    } cases[] = {
        {"<repositroy id=\"a\"><location href=\"/r\"/></repositroy>",
         {"line 2: unknown element 'repositroy' in 'updater', ignored"},
         true},
        {"<log>\n<logger type=\"file\"/></log>",
         {"line 3: 'file' is not a value of 'type' in 'logger' (one of stderr|syslog)"},
         true},
        {"<repository id=\"a\" enabled=\"True\"><location href=\"/r\"/></repository>",
         {"line 2: 'True' is not a value of 'enabled' in 'repository' (one of true|false)"},
         true},
        {"<repository id=\"a\" enable=\"false\">\n<locaton href=\"/r\"/><location href=\"/r\"/></repository>",
         {"line 2: unknown attribute 'enable' of 'repository', ignored",
          "line 3: unknown element 'locaton' in 'repository', ignored"},
         true},
        // Below an unknown element nothing more is said; other vocabularies' attributes pass.
        {"<extra><deeper what=\"x\"/></extra><repository xml:base=\"/\" id=\"a\"><location href=\"/r\"/></repository>",
         {"line 2: unknown element 'extra' in 'updater', ignored"},
         true},
        // A known layout says nothing at all.
        {"<repository id=\"a\" enabled=\"false\" max-index-age=\"3\"><name>A</name><location href=\"/r\"/></repository>"
         "<log level=\"info\"><logger type=\"syslog\"><facility>daemon</facility></logger></log>"
         "<product><name>P</name><packages><release><package><name>r</name></package></release>"
         "<addons><group><name>g</name></group></addons></packages></product>"
         "<user-agent><base>b</base><prodname>p</prodname></user-agent>",
         {},
         true},
    };
    for (const auto &c : cases) {
        ConfigFileFixture fixture;
        Config config;
        LogCapture capture(WARNING);
        EXPECT_EQ(fixture.readDevice(config, std::string("<updater>\n") + c.body + "</updater>"), c.ok) << c.body;
        std::vector<std::string> expected;
        for (const std::string &warning : c.warnings)
            expected.push_back("WARNING: configuration file '" + fixture.dir().file("updater.conf") + "' " + warning);
        EXPECT_EQ(capture.records(), expected) << c.body;
    }
}

// Files no one meant as a configuration: each fails with a record of why, in bounded time.
TEST(ConfigMistakes, FilesThatAreNoConfiguration)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo.conf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir.file("big.conf");
    {
        std::string body = "<updater>";
        body.append(MAX_CONFIG_FILE_SIZE, ' ');
        writeFile(big, body + "</updater>");
    }
    const std::string empty = dir.file("empty.conf");
    writeFile(empty, "");
    const std::string binary = dir.file("binary.conf");
    writeFile(binary, std::string("\x7f"
                                  "ELF\x02\x01\x01\0\0\0\xff\xfe",
                                  12));
    // Entities that would expand to gigabytes: the XML library's amplification bound stops it.
    std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE updater [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    for (char level = 'b'; level <= 'k'; ++level) {
        bomb += std::string("<!ENTITY ") + level + " \"";
        for (int i = 0; i < 10; ++i)
            bomb += std::string("&") + static_cast<char>(level - 1) + ";";
        bomb += "\">";
    }
    bomb += "]><updater><product><name>&k;</name></product></updater>";
    const std::string bombPath = dir.file("bomb.conf");
    writeFile(bombPath, bomb);
    const struct {
        std::string path;
        const char *reason;  // in the record after the failure's own; null: the parser's diagnostics
    } cases[] = {{fifo, "not a regular file"},
                 {big, "larger than 1048576 bytes"},
                 {dir.path(), "not a regular file"},
                 {empty, nullptr},
                 {binary, nullptr},
                 {bombPath, nullptr}};
    for (const auto &c : cases) {
        Config config;
        LogCapture capture;
        EXPECT_FALSE(readConfigFile(config, c.path, false, dir.file("proxy.conf"))) << c.path;
        EXPECT_EQ(config.productName, "") << c.path;
        if (c.reason)
            EXPECT_TRUE(capture.contains("ERROR: configuration file '" + c.path + "': " + c.reason)) << c.path;
        else
            EXPECT_FALSE(capture.records().empty()) << c.path;
    }
}
