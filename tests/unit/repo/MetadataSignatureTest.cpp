/*
 * Checks how trusted keys are read from the rpm database, written to a temporary keyring and
 * handed to gpgv to verify a repository index, and what is logged on failure. The fixture puts a
 * script named gpgv first on PATH; it saves its arguments and a copy of the keyring, so tests can
 * inspect both after the keyring is gone. SetUp lists the keyring files in /tmp and TearDown
 * expects no new ones, so clean-up is checked after the tests as well. Keys, databases and signed
 * files come from the shared RpmFixtures environment.
 */
#include "repo/MetadataSignature.h"

#include "support/Logger.h"
#include "support/TempFile.h"
#include "testsupport/TestSupport.h"
#include "unit/rpmdb/RpmTestFixtures.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Registered during static initialization, before the tests run, so the fixtures are set up ahead
// of them. GoogleTest takes ownership of the object.
static auto *const s_rpmFixtures = ::testing::AddGlobalTestEnvironment(new RpmFixtures);

namespace {

RpmFixtures &fx()
{
    return RpmFixtures::get();
}

// Splits at newlines. A final newline adds no empty entry, so "a\nb\n" gives two lines, while an
// empty line in the middle is kept.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return out;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::set<std::string> keyringFiles()
{
    std::set<std::string> names;
    DIR *dir = opendir("/tmp");
    if (!dir)
        return names;
    while (const dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        // The prefix "updater." has 8 characters and the random part 6, hence the 14.
        if (name.rfind("updater.", 0) == 0 && name.size() == 14)
            names.insert(name);
    }
    closedir(dir);
    return names;
}

// Keyring files of other test processes come and go within moments; one left behind by the
// check under test stays.
::testing::AssertionResult noKeyringLeft(const std::set<std::string> &before)
{
    std::vector<std::string> left;
    // Forty looks 50 ms apart give files of other processes about two seconds to vanish; the first
    // look that finds nothing new ends the wait.
    for (int i = 0; i < 40; ++i) {
        const std::set<std::string> now = keyringFiles();
        left.clear();
        // Needs both ranges sorted, which std::set guarantees. Files present before the test are
        // left out of the result.
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(left));
        if (left.empty())
            return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure() << "left in /tmp: " << left.front();
}

// Keeps the order of the names, because callers compare the keys with lists and keyring bytes in
// which order counts.
TrustedKeyList keysOf(const std::vector<const char *> &names)
{
    TrustedKeyList keys;
    for (const char *name : names)
        keys.push_back(readFile(fx().key(name) + "/key.gpg"));
    return keys;
}

std::string concatenated(const TrustedKeyList &keys)
{
    std::string all;
    for (const std::string &k : keys)
        all += k;
    return all;
}

class MetadataSignatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // gpgv gets a home of its own, never the machine's ~/.gnupg.
        s_home = new TempDir();
        // Child processes inherit the environment, so the gpgv started by the code under test sees
        // this directory.
        setenv("GNUPGHOME", s_home->path().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        delete s_home;
        s_home = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(fx().ok());
        m_sIndex = fx().dir() + "/repo/repodata/repomd.xml";
        // Taken before the test can create a keyring, so older files in /tmp are not blamed on it.
        m_before = keyringFiles();
        // A gpgv on PATH that records its arguments and the keyring it was given, then runs
        // the real gpgv (or dies, when asked to).
        ASSERT_EQ(mkdir(m_dir.file("bin").c_str(), 0755), 0);
        // The third argument is the keyring path, since the call starts with --quiet --keyring. It
        // is copied before gpgv runs because the caller deletes it afterwards. "kill -9 $$" ends
        // the script itself by signal, and exec lets the real gpgv replace the shell, so its exit
        // status reaches the caller unchanged.
        writeFile(m_dir.file("bin/gpgv"), "#!/bin/sh\n"
                                          "printf '%s\\n' \"$@\" > '" +
                                              m_dir.file("args") +
                                              "'\n"
                                              "cp \"$3\" '" +
                                              m_dir.file("keyring") +
                                              "'\n"
                                              "if [ -e '" +
                                              m_dir.file("kill") +
                                              "' ]; then kill -9 $$; fi\n"
                                              "exec /usr/bin/gpgv \"$@\"\n");
        ASSERT_EQ(chmod(m_dir.file("bin/gpgv").c_str(), 0755), 0);
        const char *path = std::getenv("PATH");
        m_sOldPath = path ? path : "";
        // In front, so that a search of PATH finds the script first; the old entries stay so that
        // the script still finds cp.
        setPath(m_dir.file("bin") + ":" + m_sOldPath);
    }
    void TearDown() override
    {
        setPath(m_sOldPath);
        EXPECT_TRUE(noKeyringLeft(m_before));
    }

    void setPath(const std::string &path) { setenv("PATH", path.c_str(), 1); }
    std::vector<std::string> gpgvArgs() const { return lines(readFile(m_dir.file("args"))); }

    // VerifySignatureTest is a suite of its own, so the two suite hooks run again for it with a
    // new directory.
    static TempDir *s_home;
    TempDir m_dir;
    std::string m_sIndex;
    std::string m_sOldPath;
    std::set<std::string> m_before;
};

TempDir *MetadataSignatureTest::s_home = nullptr;

TEST_F(MetadataSignatureTest, WriteKeyringConcatenatesTheKeys)
{
    // The explicit length keeps the zero byte, at which a plain literal would be cut. An empty key
    // adds nothing: 3 + 0 + 3 + 2 gives the 8 bytes expected below.
    const TrustedKeyList keys = {"abc", "", std::string("d\0e", 3), "fg"};
    std::string path;
    {
        TempFile keyring;
        ASSERT_TRUE(writeKeyring(keys, keyring));
        path = keyring.path();
        EXPECT_EQ(path.rfind("/tmp/updater.", 0), 0u) << path;
        EXPECT_EQ(path.size(), std::string("/tmp/updater.XXXXXX").size());
        // No descriptor is held after writing, yet the file stays reachable by its path for
        // another program to read.
        EXPECT_EQ(keyring.fd(), -1);
        EXPECT_TRUE(fileContainsExactly(path, std::string("abcd\0efg", 8)));
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // An empty key list is no error and gives an empty file. The first keyring still exists
        // here, so the names must differ.
        TempFile second;
        ASSERT_TRUE(writeKeyring({}, second));
        EXPECT_NE(second.path(), path);
        EXPECT_TRUE(fileContainsExactly(second.path(), ""));
    }
    // The guard removes the keyring.
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
}

TEST_F(MetadataSignatureTest, LoadTrustedKeysAppendsTheDatabaseKeys)
{
    ScopedMacro db("_dbpath", fx().db("main"));
    // An entry already in the list must stay in front: loading appends and does not replace.
    TrustedKeyList keys = {"earlier"};
    ASSERT_TRUE(loadTrustedKeys(keys));
    TrustedKeyList expected = {"earlier"};
    for (const std::string &k : keysOf({"trusted", "sub", "dsa"}))
        expected.push_back(k);
    EXPECT_EQ(keys, expected);
}

TEST_F(MetadataSignatureTest, LoadTrustedKeysWithoutKeysOrDatabase)
{
    {
        ScopedMacro db("_dbpath", fx().db("nokeys"));
        // A database without keys counts as success with an empty list, unlike the unreadable
        // database below, which returns false.
        TrustedKeyList keys;
        EXPECT_TRUE(loadTrustedKeys(keys));
        EXPECT_TRUE(keys.empty());
    }
    ASSERT_EQ(mkdir(m_dir.file("broken").c_str(), 0755), 0);
    writeFile(m_dir.file("broken/rpmdb.sqlite"), "not a database at all, really not\n");
    ScopedMacro db("_dbpath", m_dir.file("broken"));
    LogCapture log(WARNING);
    TrustedKeyList keys;
    EXPECT_FALSE(loadTrustedKeys(keys));
    // The database's own record, then the key loader's.
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"ERROR: failed opening rpm DB", "ERROR: failed opening rpm DB"}));
}

struct VerifyCase {
    const char *name;
    std::vector<const char *> keys;
    const char *signature;  // below the fixture repository
    bool tamperIndex;
    bool good;
};

class VerifySignatureTest : public MetadataSignatureTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifySignatureTest, RunsGpgvOnATemporaryKeyring)
{
    const VerifyCase &c = GetParam();
    const TrustedKeyList keys = keysOf(c.keys);
    std::string index = m_sIndex;
    if (c.tamperIndex) {
        index = m_dir.file("repomd.xml");
        std::string text = readFile(m_sIndex);
        const size_t at = text.find("<revision>");
        ASSERT_NE(at, std::string::npos);
        // The tag is 10 characters long, so the digit lands at the start of the revision: 5 would
        // become 15. The XML stays well formed and just the signed bytes differ.
        text.insert(at + 10, "1");
        writeFile(index, text);
    }
    const std::string sig = fx().dir() + "/repo/" + c.signature;
    // The records checked below are at DEBUG level, so the capture must start there.
    LogCapture log(DEBUG);
    EXPECT_EQ(verifySignature(keys, index, sig), c.good);

    EXPECT_TRUE(log.contains("DEBUG: verifying " + index + " against signature " + sig));
    const std::vector<std::string> args = gpgvArgs();
    // The whole command line is fixed by position; index 2 is the keyring path that the script saw
    // as its third argument.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "--quiet");
    EXPECT_EQ(args[1], "--keyring");
    EXPECT_EQ(args[2].rfind("/tmp/updater.", 0), 0u);
    EXPECT_EQ(args[3], "--ignore-time-conflict");
    EXPECT_EQ(args[4], sig);
    EXPECT_EQ(args[5], index);
    // gpgv read exactly the keys, and the keyring is gone afterwards.
    EXPECT_TRUE(fileContainsExactly(m_dir.file("keyring"), concatenated(keys)));
    EXPECT_FALSE(exists(args[2]));
    if (c.good) {
        EXPECT_TRUE(log.contains("DEBUG: gpgv exited with code 0"));
    } else {
        const auto records = log.records();
        // Accepts any exit code but 0, so the test does not depend on which code gpgv picks for a
        // given failure.
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string &r) {
            return r.rfind("DEBUG: gpgv exited with code ", 0) == 0 && r != "DEBUG: gpgv exited with code 0";
        }));
    }
}

// goodSignature and signerNotAmongKeys use the same index and signature; taking "trusted" out of
// the keys is what turns success into failure. The last row passes the index as its own signature.
INSTANTIATE_TEST_SUITE_P(
    Signatures, VerifySignatureTest,
    ::testing::Values(VerifyCase{"goodSignature", {"trusted", "sub", "dsa"}, "repodata/repomd.xml.asc", false, true},
                      VerifyCase{"signedBySubkey", {"dsa", "sub"}, "sub.asc", false, true},
                      VerifyCase{"keyNotTrusted", {"trusted", "sub", "dsa"}, "stranger.asc", false, false},
                      VerifyCase{"signerNotAmongKeys", {"sub", "dsa"}, "repodata/repomd.xml.asc", false, false},
                      VerifyCase{"tamperedIndex", {"trusted"}, "repodata/repomd.xml.asc", true, false},
                      VerifyCase{"notASignature", {"trusted"}, "repodata/repomd.xml", false, false}),
    [](const auto &paramInfo) { return std::string(paramInfo.param.name); });

TEST_F(MetadataSignatureTest, KeysFromTheDatabaseConfirmTheRepositoryIndex)
{
    ScopedMacro db("_dbpath", fx().db("main"));
    TrustedKeyList keys;
    ASSERT_TRUE(loadTrustedKeys(keys));
    EXPECT_TRUE(verifySignature(keys, m_sIndex, m_sIndex + ".asc"));
    EXPECT_FALSE(verifySignature(keys, m_sIndex, fx().dir() + "/repo/stranger.asc"));
}

TEST_F(MetadataSignatureTest, DatabaseWithoutKeysConfirmsNothing)
{
    ScopedMacro db("_dbpath", fx().db("nokeys"));
    TrustedKeyList keys;
    ASSERT_TRUE(loadTrustedKeys(keys));
    LogCapture log(DEBUG);
    EXPECT_FALSE(verifySignature(keys, m_sIndex, m_sIndex + ".asc"));
    // The list is compared whole, so a record about a gpgv exit would fail the test too. With no
    // keys the check ends before a keyring is handed out.
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"DEBUG: verifying " + m_sIndex + " against signature " + m_sIndex + ".asc",
                                        "WARNING: no trusted keys to verify file",
                                        "INFO: the rpm database holds no key: import the repository's key with rpm "
                                        "--import"}));
    EXPECT_FALSE(exists(m_dir.file("args")));  // gpgv never ran
}

// The key IDs that tell the operator which key is missing: the signer's (armored or binary
// signature, by a primary key or a subkey) and those the database trusts, subkeys included.
TEST_F(MetadataSignatureTest, SignerAndTrustedKeyIdsAfterAFailure)
{
    const std::string repo = fx().dir() + "/repo/";
    const struct {
        const char *signature;
        const char *signer;  // key of the fixtures whose ID the signature names; null: none
    } cases[] = {{"repodata/repomd.xml.asc", "trusted"},
                 {"stranger.asc", "stranger"},
                 {"sub.asc", nullptr},
                 {"repodata/repomd.xml", nullptr}};
    for (const auto &c : cases) {
        const std::string id = signatureKeyID(repo + c.signature);
        if (c.signer)
            EXPECT_EQ(id, fx().keyID(c.signer)) << c.signature;
        else if (std::string(c.signature) == "sub.asc")
            EXPECT_EQ(id.size(), 16u);  // the signing subkey's own ID
        else
            EXPECT_EQ(id, "") << c.signature;
    }
    const std::vector<std::string> trusted = trustedKeyIDs(keysOf({"trusted", "sub"}));
    // One ID for the primary key of "trusted" and at least two for "sub", its primary key and its
    // subkey.
    ASSERT_GE(trusted.size(), 3u);  // "sub" has a subkey beside its primary key
    EXPECT_EQ(trusted[0], fx().keyID("trusted"));
    // Holds if subkeys are listed as well, since sub.asc names the ID of the signing subkey.
    EXPECT_NE(std::find(trusted.begin(), trusted.end(), signatureKeyID(repo + "sub.asc")), trusted.end());

    LogCapture log(WARNING);
    explainSignatureFailure(keysOf({"trusted"}), repo + "stranger.asc");
    EXPECT_EQ(log.records(),
              std::vector<std::string>{"WARNING: the index is signed by key ID " + fx().keyID("stranger") +
                                       "; the rpm database trusts key IDs " + fx().keyID("trusted")});
}

TEST_F(MetadataSignatureTest, GpgvKilledBySignal)
{
    // The script looks for this file after saving its arguments, so args can still be read below
    // although the process dies by signal.
    writeFile(m_dir.file("kill"), "");
    LogCapture log(WARNING);
    EXPECT_FALSE(verifySignature(keysOf({"trusted"}), m_sIndex, m_sIndex + ".asc"));
    EXPECT_TRUE(log.contains("ERROR: signature verifier was killed by signal 9"));
    const std::vector<std::string> args = gpgvArgs();
    ASSERT_EQ(args.size(), 6u);
    EXPECT_FALSE(exists(args[2]));
}

TEST_F(MetadataSignatureTest, GpgvMissingFromPath)
{
    ASSERT_EQ(mkdir(m_dir.file("empty").c_str(), 0755), 0);
    // With this directory as the whole PATH, neither the script nor the real gpgv can be found
    // there.
    setPath(m_dir.file("empty"));
    LogCapture log(DEBUG);
    EXPECT_FALSE(verifySignature(keysOf({"trusted"}), m_sIndex, m_sIndex + ".asc"));
    // How a missing program is reported is left open; it must just not look like a successful run.
    EXPECT_FALSE(log.contains("DEBUG: gpgv exited with code 0"));
    setPath(m_sOldPath);  // the capture cleans up with the shell's tools
    EXPECT_TRUE(noKeyringLeft(m_before));
}

}  // namespace
