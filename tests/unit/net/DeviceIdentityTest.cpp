#include "net/DeviceIdentity.h"

#include "NetTestSupport.h"
#include "net/NetParameters.h"
#include "net/URLFetcher.h"

#include <gtest/gtest.h>

#include <set>

using namespace nettest;

namespace {

// Known answers: the passwords the device family's servers expect for these records.
const std::string CORE_RECORD = "device-0001-core01-01";  // revision field "01-01"
// Like the core record, exactly 21 characters long, of which the last five are the revision field.
const std::string MAIN_RECORD = "device-0001-main02-12";  // revision field "02-12"
const std::string ONE_RECORD_PASSWORD = "uYItC6v-zn6i";
// Has the revision field of MAIN_RECORD, so this pair yields a password without the workaround
// that CORE_RECORD needs beside MAIN_RECORD.
const std::string FIXED_CORE_RECORD = "device-0001-core02-12";
const std::string TWO_RECORD_PASSWORD = "vNrkRX5F6YEP";  // FIXED_CORE_RECORD then MAIN_RECORD
const std::string WORKAROUND_PASSWORD = "YM7kO0Bnl1bo";  // core record hashed as "...01-12"

TEST(CpuInfo, ReadsSerialRevisionAndPlatform)
{
    TempDir dir;
    const std::string path = dir.file("cpuinfo");
    struct Case {
        std::string content;
        DeviceIdentity expected;
        std::vector<std::string> records;
    };
    const std::string longSerial(70, 's');
    const std::vector<Case> cases = {
        {"processor\t: 0\nSerial\t\t: X\nRevision\t: Y\nHardware\t: Moriel\n", {"X", "Y", 2}, {}},
        {"Hardware\t: Tarvel\nSerial : 1\nRevision : 2\n", {"1", "2", 1}, {}},
        {"Hardware\t: ulmetra\nSerial : 1\nRevision : 2\n", {"1", "2", 3}, {}},
        {"Hardware\t: Moriel-but-longer-than-fifteen\nSerial : 1\nRevision : 2\n",
         {"1", "2", 0},
         {"WARNING: unknown hardware 'Moriel-but-long'"}},
        {"Hardware\t: moriel\nSerial : 1\nRevision : 2\n", {"1", "2", 0}, {"WARNING: unknown hardware 'moriel'"}},
        {"Serial\t\t: \nRevision\t: 0210\n",
         {"", "0210", 0},
         {"DEBUG: malformed Serial line in '" + path + "'", "DEBUG: no Serial in '" + path + "'"}},
        {"Serial : " + longSerial + "\nRevision : 123456789\nHardware\n",
         {std::string(63, 's'), "12345678", 0},
         {"DEBUG: malformed Hardware line in '" + path + "'"}},
        {"Serial : old\nSerial : new\nRevision :\n",
         {"new", "", 0},
         {"DEBUG: malformed Revision line in '" + path + "'", "DEBUG: no Revision in '" + path + "'"}},
    };
    for (const Case &c : cases) {
        writeFile(path, c.content);
        LogCapture log(DEBUG);
        const DeviceIdentity identity = readCpuInfo(path);
        EXPECT_EQ(identity.serial, c.expected.serial) << c.content;
        EXPECT_EQ(identity.revision, c.expected.revision) << c.content;
        EXPECT_EQ(identity.platform, c.expected.platform) << c.content;
        EXPECT_EQ(log.records(), c.records) << c.content;
    }

    LogCapture log(DEBUG);
    const DeviceIdentity none = readCpuInfo(dir.file("absent"));
    EXPECT_TRUE(none.serial.empty() && none.revision.empty());
    EXPECT_EQ(log.records(), std::vector<std::string>{"ERROR: failed opening '" + dir.file("absent") +
                                                      "' for initialization: 'No such file or directory'"});
}

TEST(UserAgent, SerialInParenthesesWhenKnown)
{
    // Without a serial the whole parenthesis goes, product name included.
    EXPECT_EQ(userAgentText("B", "P", "S"), "B/1.8.2 (P-S)");
    EXPECT_EQ(userAgentText("B", "P", ""), "B/1.8.2");
    LogCapture log(DEBUG);
    // Product and revision are joined by a hyphen. Without a revision the name is empty, which
    // initDefaultCredentials() treats as a failure.
    EXPECT_EQ(defaultUserName("P", "0210"), "P-0210");
    EXPECT_EQ(defaultUserName("P", ""), "");
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"DEBUG: default http user initialized to 'P-0210'", "DEBUG: no HW Revision"}));
}

// Supplies secret data files whose names carry their position in the table, since the order in
// which they are tried affects the password.
class SecretDataTest : public ::testing::Test {
protected:
    // The five data files in table order; content of each, or absent.
    std::vector<std::string> files(const std::vector<std::optional<std::string>> &contents)
    {
        // Absent entries get a path too, so positions in the result match those in contents. A
        // second call within one test reuses the names data0, data1 and so on: it overwrites
        // earlier files, but an absent entry does not remove one.
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < contents.size(); ++i) {
            paths.push_back(m_dir.file("data" + std::to_string(i)));
            if (contents[i])
                writeFile(paths.back(), *contents[i]);
        }
        return paths;
    }
    TempDir m_dir;
};

TEST_F(SecretDataTest, PasswordFromOneOrTwoRecords)
{
    // One byte short of a full record, so the file is passed over like a missing one.
    const std::string shortRecord = CORE_RECORD.substr(0, 20);
    // Tarvel needs two full records and hashes them in table order, here data0 and data3 with the
    // gap between them skipped. The other platforms take the first full record they find. With too
    // few records the password is empty.
    struct Case {
        const char *name;
        int platform;
        std::vector<std::optional<std::string>> contents;
        std::string password;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"one record", PLATFORM_MORIEL, {CORE_RECORD}, ONE_RECORD_PASSWORD},
        {"only the first 21 bytes count", PLATFORM_ULMETRA, {CORE_RECORD + "trailing bytes"}, ONE_RECORD_PASSWORD},
        {"missing and short files passed over", PLATFORM_UNKNOWN,
         {std::nullopt, shortRecord, std::nullopt, std::nullopt, CORE_RECORD}, ONE_RECORD_PASSWORD},
        {"platform 1 needs two records", PLATFORM_TARVEL,
         {FIXED_CORE_RECORD, std::nullopt, std::nullopt, MAIN_RECORD}, TWO_RECORD_PASSWORD},
        {"platform 1 with one record", PLATFORM_TARVEL,
         {CORE_RECORD, std::nullopt, shortRecord, std::nullopt, std::nullopt}, ""},
        {"no secret data", PLATFORM_MORIEL, {std::nullopt, std::nullopt}, ""},
    };
    // clang-format on
    for (const Case &c : cases) {
        // A new directory for each case, so that a file of an earlier one cannot appear where this
        // case expects none.
        TempDir dir;
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < c.contents.size(); ++i) {
            paths.push_back(dir.file("data" + std::to_string(i)));
            if (c.contents[i])
                writeFile(paths.back(), *c.contents[i]);
        }
        LogCapture log(DEBUG);
        const std::string password = deriveDefaultPassword(c.platform, paths);
        EXPECT_EQ(password, c.password) << c.name;
        // Comparing the two flags checks both directions: the message appears exactly when the
        // password is empty.
        EXPECT_EQ(log.contains("DEBUG: failed reading secret data"), c.password.empty()) << c.name;
        // Searching for an empty string succeeds at position 0, so the check below would fail for
        // cases without a password.
        if (!c.password.empty()) {
            EXPECT_EQ(log.text().find(c.password), std::string::npos);
        }
    }
}

TEST_F(SecretDataTest, FailedFilesAreNamed)
{
    // The first file fails to open, the second opens but holds just five bytes, and the third
    // supplies the record. The first two leave different messages, the third none.
    const auto paths = files({std::nullopt, std::string("short"), CORE_RECORD});
    LogCapture log(DEBUG);
    EXPECT_EQ(deriveDefaultPassword(PLATFORM_MORIEL, paths), ONE_RECORD_PASSWORD);
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "DEBUG: failed opening secret data file '" + paths[0] + "': No such file or directory",
                                 "DEBUG: failed reading data from '" + paths[1] + "'",
                             }));
}

TEST_F(SecretDataTest, HardwareRevision212Workaround)
{
    // A core record with 01-01 followed by a main record with 02-12 is the pair that brings in the
    // workaround. On Tarvel both records are read, so the combination can be noticed.
    const auto paths = files({CORE_RECORD, MAIN_RECORD});
    {
        LogCapture log(TRACE);
        EXPECT_EQ(deriveDefaultPassword(PLATFORM_TARVEL, paths), WORKAROUND_PASSWORD);
        EXPECT_TRUE(log.contains("TRACE: bad core EEPROM data, using workaround for HW rev 2.12"));
    }
    // Same records on another platform: one record, no workaround.
    EXPECT_EQ(deriveDefaultPassword(PLATFORM_MORIEL, paths), ONE_RECORD_PASSWORD);
    // A core record with another revision is hashed as it is.
    const auto other = files({std::string("device-0001-core01-02"), MAIN_RECORD});
    // The first capture ended with its block, so its workaround message cannot show up here.
    LogCapture log(TRACE);
    // There is no known answer for this pair, so just the length is checked. The earlier
    // expectations had to come first, because files() has meanwhile overwritten data0.
    EXPECT_EQ(deriveDefaultPassword(PLATFORM_TARVEL, other).size(), 12u);
    EXPECT_FALSE(log.contains("TRACE: bad core EEPROM data, using workaround for HW rev 2.12"));
}

TEST_F(SecretDataTest, PasswordsUseTheWholeAlphabet)
{
    std::set<char> seen;
    for (int i = 0; i < 64; ++i) {
        // The text has 14 characters and the number seven digits, which makes the 21 bytes of a
        // record. Starting at 1000000 keeps the length constant and the changing digits inside the
        // part that is hashed.
        const auto paths = files({std::string("record number ") + std::to_string(1000000 + i)});
        const std::string password = deriveDefaultPassword(PLATFORM_MORIEL, paths);
        ASSERT_EQ(password.size(), 12u);
        seen.insert(password.begin(), password.end());
    }
    // 64 passwords of 12 characters give 768 draws from an alphabet of 64, so nearly every
    // character should occur. A narrower encoding such as hexadecimal would stop at 16. The inputs
    // are fixed, so the result is the same on each run.
    EXPECT_GT(seen.size(), 60u);
    // The cast is needed because isalnum() is undefined for negative char values.
    for (char ch : seen)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << ch;
}

TEST_F(SecretDataTest, DefaultCredentialNeedsPasswordAndUserName)
{
    const auto good = files({CORE_RECORD});
    struct Case {
        const char *name;
        DeviceIdentity identity;
        std::vector<std::string> paths;
        bool ok;
        const char *error;
    };
    const std::vector<Case> cases = {
        {"complete", {"S", "0210", PLATFORM_MORIEL}, good, true, nullptr},
        {"no revision",
         {"S", "", PLATFORM_MORIEL},
         good,
         false,
         "DEBUG: cannot recover default user name for authentication"},
        {"no secret data",
         {"S", "0210", PLATFORM_TARVEL},
         good,
         false,
         "DEBUG: cannot recover default password for authentication"},
    };
    for (const Case &c : cases) {
        CredentialStore store;
        store.append({"/old", "", "old", "old"});
        LogCapture log(TRACE);
        EXPECT_EQ(initDefaultCredentials(store, "P", c.identity, c.paths), c.ok) << c.name;
        if (c.ok) {
            ASSERT_EQ(store.size(), 1u);
            const Credential &credential = store.credentials()[0];
            EXPECT_EQ(credential.path, "/");
            EXPECT_EQ(credential.realm, "");
            EXPECT_EQ(credential.user, "P-0210");
            EXPECT_EQ(credential.password, ONE_RECORD_PASSWORD);
            EXPECT_TRUE(log.contains("TRACE: default user 'P-0210'"));
            // Offered for any realm and every path below "/".
            EXPECT_NE(store.next("any realm", "/repo/repodata/repomd.xml"), nullptr);
        } else {
            EXPECT_EQ(store.size(), 0u) << c.name;
            EXPECT_TRUE(log.contains(c.error)) << c.name << "\n" << log.text();
        }
        EXPECT_EQ(log.text().find(ONE_RECORD_PASSWORD), std::string::npos);
    }
}

TEST(FetcherInit, SetsIdentityOnceAndWarnsWithoutDefaultCredential)
{
    TempDir dir;
    NetworkSettings settings;
    settings.userAgentBase = "B";
    settings.userAgentProduct = "P";
    NetParameters::reset();
    NetParameters::s_sCpuInfoPath = dir.file("cpuinfo");
    writeFile(NetParameters::s_sCpuInfoPath, "Serial : 42\nHardware : Tarvel\n");
    NetParameters::s_vSecretDataPaths = {dir.file("missing")};
    {
        // Hardware without the identity is quiet at INFO: only a server that asks for the
        // default credential makes its absence an error.
        LogCapture log(INFO);
        URLFetcher::init(settings);
        EXPECT_EQ(log.records(), std::vector<std::string>{});
    }
    EXPECT_TRUE(URLFetcher::initialized());
    EXPECT_EQ(URLFetcher::userAgent(), "B/1.8.2 (P-42)");
    EXPECT_EQ(URLFetcher::serial(), "42");
    EXPECT_EQ(URLFetcher::platform(), PLATFORM_TARVEL);
    EXPECT_EQ(URLFetcher::defaultCredentials().size(), 0u);

    // Later calls change nothing.
    settings.userAgentBase = "Other";
    LogCapture log(TRACE);
    URLFetcher::init(settings);
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(URLFetcher::userAgent(), "B/1.8.2 (P-42)");
    NetParameters::reset();
}

}  // namespace
