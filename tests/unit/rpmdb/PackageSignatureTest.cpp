/*
 * Checks how RpmDB reads the public keys of an rpm database, decides whether a key ID belongs to
 * one of them, and accepts or refuses packages by their signature. The databases, keys and signed
 * packages come from the shared RpmFixtures, and OpenDB points rpm at one database for as long as
 * it lives. Whole package files go through checkPackageSignature() in a table, while headers put
 * together byte by byte go to checkHeaderSignature(). Log records are compared closely, because
 * they show what the return value cannot, such as whether an answer came from the cache.
 */
#include "rpmdb/PackageSignature.h"

#include "rpmdb/RpmHandles.h"
#include "support/Logger.h"
#include "testsupport/TestSupport.h"
#include "unit/rpmdb/RpmTestFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

RpmFixtures &fx()
{
    return RpmFixtures::get();
}

std::vector<uint8_t> fileBytes(const std::string &path)
{
    const std::string text = readFile(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Reads two digits for each byte, the first pair into the first byte, so "0123456789abcdef" starts
// with 0x01, 0x23. If whole pairs are missing, substr() or stoi() throws.
PGPKeyID keyIDFromHex(const std::string &hex)
{
    PGPKeyID id{};
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return id;
}

// A record shorter than the prefix simply compares unequal, so no length check is needed.
bool containsPrefix(const std::vector<std::string> &records, const std::string &prefix)
{
    return std::any_of(records.begin(), records.end(),
                       [&](const std::string &r) { return r.compare(0, prefix.size(), prefix) == 0; });
}

// An RpmDB opened on one of the fixture databases.
class OpenDB {
public:
    // The result of open() is stored rather than asserted, because a gtest ASSERT cannot be used
    // in a constructor. Each test asks ok() before it uses the database.
    explicit OpenDB(const std::string &name) : m_path("_dbpath", fx().db(name)) { m_bOpen = m_db.open(false); }
    RpmDB &operator*() { return m_db; }
    RpmDB *operator->() { return &m_db; }
    bool ok() const { return m_bOpen; }

private:
    // Declared before m_db on purpose: members are built in this order and destroyed in reverse,
    // so the macro is set before the database is opened and the database goes away before the
    // macro does.
    ScopedMacro m_path;
    RpmDB m_db;
    bool m_bOpen = false;
};

// Stops a test before its body if the fixtures could not be set up, since database paths, key
// files and key IDs are taken from them.
class TrustedKeysTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fx().ok()); }
};

TEST_F(TrustedKeysTest, HasPublicKeys)
{
    // Having an entry is not the same as having a usable key. For badkey the search must not give
    // up at the first entry, and of the two databases that answer false only nokeys reports that
    // no keys were found.
    const struct {
        const char *db;
        bool has;
        std::vector<std::string> records;
    } cases[] = {
        {"main", true, {}},
        {"badkey", true, {}},  // the first key entry has no key text, the second has
        {"nokeytag", false, {}},
        {"nokeys", false, {"TRACE: no public keys found in rpm db"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.db);
        // Opened anew for each row, so no state of the previous database can affect the answer.
        OpenDB db(c.db);
        ASSERT_TRUE(db.ok());
        LogCapture log;
        EXPECT_EQ(db->hasPublicKeys(), c.has);
        EXPECT_EQ(log.records(), c.records);
        // Walking the keys must not leave elements behind in the transaction set, which the same
        // RpmDB also uses to check packages.
        EXPECT_EQ(rpmtsNElements(db->transactionSet()), 0);
    }
}

TEST_F(TrustedKeysTest, ReadPublicKeysDecodesEveryKeyInDatabaseOrder)
{
    OpenDB db("main");
    ASSERT_TRUE(db.ok());
    LogCapture log;
    const PublicKeyList keys = db->readPublicKeys();
    EXPECT_EQ(log.records(), (std::vector<std::string>{"DEBUG: read 3 public keys from RPM DB"}));
    // Fatal, because the lines below index three elements.
    ASSERT_EQ(keys.size(), 3u);
    // What rpm keeps is the key as gpg exported it.
    EXPECT_EQ(keys[0], fileBytes(fx().key("trusted") + "/key.gpg"));
    EXPECT_EQ(keys[1], fileBytes(fx().key("sub") + "/key.gpg"));
    EXPECT_EQ(keys[2], fileBytes(fx().key("dsa") + "/key.gpg"));
}

TEST_F(TrustedKeysTest, ReadPublicKeysPassesOverBadText)
{
    {
        // The inner block ends this database and its path setting before the next one is opened.
        OpenDB db("badkey");
        ASSERT_TRUE(db.ok());
        LogCapture log;
        const PublicKeyList keys = db->readPublicKeys();
        // A bad entry costs a warning and nothing more: the other key is still returned, and the
        // count in the second record covers decoded keys only, hence 1.
        EXPECT_EQ(log.records(), (std::vector<std::string>{"WARNING: failed base64 decode of public key data",
                                                           "DEBUG: read 1 public keys from RPM DB"}));
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0], fileBytes(fx().key("trusted") + "/key.gpg"));
    }
    OpenDB db("nokeys");
    ASSERT_TRUE(db.ok());
    LogCapture log;
    EXPECT_TRUE(db->readPublicKeys().empty());
    EXPECT_EQ(log.records(), (std::vector<std::string>{"TRACE: no public keys found in rpm db",
                                                       "DEBUG: read 0 public keys from RPM DB"}));
}

// Asks for each ID twice. The first call writes exactly one record and the second must give the
// same answer in silence, which shows that a "no" is remembered as well as a "yes". The IDs cover
// a primary key, a signing subkey, a DSA key and two that the database lacks.
TEST_F(TrustedKeysTest, IsKeyTrustedLooksUpEachKeyOnce)
{
    OpenDB db("main");
    ASSERT_TRUE(db.ok());
    const struct {
        std::string hex;
        bool trusted;
    } cases[] = {
        {fx().keyID("trusted"), true},    {fx().keyID("sub"), true},  // the signing subkey of an imported key
        {fx().primaryKeyID("sub"), true}, {fx().keyID("dsa"), true},
        {fx().keyID("stranger"), false},  {"0123456789abcdef", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        LogCapture log;
        EXPECT_EQ(db->isKeyTrusted(keyIDFromHex(c.hex)), c.trusted);
        EXPECT_EQ(log.records(), (std::vector<std::string>{"TRACE: key " + c.hex + (c.trusted ? "" : " not") +
                                                           " found as entry in pubkey DB"}));
        // Emptied so that the next comparison sees the second call alone.
        log.clear();
        // The second question is answered from the cache, without a database walk.
        EXPECT_EQ(db->isKeyTrusted(keyIDFromHex(c.hex)), c.trusted);
        EXPECT_EQ(log.records(), std::vector<std::string>{});
    }
    EXPECT_EQ(rpmtsNElements(db->transactionSet()), 0);
}

TEST_F(TrustedKeysTest, IsKeyTrustedWithoutKeyEntries)
{
    OpenDB db("nokeys");
    ASSERT_TRUE(db.ok());
    const std::string hex = fx().keyID("trusted");
    LogCapture log;
    EXPECT_FALSE(db->isKeyTrusted(keyIDFromHex(hex)));
    EXPECT_FALSE(db->isKeyTrusted(keyIDFromHex(hex)));
    // Two calls but one record: the negative answer is remembered even when the database has no
    // key entry to walk over.
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"TRACE: key " + hex + " not found while initializing iterator"}));
}

// ---- package files ---------------------------------------------------------------------

struct PackageCase {
    // Also becomes the test's name in gtest, so it must be unique and hold only letters, digits
    // and underscores.
    const char *name;
    const char *db;
    // A "tmp:" prefix sends path() to the suite's temporary directory; other names are looked up
    // among the fixture packages.
    std::string file;  // a fixture package, or a path made by the test
    bool accepted;
    // {stranger} and {trusted} stand for key IDs and are filled in by the test when it runs,
    // because the IDs come from the fixtures.
    std::vector<std::string> errors;  // the ERROR records, in order
};

class PackageSignatureTest : public ::testing::TestWithParam<PackageCase> {
protected:
    // Runs once before the first row, so the altered package is written a single time and shared
    // by the rows.
    static void SetUpTestSuite()
    {
        s_dir = new TempDir();
        // A copy of a well signed package whose header text was changed after signing.
        std::string bytes = readFile(RpmFixtures::get().rpm("alpha-1.0-1.noarch.rpm"));
        const size_t at = bytes.find("Test package alpha");
        // If the text were not found, the index below would lie outside the string.
        ASSERT_NE(at, std::string::npos);
        // Offset 17 is the last letter of the 18 characters, so "alpha" becomes "alphX". The
        // length stays the same, which keeps the header's structure intact and leaves the content
        // as the only difference.
        bytes[at + 17] = 'X';
        writeFile(s_dir->file("tampered-1.0-1.noarch.rpm"), bytes);
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    static std::string path(const std::string &file)
    {
        if (file.rfind("tmp:", 0) == 0)
            return s_dir->file(file.substr(4));
        return fx().rpm(file);
    }

    // A raw pointer, so the directory is removed in TearDownTestSuite() and not at some point
    // during static destruction.
    static TempDir *s_dir;
};

TempDir *PackageSignatureTest::s_dir = nullptr;

std::vector<std::string> errorsOf(const std::vector<std::string> &records)
{
    std::vector<std::string> out;
    for (const std::string &r : records)
        if (r.rfind("ERROR: ", 0) == 0)
            out.push_back(r);
    return out;
}

// Compares the answer and the ERROR records; lower levels are filtered out by errorsOf(), so a row
// need not list the steps of the check.
TEST_P(PackageSignatureTest, Check)
{
    ASSERT_TRUE(fx().ok());
    const PackageCase &c = GetParam();
    OpenDB db(c.db);
    ASSERT_TRUE(db.ok());
    rpmts ts = db->transactionSet();
    // Flags chosen by the test are set first, so that the comparison at the end shows that the
    // check puts back what it found and not some default.
    rpmtsSetVSFlags(ts, RPMVSF_NOHDRCHK | RPMVSF_NOSHA1HEADER);
    LogCapture log;
    EXPECT_EQ(db->checkPackageSignature(path(c.file)), c.accepted);
    std::vector<std::string> expected = c.errors;
    for (std::string &record : expected) {
        // Replaces the first occurrence of each placeholder. Records without one stay as they are.
        for (const char *key : {"stranger", "trusted"}) {
            const std::string mark = std::string("{") + key + "}";
            if (const std::size_t at = record.find(mark); at != std::string::npos)
                record.replace(at, mark.size(), fx().keyID(key));
        }
    }
    EXPECT_EQ(errorsOf(log.records()), expected);
    // Whatever the outcome, the verify flags are back and the set is empty.
    EXPECT_EQ(rpmtsVSFlags(ts), RPMVSF_NOHDRCHK | RPMVSF_NOSHA1HEADER);
    EXPECT_EQ(rpmtsNElements(ts), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Packages, PackageSignatureTest,
    ::testing::Values(
        PackageCase{"trustedRsa", "main", "alpha-1.0-1.noarch.rpm", true, {}},
        PackageCase{"trustedSubkey", "main", "subsigned-1.0-1.noarch.rpm", true, {}},
        PackageCase{"trustedDsa", "main", "dsasigned-1.0-1.noarch.rpm", true, {}},
        PackageCase{"unsigned", "main", "plain-1.0-1.noarch.rpm", false,
                    {"ERROR: no acceptable signature on package 'plain-1.0-1.noarch.rpm'"}},
        // A key the database lacks is named after the failure ({name}: that key's ID).
        PackageCase{"keyNotImported", "main", "foreign-1.0-1.noarch.rpm", false,
                    {"ERROR: failed verifying package 'foreign-1.0-1.noarch.rpm'",
                     "ERROR: package 'foreign-1.0-1.noarch.rpm' is signed by key ID {stranger}, which is not imported "
                     "into the rpm database"}},
        PackageCase{"databaseWithoutKeys", "nokeys", "alpha-1.0-1.noarch.rpm", false,
                    {"ERROR: failed verifying package 'alpha-1.0-1.noarch.rpm'",
                     "ERROR: package 'alpha-1.0-1.noarch.rpm' is signed by key ID {trusted}, which is not imported "
                     "into the rpm database"}},
        PackageCase{"tamperedHeader", "main", "tmp:tampered-1.0-1.noarch.rpm", false,
                    {"ERROR: failed verifying package 'tampered-1.0-1.noarch.rpm'"}},
        PackageCase{"missingFile", "main", "tmp:missing-1.0-1.noarch.rpm", false,
                    {"ERROR: failed opening 'missing-1.0-1.noarch.rpm' to check signature: No such file or directory"}}),
    [](const auto &paramInfo) { return std::string(paramInfo.param.name); });
// clang-format on

TEST_F(TrustedKeysTest, SecondPackageOfAKeyNeedsNoLookup)
{
    OpenDB db("main");
    ASSERT_TRUE(db.ok());
    // The record that a first lookup of this key writes. It is expected for alpha and must be
    // missing for beta, which is signed by the same key.
    const std::string keyRecord = "TRACE: key " + fx().keyID("trusted") + " found as entry in pubkey DB";
    LogCapture log;
    ASSERT_TRUE(db->checkPackageSignature(fx().rpm("alpha-1.0-1.noarch.rpm")));
    EXPECT_TRUE(log.contains("TRACE: dumping RSA data to stderr"));
    EXPECT_TRUE(log.contains("TRACE: found v4 signature with key ID " + fx().keyID("trusted")));
    EXPECT_TRUE(log.contains(keyRecord));
    // Without this the records of the first package would still be there and the checks for
    // absence would fail.
    log.clear();
    ASSERT_TRUE(db->checkPackageSignature(fx().rpm("beta-2.0-3.noarch.rpm")));
    EXPECT_TRUE(log.contains("TRACE: found v4 signature with key ID " + fx().keyID("trusted")));
    EXPECT_FALSE(log.contains(keyRecord));
    // Wider than the line above: the prefix also catches a lookup of another key or one that ends
    // in "not found".
    EXPECT_FALSE(containsPrefix(log.records(), "TRACE: key "));
}

TEST_F(TrustedKeysTest, DsaSignatureIsReadWithTheRsaCheckOff)
{
    OpenDB db("main");
    ASSERT_TRUE(db.ok());
    LogCapture log;
    ASSERT_TRUE(db->checkPackageSignature(fx().rpm("dsasigned-1.0-1.noarch.rpm")));
    // The RSA record must be absent and the DSA one present, so the key ID checked below was read
    // from DSA output.
    EXPECT_FALSE(log.contains("TRACE: dumping RSA data to stderr"));
    EXPECT_TRUE(log.contains("TRACE: dumping DSA data to stderr"));
    EXPECT_TRUE(log.contains("TRACE: found v4 signature with key ID " + fx().keyID("dsa")));
}

// ---- the signature data of one header --------------------------------------------------

std::vector<uint8_t> v4Signature(int sigType, const std::string &issuerHex)
{
    // The issuer subpacket of OpenPGP: a length of 9, counting the type byte and the eight bytes
    // of the key ID, then type 16.
    std::vector<uint8_t> issuer = {9, 16};
    const PGPKeyID id = keyIDFromHex(issuerHex);
    issuer.insert(issuer.end(), id.begin(), id.end());
    // The fixed part of a version 4 signature: version, signature type, key and hash algorithms,
    // an empty hashed area, and the length of the unhashed area. That area is the issuer
    // subpacket, 2 + 8 = 10 bytes.
    std::vector<uint8_t> body = {4, static_cast<uint8_t>(sigType), 1, 10, 0, 0, 0, static_cast<uint8_t>(issuer.size())};
    body.insert(body.end(), issuer.begin(), issuer.end());
    // The two leading hash bytes, then a number one bit long. They are made up: the parser needs
    // them to be present, but they match no content.
    body.insert(body.end(), {0xab, 0xcd, 0x00, 0x01, 0x01});
    // One length byte is enough for a body under 192 bytes; this one has 8 + 10 + 5 = 23.
    std::vector<uint8_t> packet = {0xc2, static_cast<uint8_t>(body.size())};
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// Follows checkHeaderSignature() through its stages: fetch the tag, extract the packets, parse the
// signature, take the key ID and look it up. Each refused row stops at one of them, and its record
// names the stage. The row "trusted" passes with a made-up signature value, so this method judges
// the key ID and does not verify the signature itself.
TEST_F(TrustedKeysTest, CheckHeaderSignatureOfHandBuiltHeaders)
{
    OpenDB db("main");
    ASSERT_TRUE(db.ok());
    const std::vector<uint8_t> trusted = v4Signature(0, fx().keyID("trusted"));
    const std::vector<uint8_t> stranger = v4Signature(0, fx().keyID("stranger"));
    // Names a trusted key but has signature type 1. It is refused because no key ID is taken from
    // a signature of that type.
    const std::vector<uint8_t> text = v4Signature(1, fx().keyID("trusted"));
    std::vector<uint8_t> v5 = trusted;
    // Index 2 is the version byte, behind the packet's tag and length.
    v5[2] = 5;
    const std::vector<uint8_t> garbage = {0x01, 0x02, 0x03};
    // A complete packet with a different tag than 0xc2. It passes extraction and fails only at
    // parsing, one stage later than the garbage above.
    const std::vector<uint8_t> noSignature = {0xc6, 0x01, 0x04};
    const std::string strangerHex = fx().keyID("stranger");
    const struct {
        const char *name;
        const std::vector<uint8_t> *data;  // null: the tag holds a string
        bool accepted;
        std::vector<std::string> records;  // DEBUG and above
    } cases[] = {
        {"trusted", &trusted, true, {}},
        {"notTrusted",
         &stranger,
         false,
         {"DEBUG: RSA signing key ID " + strangerHex + " for package 'p' is not trusted"}},
        {"canonicalText", &text, false, {"ERROR: could not find key ID from RSA header from package 'p'"}},
        {"version5",
         &v5,
         false,
         {"ERROR: signature packet version 5 unknown",
          "ERROR: failed parsing signature data from RSA header from package 'p'"}},
        {"noSignaturePacket",
         &noSignature,
         false,
         {"ERROR: failed parsing signature data from RSA header from package 'p'"}},
        {"garbage", &garbage, false, {"ERROR: failed extracting RSA header packets from package 'p'"}},
        {"notBinary", nullptr, false, {"ERROR: failed to get RSA header entry from package 'p'"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rpmtest::HeaderBuilder h;
        h.nvr("p", "1", "1");
        if (c.data)
            h.put(RPMTAG_RSAHEADER, RPM_BIN_TYPE, c.data->data(), static_cast<rpm_count_t>(c.data->size()));
        else
            h.str(RPMTAG_RSAHEADER, "not packets");
        LogCapture log(DEBUG);
        EXPECT_EQ(db->checkHeaderSignature(h.get(), RPMTAG_RSAHEADER, "RSA", "p"), c.accepted);
        EXPECT_EQ(log.records(), c.records);
    }
    // A header that lacks the tag is refused without any record, whereas a tag of the wrong type
    // is reported as an error.
    rpmtest::HeaderBuilder bare;
    bare.nvr("p", "1", "1");
    LogCapture log;
    EXPECT_FALSE(db->checkHeaderSignature(bare.get(), RPMTAG_DSAHEADER, "DSA", "p"));
    EXPECT_EQ(log.records(), std::vector<std::string>{});
}

}  // namespace
