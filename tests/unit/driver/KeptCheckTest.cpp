/*
 * Tests the kept result of an update check that found nothing: its text format, the file that
 * carries it, and the decision whether it still holds. The format tests damage the text byte by
 * byte, the file test varies mode, owner and kind of file, and the fixture plays whole passes
 * against a small repository cache. Passes share nothing but the result file and the fixture's
 * settings: a pass whose keys do not match the file reports false and may write a new result,
 * which the next pass can then use.
 */
#include "driver/KeptCheck.h"

#include "config/Config.h"
#include "repo/CacheUpkeep.h"
#include "repo/Repository.h"
#include "support/Logger.h"
#include "testsupport/TestSupport.h"
#include "unit/rpmdb/RpmTestFixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Registered while statics are initialised, before the tests run; GoogleTest takes ownership of
// the object and deletes it.
auto *const s_rpmEnvironment = ::testing::AddGlobalTestEnvironment(new RpmFixtures);

const std::string DIGEST_A(64, 'a');
const std::string DIGEST_B(64, 'b');

KeptCheckKeys sampleKeys()
{
    // The first and last key are different digests, so that swapping them would show in the
    // comparison.
    return {DIGEST_A, "sha256:0123abcd", "9f86d081884c7d659a2feaa0c55ad015", DIGEST_B};
}

TEST(KeptCheckFormat, RoundTripsItsKeys)
{
    KeptCheckKeys read;
    ASSERT_TRUE(parseKeptCheck(renderKeptCheck(sampleKeys()), read));
    EXPECT_EQ(read, sampleKeys());
}

// Every way a file can be damaged or cut short, and texts of another format or result, read as
// no file at all.
TEST(KeptCheckFormat, RefusesEveryTruncationAndDamage)
{
    const std::string text = renderKeptCheck(sampleKeys());
    KeptCheckKeys read;
    // Runs from the empty text up to the text that lacks only its last byte.
    for (std::size_t size = 0; size < text.size(); ++size)
        EXPECT_FALSE(parseKeptCheck(text.substr(0, size), read)) << "cut at " << size;
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::string damaged = text;
        // Flips the lowest bit of a single byte, so the length stays the same: '0' becomes '1',
        // for example, and a newline (0x0a) becomes 0x0b.
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        EXPECT_FALSE(parseKeptCheck(damaged, read)) << "byte " << at << " changed";
    }
    // Text after the end is refused too, be it one newline or a second complete result.
    EXPECT_FALSE(parseKeptCheck(text + "\n", read));
    EXPECT_FALSE(parseKeptCheck(text + text, read));

    // Well summed, but not what this version writes.
    auto summed = [](const std::string &body) {
        // The sum covers all that stands before its own line, so the texts below have a correct
        // sum and can be refused only for what they say.
        std::string sum = sha256Hex(body);
        return body + "sum " + sum + "\n";
    };
    const std::string lines = "index " + DIGEST_A + "\nprimary sha256:0123abcd\nrpmdb 9f86\ncontext " + DIGEST_B + "\n";
    // The control case: this hand-made text is accepted, so each refusal below comes from the one
    // place where the text differs from it.
    EXPECT_TRUE(parseKeptCheck(summed("updater check result 1\n" + lines + "updates 0\n"), read));
    // In order: another format number, a result with 3 updates, an empty rpmdb key, an index
    // digest of 63 characters instead of 64, two lines swapped, and a blank inside the primary
    // key.
    const std::vector<std::string> foreign = {
        "updater check result 2\n" + lines + "updates 0\n",
        "updater check result 1\n" + lines + "updates 3\n",
        "updater check result 1\nindex " + DIGEST_A + "\nprimary sha256:0123abcd\nrpmdb \ncontext " + DIGEST_B +
            "\nupdates 0\n",
        "updater check result 1\nindex " + DIGEST_A.substr(1) + "\nprimary sha256:0123abcd\nrpmdb 9f86\ncontext " +
            DIGEST_B + "\nupdates 0\n",
        "updater check result 1\nprimary sha256:0123abcd\nindex " + DIGEST_A + "\nrpmdb 9f86\ncontext " + DIGEST_B +
            "\nupdates 0\n",
        "updater check result 1\nindex " + DIGEST_A + "\nprimary sha256:01 23\nrpmdb 9f86\ncontext " + DIGEST_B +
            "\nupdates 0\n",
    };
    for (const std::string &body : foreign)
        EXPECT_FALSE(parseKeptCheck(summed(body), read)) << body;
}

TEST(KeptCheckFile, ReadsOnlyAPlainFileOfItsOwn)
{
    TempDir dir;
    const std::string path = dir.file("check-result");
    KeptCheckKeys read;
    EXPECT_FALSE(readKeptCheck(path, read));
    ASSERT_TRUE(writeKeptCheck(path, sampleKeys()));
    ASSERT_TRUE(readKeptCheck(path, read));
    EXPECT_EQ(read, sampleKeys());
    // Writing leaves no temporary file beside the result.
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"check-result"});

    ASSERT_EQ(chmod(path.c_str(), 0620), 0);
    EXPECT_FALSE(readKeptCheck(path, read)) << "writable by its group";
    ASSERT_EQ(chmod(path.c_str(), 0602), 0);
    EXPECT_FALSE(readKeptCheck(path, read)) << "writable by others";
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    // Only root can give a file away, so this part is skipped for other users.
    if (geteuid() == 0) {
        // A group of -1 leaves the group unchanged, so only the owner differs.
        ASSERT_EQ(chown(path.c_str(), 4321, static_cast<gid_t>(-1)), 0);
        EXPECT_FALSE(readKeptCheck(path, read)) << "another user's";
        // The owner is put back, so that the link below is refused for being a link.
        ASSERT_EQ(chown(path.c_str(), 0, static_cast<gid_t>(-1)), 0);
    }
    // The file itself stays acceptable under its new name; only the way to it is now a link.
    ASSERT_EQ(rename(path.c_str(), dir.file("elsewhere").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), path.c_str()), 0);
    EXPECT_FALSE(readKeptCheck(path, read)) << "a link";
}

// A repository cache with an accepted index, the rpm database of the fixtures and the pass's
// use of the kept result as the update run makes it.
class KeptCheckUse : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(RpmFixtures::get().ok());
        // The slash at the end matters: the repository's id is appended to make its own directory,
        // here "base/".
        m_config.cacheDir = m_cache.path() + "/";
        m_config.checkOnly = true;
        m_def.id = "base";
        m_def.location = "/srv/repo";
        ASSERT_EQ(mkdir(cacheDir().c_str(), 0755), 0);
        writeFile(cacheDir() + "repomd.xml", "<repomd/>\n");
        RepoDataEntry primary;
        primary.type = "primary";
        primary.href = "repodata/primary.xml.gz";
        primary.localPath = cacheDir() + "primary.xml.gz";
        primary.checksum.m_sType = PoolString("sha256");
        primary.checksum.m_sValue = DIGEST_A;
        m_dataFiles.emplace("primary", primary);
        // Points rpm at the fixture's main database for as long as the object lives.
        m_pDatabase = std::make_unique<ScopedMacro>("_dbpath", RpmFixtures::get().db("main"));
    }

    std::string cacheDir() const { return m_cache.path() + "/base/"; }
    std::string resultPath() const { return cacheDir() + CHECK_RESULT_NAME; }

    // One pass: does the kept result hold; if not, the full check that finds nothing.
    bool passHolds(bool unrestricted = true, const std::function<void()> &duringCheck = {})
    {
        // Both objects are made anew in each pass, as in a new run, so a result can be carried
        // over only by the file.
        Repository repository(m_config, m_def);
        KeptCheck kept(m_config, repository, unrestricted);
        (void)kept.databaseMatches();
        // When the result holds, the pass ends here and the file is not written again.
        if (kept.holds(m_dataFiles))
            return kept.held();
        // Runs between the look at the old result and the keeping of a new one, where a real check
        // would write its records.
        if (duringCheck)
            duringCheck();
        // The pass still returns false: what it keeps serves the next pass.
        kept.keepEmpty();
        return false;
    }

    TempDir m_cache;
    Config m_config;
    RepositoryDef m_def;
    RepoDataMap m_dataFiles;
    std::unique_ptr<ScopedMacro> m_pDatabase;
    // Macros added by a change stay defined until the fixture is destroyed.
    std::vector<std::unique_ptr<ScopedMacro>> m_vMacros;
};

TEST_F(KeptCheckUse, HoldsOnceKeptUntilAnyKeyChanges)
{
    struct Change {
        const char *what;
        std::function<void(KeptCheckUse &)> apply;
    };
    // The changes add up, since none is taken back. Each is therefore compared with the result
    // kept after the change before it, not with the first one.
    const std::vector<Change> changes = {
        {"index", [](KeptCheckUse &t) { writeFile(t.cacheDir() + "repomd.xml", "<repomd><revision/></repomd>\n"); }},
        {"primary checksum", [](KeptCheckUse &t) { t.m_dataFiles["primary"].checksum.m_sValue = DIGEST_B; }},
        {"primary checksum type",
         [](KeptCheckUse &t) { t.m_dataFiles["primary"].checksum.m_sType = PoolString("sha512"); }},
        {"rpm database",
         [](KeptCheckUse &t) {
             // The old macro must go first: a plain assignment would create the new object while
             // the old one still exists, and destroy the old one last.
             t.m_pDatabase.reset();
             t.m_pDatabase = std::make_unique<ScopedMacro>("_dbpath", RpmFixtures::get().db("nokeys"));
         }},
        {"add-on packages", [](KeptCheckUse &t) { t.m_config.addonPackages.push_back("extra"); }},
        {"add-on groups", [](KeptCheckUse &t) { t.m_config.addonGroups.push_back("Extras"); }},
        {"release package", [](KeptCheckUse &t) { t.m_config.releasePackage = "firmware"; }},
        {"header checks", [](KeptCheckUse &t) { t.m_config.checkDbHeaders = true; }},
        {"repository URI", [](KeptCheckUse &t) { t.m_def.location = "/srv/other"; }},
        {"rpm platform",
         [](KeptCheckUse &t) {
             t.m_vMacros.push_back(std::make_unique<ScopedMacro>("_target_platform", "s390x-other-linux"));
         }},
    };
    EXPECT_FALSE(passHolds()) << "nothing kept yet";
    ASSERT_EQ(access(resultPath().c_str(), F_OK), 0);
    EXPECT_TRUE(passHolds());
    for (const Change &change : changes) {
        change.apply(*this);
        // The first pass after a change must reject the old keys and keep the new ones; the second
        // proves that they were kept.
        EXPECT_FALSE(passHolds()) << change.what;
        EXPECT_TRUE(passHolds()) << change.what << ": kept again for the new keys";
    }
}

// A result another version of the updater kept, with every other key the current one, is not
// taken: the version may decide the check differently.
TEST_F(KeptCheckUse, ResultOfAnotherVersionIsNotTaken)
{
    EXPECT_NE(keptCheckContext(m_config, "/srv/repo", "1.8.1"), keptCheckContext(m_config, "/srv/repo"));
    EXPECT_FALSE(passHolds());
    KeptCheckKeys keys;
    ASSERT_TRUE(readKeptCheck(resultPath(), keys));
    const std::string mine = readFile(resultPath());
    Repository repository(m_config, m_def);
    // Only the context is exchanged, so the version is the one thing that can make the pass reject
    // this file.
    keys.context = keptCheckContext(m_config, repository.uri(), "1.8.1");
    ASSERT_TRUE(writeKeptCheck(resultPath(), keys));
    EXPECT_FALSE(passHolds());
    // The foreign result was overwritten by the same bytes as before, which also shows that equal
    // keys give an equal text.
    EXPECT_EQ(readFile(resultPath()), mine);
    EXPECT_TRUE(passHolds());
}

TEST_F(KeptCheckUse, DamagedOrTruncatedFileIsIgnoredAndReplaced)
{
    EXPECT_FALSE(passHolds());
    const std::string text = readFile(resultPath());
    // Half the text, all but the last byte, nothing at all, and one byte changed with the length
    // kept.
    for (const std::string &damaged : {text.substr(0, text.size() / 2), text.substr(0, text.size() - 1), std::string(),
                                       std::string(text).replace(10, 1, "X")}) {
        writeFile(resultPath(), damaged);
        // With the mode in order, the content alone decides.
        ASSERT_EQ(chmod(resultPath().c_str(), 0600), 0);
        EXPECT_FALSE(passHolds());
        EXPECT_EQ(readFile(resultPath()), text);
        EXPECT_TRUE(passHolds());
    }
}

TEST_F(KeptCheckUse, NothingIsKeptThatWouldHideARecordOrARestrictedChoice)
{
    EXPECT_FALSE(passHolds(true, [] { logMessage(WARNING, "skipping package 'x.rpm' of non-compatible arch 'y'"); }));
    EXPECT_NE(access(resultPath().c_str(), F_OK), 0) << "a record was written during the check";
    {
        const LogLevel threshold = theLogger().threshold();
        // At this threshold a warning would be dropped unseen, so the pass cannot know that its
        // check had nothing to say.
        theLogger().setThreshold(ERROR);
        EXPECT_FALSE(passHolds());
        // Restored before the expectation, since the logger is shared by the whole process.
        theLogger().setThreshold(threshold);
        EXPECT_NE(access(resultPath().c_str(), F_OK), 0) << "the logger would not have shown every record";
    }
    EXPECT_FALSE(passHolds(false));
    EXPECT_NE(access(resultPath().c_str(), F_OK), 0) << "a restricted pass keeps nothing";
    // Some records only a check that reports writes: an installing or a quiet pass keeps nothing.
    for (auto change : {+[](Config &c) { c.checkOnly = false; }, +[](Config &c) { c.quiet = true; }}) {
        // The copy is put back after each change, so the quiet case is tried with checkOnly still
        // on.
        Config saved = m_config;
        change(m_config);
        EXPECT_FALSE(passHolds());
        m_config = saved;
        EXPECT_NE(access(resultPath().c_str(), F_OK), 0) << "an installing or quiet pass keeps nothing";
    }

    // An ordinary pass keeps a result. The restricted pass after it must neither use nor spoil it,
    // so the third pass finds it valid.
    EXPECT_FALSE(passHolds());
    EXPECT_FALSE(passHolds(false)) << "a restricted pass uses nothing";
    EXPECT_TRUE(passHolds());

    // An index that stores a data file under the kept result's name.
    m_dataFiles["other"].localPath = resultPath();
    // The result held a moment ago. An index entry with the same local path makes it unusable,
    // because the file could then be repository data.
    EXPECT_FALSE(passHolds());
}

}  // namespace
