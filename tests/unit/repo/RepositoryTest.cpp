/*
 * Exercises Repository from end to end against small repositories on disk and over HTTP: fetching
 * and checking the index, reading the primary list and file lists, and downloading and cleaning
 * packages. A locked, once-built fixture of signed packages is copied into a temporary directory
 * per test; tests then damage the copy, run update, loadFromCache or getPackages, and compare the
 * log records and cache files with exact expectations. The cache directory is the state that links
 * one run to the next, so many tests build a second Repository over the same cache. Clocks are
 * replaced through static members and have to be put back. getPackages and the file list look-ups
 * work on the package list, so update comes before them.
 */
#include "repo/Repository.h"

#include "config/Config.h"
#include "net/Downloader.h"
#include "repo/IndexMark.h"
#include "repo/ItemNotify.h"
#include "support/FileHelpers.h"
#include "testsupport/TestSupport.h"
#include "unit/net/NetTestSupport.h"

#include <gtest/gtest.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// UPDATER_SOURCE_DIR and UPDATER_BINARY_DIR are macros that expand to string literals, so the path
// after them is joined by the preprocessor's adjacent-literal rule; a macro without quotes would
// not compile here.
const std::string FIXTURES = UPDATER_SOURCE_DIR "/tests/e2e/rpmfixtures.py";
const std::string STALE_CACHE_SERVER = UPDATER_SOURCE_DIR "/tests/unit/repo/stale_cache_server.py";

// Real packages built with rpmbuild and a repository made by createrepo_c with a signature by
// a throwaway key, plus an rpm database that trusts the key. Built once per build tree (every
// test runs in a process of its own) under a lock, then copied by the tests that change it.
const std::string &fixtureDir()
{
    static const std::string dir = UPDATER_BINARY_DIR "/tests/unit/repo/fixture";
    // Remembers within this process that the fixture was looked at, so later calls return without
    // touching the lock. Other processes learn of a finished build from the file "done" on disk
    // instead.
    static bool ready = false;
    if (ready)
        return dir;
    // The lock file stands beside the directory, not in it, because the build below removes the
    // whole directory; a lock file deleted while held would let another process create and lock a
    // new one at the same path.
    int lock = open((dir + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    // EXPECT is used throughout this function because the ASSERT macros return without a value,
    // which a function returning a reference does not allow.
    EXPECT_GE(lock, 0);
    EXPECT_EQ(flock(lock, LOCK_EX), 0);
    // The marker is looked for after the lock is held: a process that waited while another one
    // built the fixture finds it here and skips the build.
    if (access((dir + "/done").c_str(), F_OK) != 0) {
        EXPECT_EQ(runShell("rm -rf '" + dir + "' && mkdir -p '" + dir + "'"), 0);
        const std::string rpms = dir + "/rpms";
        // The plan lists its steps in the order they depend on each other: the key, three signed
        // packages, the repository made of them, and an rpm database that holds the key. The tests
        // rely on its details: beta has epoch 1, so alpha's requirement "beta >= 1:2.0" is met;
        // gamma has release 2 and the group Addons. The raw string pieces are broken wherever a
        // path is put in, so a path with a quote or backslash would spoil the JSON.
        writeFile(dir + "/plan.json", R"([{"op": "key", "directory": ")" + dir + R"(/key"},
  {"op": "rpm", "outdir": ")" + rpms + R"(", "name": "alpha", "version": "1.0",
   "provides": ["alpha-api = 1.0"], "requires": ["beta >= 1:2.0", "/bin/sh"], "sign": ")" +
                                          dir + R"(/key"},
  {"op": "rpm", "outdir": ")" + rpms + R"(", "name": "beta", "version": "2.0", "epoch": 1, "sign": ")" +
                                          dir + R"(/key"},
  {"op": "rpm", "outdir": ")" + rpms + R"(", "name": "gamma", "version": "3.0", "release": "2",
   "group": "Addons", "obsoletes": ["delta < 2"], "sign": ")" +
                                          dir + R"(/key"},
  {"op": "repo", "directory": ")" + dir + R"(/repo", "key": ")" +
                                          dir + R"(/key",
   "rpms": [")" + rpms + R"(/alpha-1.0-1.noarch.rpm", ")" +
                                          rpms + R"(/beta-2.0-1.noarch.rpm",
            ")" + rpms + R"(/gamma-3.0-2.noarch.rpm"]},
  {"op": "rpmdb", "root": ")" + dir + R"(/root", "keys": [")" +
                                          dir + R"(/key"]}]
)");
        // The script's output, errors included, goes to plan.log, and its text becomes the failure
        // message, since the shell's exit status alone would not say which step went wrong.
        EXPECT_EQ(runShell("python3 '" + FIXTURES + "' plan '" + dir + "/plan.json' >'" + dir + "/plan.log' 2>&1"), 0)
            << readFile(dir + "/plan.log");
        writeFile(dir + "/done", "");
    }
    flock(lock, LOCK_UN);
    close(lock);
    ready = true;
    return dir;
}

// Returns the text between `open` and the next `close`, with `open` searched from the place where
// `from` begins. For example, `type="primary"`, `<size>` and `<` give the size of the primary
// entry even if other entries precede it. When `from` is absent the search starts at the beginning
// of the text; when `open` is absent the result is empty; when `close` is absent the result runs
// to the end of the text.
std::string between(const std::string &text, const std::string &from, const std::string &open, const std::string &close)
{
    std::size_t at = text.find(from);
    at = text.find(open, at == std::string::npos ? 0 : at);
    if (at == std::string::npos)
        return "";
    at += open.size();
    return text.substr(at, text.find(close, at) - at);
}

// Requires that `from` occurs at least once, so that a change in the fixture's format shows up
// here and not as a test that quietly changes nothing. The ASSERT leaves this function alone; the
// calling test goes on.
void replaceAll(const std::string &path, const std::string &from, const std::string &to)
{
    std::string text = readFile(path);
    ASSERT_NE(text.find(from), std::string::npos) << from;
    // The search resumes after the inserted text. Replacing "<revision>" by "<revision>9" would
    // otherwise find its own output again and never end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    writeFile(path, text);
}

std::size_t countContaining(const std::vector<std::string> &lines, const std::string &part)
{
    return nettest::countContaining(lines, part);
}

// Every path below dir with its size, sorted: what a test compares before and after.
std::string listTree(const std::string &dir)
{
    // Trailing slashes are cut so that the listing is written beside the directory: "cache/base/"
    // gives "cache/base.list". Inside it, the output file would be created by the shell before
    // find had finished and could appear in its own listing.
    const std::string out = dir.substr(0, dir.find_last_not_of('/') + 1) + ".list";
    EXPECT_EQ(runShell("cd '" + dir + "' && find . -printf '%p %s\\n' | sort >'" + out + "'"), 0);
    std::string text = readFile(out);
    unlink(out.c_str());
    return text;
}

// Each reading is a minute after the one before: 60, 120, 180 and so on. Tests that expect
// particular progress records install this clock so that the result does not depend on how fast
// the machine is. The count goes on for the life of the process.
std::time_t s_minutes = 0;
std::time_t minuteClock()
{
    return s_minutes += 60;
}

// Gives each test its own copy of the repository, an empty cache directory and a Config and
// RepositoryDef that point at them. Tests either use the shared object from repository() or build
// local ones over the same cache to play a later run. Signature checks are off unless a test turns
// them on.
class RepositoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The copy is what tests edit, delete or replace; the shared fixture has to stay as built,
        // because tests in other processes copy from it too.
        ASSERT_EQ(runShell("cp -a '" + fixtureDir() + "/repo' '" + m_dir.file("repo") + "'"), 0);
        ASSERT_EQ(mkdir(m_dir.file("cache").c_str(), 0755), 0);
        // The trailing slash is part of the value: the repository's own directory is expected as
        // this text followed by the id and a slash, which gives "cache/base/" for the id "base".
        // That last directory is left for the update to create.
        m_config.cacheDir = m_dir.file("cache") + "/";
        m_config.noMdSigCheck = true;
        m_def.id = "base";
        m_def.location = m_dir.file("repo");
        nettest::initFetcherClass(m_fetcherDir);
        m_previousClock = ItemNotify::s_clock;
    }
    // The clock is a static member, shared by the whole process, so one replaced by a test is put
    // back here even if the test ended at a failed ASSERT. Repository::s_clock is not covered;
    // tests that replace it put it back themselves.
    void TearDown() override { ItemNotify::s_clock = m_previousClock; }

    Repository &repository()
    {
        // Building on the first call lets a test change m_config and m_def beforehand. Later calls
        // return the same object with the packages it has read, until m_pRepository is reset.
        if (!m_pRepository)
            m_pRepository = std::make_unique<Repository>(m_config, m_def);
        return *m_pRepository;
    }
    std::string repomd() const { return m_dir.file("repo/repodata/repomd.xml"); }
    std::string primaryHref() const
    {
        // The index is read anew at each call, so the result follows a test that has renamed the
        // primary list. A caller that needs the old name has to take it before the change.
        return between(readFile(repomd()), "type=\"primary\"", "<location href=\"", "\"");
    }
    std::string cacheDir() const { return m_dir.file("cache/base/"); }

    // The selection of every package of the repository, as the resolver would hand it over.
    UpdateSet everything() const
    {
        // Reads m_pRepository directly, so repository() must have been called before, and updated
        // if the set is not to be empty. A local Repository in a test does not change what this
        // returns.
        UpdateSet set;
        for (const Package &package : m_pRepository->packages())
            (void)set.insert(package);
        return set;
    }

    TempDir m_dir;
    TempDir m_fetcherDir;
    Config m_config;
    RepositoryDef m_def;
    std::unique_ptr<Repository> m_pRepository;
    std::time_t (*m_previousClock)() = nullptr;
};

struct UriCase {
    const char *location;
    const char *uri;
    bool isFile;
};

TEST(RepositoryUri, AbsolutePathsBecomeFileUris)
{
    const UriCase cases[] = {
        {"/var/lib/updater/mnt-usb-updates", "file:///var/lib/updater/mnt-usb-updates", true},
        {"http://updates.example.com/repo", "http://updates.example.com/repo", false},
        {"https://h/r/", "https://h/r/", false},
        {"file:/srv/repo", "file:/srv/repo", true},
        {"relative/dir", "relative/dir", false},
        {"", "", false},
    };
    // A default Config: the cache paths expected below are its own cache directory,
    // /var/cache/updater/, followed by the id and, for packages, "packages/".
    Config config;
    for (const UriCase &row : cases) {
        RepositoryDef def;
        def.id = "local-usb";
        def.location = row.location;
        Repository repository(config, def);
        EXPECT_EQ(repository.uri(), row.uri);
        EXPECT_EQ(repository.isFileURI(), row.isFile) << row.location;
        EXPECT_EQ(repository.cacheDir(), "/var/cache/updater/local-usb/");
        EXPECT_EQ(repository.packageDir(), "/var/cache/updater/local-usb/packages/");
    }
}

TEST_F(RepositoryTest, DestructorNamesIdAndCacheDirectory)
{
    // The capture starts at DEBUG before the object exists and is still alive when reset()
    // destroys it. Left to the fixture's own destruction, the record would come after the capture
    // had ended.
    LogCapture log(DEBUG);
    repository();
    m_pRepository.reset();
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"DEBUG: destroyed repository 'base' with cache dir '" + cacheDir() + "'"}));
}

TEST_F(RepositoryTest, UpdateFromFileRepositoryReadsEveryPackage)
{
    // Set before the update, because the progress records counted below depend on the time between
    // readings of this clock.
    ItemNotify::s_clock = minuteClock;
    LogCapture log;
    ASSERT_TRUE(repository().update("")) << log.text();
    std::vector<std::string> names;
    for (const Package &package : repository().packages())
        names.push_back(package.label());
    // A label is written name-epoch:version-release. beta shows that a real epoch is carried
    // through as 1, while alpha and gamma, built without one, show 0.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha-0:1.0-1", "beta-1:2.0-1", "gamma-0:3.0-2"}));
    const Package &gamma = *repository().packages().equalRange("gamma").begin();
    EXPECT_EQ(gamma.m_sGroup, "Addons");
    EXPECT_EQ(gamma.location(), "gamma-3.0-2.noarch.rpm");
    EXPECT_EQ(gamma.localPath(), cacheDir() + "packages/gamma-3.0-2.noarch.rpm");
    EXPECT_EQ(gamma.m_checksum.m_sType, "sha256");
    const Package &alpha = *repository().packages().equalRange("alpha").begin();
    // The text "beta >= 1:2.0" from the fixture's plan must arrive as an epoch, a version and two
    // comparison flags; losing the epoch would make the requirement compare as 0:2.0.
    EXPECT_TRUE(alpha.m_requires.contains(Dependency(PoolString("beta"), EVR(1, "2.0"), SENSE_GREATER | SENSE_EQUAL)));

    // Without the signature two items are fetched: the index and the primary list.
    EXPECT_EQ(countContaining(log.records(), "INFO: downloading... (1/2)"), 1u) << log.text();
    EXPECT_EQ(countContaining(log.records(), "INFO: downloaded (2/2)"), 1u) << log.text();
    EXPECT_TRUE(fileContainsExactly(cacheDir() + "repomd.xml", readFile(repomd())));
    // The cached copy keeps the last part of the href and drops "repodata/", and its bytes are the
    // stored, still compressed ones. The checksum in the index is over those bytes, so the copy
    // can be checked again in a later run.
    EXPECT_TRUE(
        fileContainsExactly(cacheDir() + baseName(primaryHref()), readFile(m_dir.file("repo/" + primaryHref()))));
    const RepoDataEntry &entry = repository().dataFiles().at("primary");
    EXPECT_EQ(entry.href, primaryHref());
    EXPECT_EQ(entry.localPath, cacheDir() + baseName(primaryHref()));
    EXPECT_GT(entry.timestamp, 1700000000u);
    EXPECT_GT(entry.size, 0u);
}

TEST_F(RepositoryTest, SignedRepositoryCountsThreeItems)
{
    // Changed before the first call of repository(). With the check on, the batch has three items:
    // the index, its signature and the primary list. The signature is the second, and the refusal
    // that follows it keeps the primary list from being fetched, although the total already counts
    // it.
    m_config.noMdSigCheck = false;
    ItemNotify::s_clock = minuteClock;
    LogCapture log;
    (void)repository().update("");
    EXPECT_TRUE(log.contains("INFO: downloading... (1/3)")) << log.text();
    EXPECT_TRUE(log.contains("INFO: downloading... (2/3)")) << log.text();
    // No key is trusted here: the fetched index and signature are refused and not kept.
    EXPECT_EQ(listTree(cacheDir()), ". 4096\n");
}

// The rpm database the trusted keys are read from, for the life of the object.
class DatabaseMacro {
public:
    // Pushes a new definition of _dbpath on top of the present one in rpm's global macro context,
    // which a null context stands for. The destructor pops it, so objects may be nested, as long
    // as they end in reverse order of their creation.
    explicit DatabaseMacro(const std::string &path)
    {
        rpmPushMacro(nullptr, "_dbpath", nullptr, path.c_str(), RMIL_GLOBAL);
    }
    ~DatabaseMacro() { rpmPopMacro(nullptr, "_dbpath"); }
    // A copy would pop the macro a second time and so remove a definition that this class did not
    // push.
    DatabaseMacro(const DatabaseMacro &) = delete;
    DatabaseMacro &operator=(const DatabaseMacro &) = delete;
};

// Walks the signature check through four states over one cache: a good fetch, a reread from the
// cache, an index altered after signing, and a database without keys. The order matters, since the
// second block reads what the first one cached, and the last block uses the cached index too.
TEST_F(RepositoryTest, SignedIndexIsVerifiedBeforeItIsRead)
{
    // This database was filled with the fixture's key by the "rpmdb" step of the plan. It stays in
    // force for the whole test except in the last block, where another path is pushed over it.
    DatabaseMacro db(fixtureDir() + "/root/var/lib/rpm");
    m_config.noMdSigCheck = false;
    {
        LogCapture log(INFO);
        ASSERT_TRUE(repository().update("")) << log.text();
        EXPECT_EQ(repository().packages().size(), 3u);
    }
    {
        // The cache alone, with the signature checked again.
        Repository cached(m_config, m_def);
        LogCapture log(INFO);
        EXPECT_TRUE(cached.loadFromCache()) << log.text();
    }
    {
        // An index changed after signing is refused and never read.
        replaceAll(repomd(), "<revision>", "<revision>9");
        // Only the revision's text was altered, so the index is still well-formed XML and the
        // signature file is the old one. That leaves the signature as the one ground for refusal,
        // and the empty dataFiles() below shows that the entries were not taken over.
        Repository changed(m_config, m_def);
        LogCapture log(INFO);
        EXPECT_FALSE(changed.update(""));
        const std::vector<std::string> records = log.records();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0], "ERROR: invalid metadata signature");
        // The signer is trusted, so the content is what changed.
        EXPECT_EQ(records[1].rfind("WARNING: the index is signed by key ID ", 0), 0u);
        EXPECT_NE(records[1].find("which the rpm database trusts: the index or its signature was changed"),
                  std::string::npos);
        EXPECT_EQ(records[2], "ERROR: failed parsing repository metadata from 'repodata/repomd.xml'");
        EXPECT_TRUE(changed.dataFiles().empty());
    }
    {
        // Hides the database above until the end of this block. Nothing exists at this path, so no
        // key can be loaded and the signature cannot be checked; the load fails with a message of
        // its own and does not fall back to an unchecked read.
        DatabaseMacro none(m_dir.file("no-database"));
        Repository changed(m_config, m_def);
        LogCapture log(INFO);
        EXPECT_FALSE(changed.loadFromCache());
        EXPECT_TRUE(log.contains("ERROR: failed to load public keys from RPM DB to check metadata signature"))
            << log.text();
    }
}

TEST_F(RepositoryTest, ValidCachedPrimaryIsNotFetchedAgain)
{
    ASSERT_TRUE(repository().update(""));
    // The capture begins after the first update, so the records compared are those of the second
    // one alone. The filter takes in warnings and errors too, which makes the expected list also
    // say that there were none.
    LogCapture log(DEBUG);
    ASSERT_TRUE(repository().update(""));
    const std::string local = cacheDir() + baseName(primaryHref());
    // The index is always fetched afresh; the primary list is not fetched at all.
    EXPECT_EQ(
        recordsStartingWith(log.records(), {"DEBUG: downloading path ", "DEBUG: cached copy ", "WARNING: ", "ERROR: "}),
        (std::vector<std::string>{"DEBUG: downloading path 'repodata/repomd.xml' to '" + cacheDir() + "repomd.xml.new'",
                                  "DEBUG: cached copy '" + local + "' of '" + primaryHref() + "' is valid"}))
        << log.text();
    // Three packages and not six: the second update of the same object replaces the list it had
    // read before.
    EXPECT_EQ(repository().packages().size(), 3u);
}

TEST_F(RepositoryTest, PrimaryValidByOpenChecksumOnly)
{
    // The stored checksum covers the compressed file, the open checksum its decompressed content.
    // The former is replaced by 64 zeros, which has the length of a sha256 value but does not
    // match, while the latter is left correct.
    const std::string stored = between(readFile(repomd()), "type=\"primary\"", "<checksum type=\"sha256\">", "<");
    // The surrounding ">" and "<" limit the replacement to an element whose whole text is the
    // checksum. The same digits may also be part of the file name in the href, which has to stay
    // as it is.
    replaceAll(repomd(), ">" + stored + "<", ">" + std::string(64, '0') + "<");
    LogCapture log(DEBUG);
    ASSERT_TRUE(repository().update("")) << log.text();
    // Fetched once: the open checksum vouches for the copy, no retry.
    EXPECT_EQ(
        recordsStartingWith(log.records(), {"DEBUG: downloading path '" + primaryHref() + "'", "WARNING: ", "ERROR: "}),
        (std::vector<std::string>{"DEBUG: downloading path '" + primaryHref() + "' to '" + cacheDir() +
                                  baseName(primaryHref()) + "'"}))
        << log.text();
    EXPECT_EQ(repository().packages().size(), 3u);
}

TEST_F(RepositoryTest, PrimaryWithWrongChecksumsIsFetchedTwiceThenRefused)
{
    const std::string text = readFile(repomd());
    // Both checksums of the primary entry are made wrong, with different digits, so neither can
    // vouch for the file. `text` was read before the first replacement and still serves for the
    // second, which looks up an element the first did not alter.
    replaceAll(repomd(), ">" + between(text, "type=\"primary\"", "<checksum type=\"sha256\">", "<") + "<",
               ">" + std::string(64, '1') + "<");
    replaceAll(repomd(), ">" + between(text, "type=\"primary\"", "<open-checksum type=\"sha256\">", "<") + "<",
               ">" + std::string(64, '2') + "<");
    LogCapture log(DEBUG);
    EXPECT_FALSE(repository().update(""));
    const std::string href = primaryHref();
    const std::string download = "DEBUG: downloading path '" + href + "' to '" + cacheDir() + baseName(href) + "'";
    // The exact sequence is the point: one download, a warning, a second download that bypasses
    // HTTP caches, then the error. There is no third try, and the second download goes to the same
    // cache path.
    EXPECT_EQ(
        recordsStartingWith(log.records(), {"DEBUG: downloading path '" + href + "'", "WARNING: ", "ERROR: "}),
        (std::vector<std::string>{
            download, "WARNING: invalid checksum on '" + href + "'; retrying with bypass of http caches", download,
            "ERROR: invalid checksum on '" + href + "'", "ERROR: failed getting repository resource '" + href + "'"}))
        << log.text();
    EXPECT_TRUE(repository().packages().empty());
}

TEST_F(RepositoryTest, PrimaryLargerThanAnnouncedIsRefused)
{
    const std::string size = between(readFile(repomd()), "type=\"primary\"", "<size>", "<");
    ASSERT_FALSE(size.empty());
    // The announced size becomes 100 bytes, far below that of the real file. It serves as a limit
    // during the copy, so the failure comes before a checksum is looked at and there is no second
    // try.
    replaceAll(repomd(), "<size>" + size + "<", "<size>100<");
    LogCapture log(WARNING);
    EXPECT_FALSE(repository().update(""));
    // The fetch reports the failed download, and the update the resource it could not get.
    const std::string failed = "ERROR: failed getting repository resource '" + primaryHref() + "'";
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"ERROR: failed copying file (file exceeds the maximum size of 100 bytes)",
                                        failed, failed}));
    // Neither the final name nor the temporary one may remain: a partial file left behind would
    // take up the cache and could be met by the next run.
    EXPECT_FALSE(isReadable(cacheDir() + baseName(primaryHref())));
    EXPECT_FALSE(isReadable(cacheDir() + baseName(primaryHref()) + ".tmp"));
}

TEST_F(RepositoryTest, PrimaryContentBeyondItsOpenSizeIsRefused)
{
    // A signed index vouches for the stored bytes; what they decode to is read no further
    // than the open size it announces.
    const std::string openSize = between(readFile(repomd()), "type=\"primary\"", "<open-size>", "<");
    ASSERT_FALSE(openSize.empty());
    // The checksums and the stored size still agree with the file, so it is fetched and accepted.
    // The limit acts later, while the list is being decompressed and parsed, which is why the
    // first error is a read error on the cached copy.
    replaceAll(repomd(), "<open-size>" + openSize + "<", "<open-size>100<");
    LogCapture log(ERROR);
    EXPECT_FALSE(repository().update(""));
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "ERROR: failed while reading from '" + cacheDir() + baseName(primaryHref()) + "'",
                                 "ERROR: failed parsing repository resource '" + primaryHref() + "'"}));
    EXPECT_TRUE(repository().packages().empty());
}

TEST_F(RepositoryTest, IndexAndSignatureAreBoundedWithoutAnnouncedSize)
{
    // One byte more than the limit, the smallest size that has to be refused. The limit is a
    // constant of Downloader because nothing announces the size of the index or its signature
    // beforehand.
    const std::string oversized(Downloader::INDEX_SIZE_LIMIT + 1, ' ');
    for (const char *name : {"repomd.xml", "repomd.xml.asc"}) {
        // The repository is restored in each turn, since the turn before overwrote a file in it.
        // In the second turn the index is good again and the oversized signature alone causes the
        // failure.
        ASSERT_EQ(runShell("rm -rf '" + m_dir.file("repo") + "' && cp -a '" + fixtureDir() + "/repo' '" +
                           m_dir.file("repo") + "'"),
                  0);
        writeFile(m_dir.file(std::string("repo/repodata/") + name), oversized);
        // With checks off the signature would not be fetched, and the second turn would have
        // nothing to refuse.
        m_config.noMdSigCheck = false;
        Repository repository(m_config, m_def);
        LogCapture log(WARNING);
        EXPECT_FALSE(repository.update(""));
        const std::string failed = std::string("ERROR: failed getting repository resource 'repodata/") + name + "'";
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{"ERROR: failed copying file (file exceeds the maximum size of " +
                                                std::to_string(Downloader::INDEX_SIZE_LIMIT) + " bytes)",
                                            failed}));
        EXPECT_FALSE(isReadable(cacheDir() + name + ".tmp"));
    }
}

TEST_F(RepositoryTest, FirstOfTwoPrimaryEntriesWins)
{
    std::string text = readFile(repomd());
    std::size_t start = text.find("<data type=\"primary\">");
    // The 7 is the length of "</data>", so that the piece cut out below is the whole element with
    // its closing tag and the copy can be inserted straight after it.
    std::size_t end = text.find("</data>", start) + 7;
    std::string second = text.substr(start, end - start);
    // The second entry names a file that does not exist. If it replaced the first, the update
    // would fail on the download, so success already says which entry was used; the href below
    // confirms it.
    second.replace(second.find(primaryHref()), primaryHref().size(), "repodata/missing-primary.xml.gz");
    text.insert(end, second);
    writeFile(repomd(), text);
    LogCapture log;
    ASSERT_TRUE(repository().update("")) << log.text();
    EXPECT_EQ(repository().dataFiles().at("primary").href, primaryHref());
}

TEST_F(RepositoryTest, UpdateFailures)
{
    {
        // An empty argument to update() means the configured location; with that empty as well
        // there is nowhere to fetch from, and the update ends before a fetch is tried.
        m_def.location = "";
        Repository repository(m_config, m_def);
        LogCapture log;
        EXPECT_FALSE(repository.update(""));
        EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: no repository URI set, cannot update"}));
        m_def.location = m_dir.file("repo");
    }
    {
        Repository repository(m_config, m_def);
        LogCapture log(WARNING);
        // A non-empty argument takes the place of the configured location and goes through the
        // same conversion: the path becomes a file URI, as uri() shows after the failed update.
        EXPECT_FALSE(repository.update(m_dir.file("nowhere")));
        EXPECT_EQ(repository.uri(), "file://" + m_dir.file("nowhere"));
        EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: failed copying file (No such file or directory)",
                                                           "ERROR: failed getting repository resource "
                                                           "'repodata/repomd.xml'"}));
    }
    {
        Config config = m_config;
        // The parent directory does not exist either. The update creates the repository's own
        // directory but not the ones above it, so a wrong cacheDir is reported and not built up
        // silently.
        config.cacheDir = m_dir.file("missing/");
        Repository repository(config, m_def);
        LogCapture log;
        EXPECT_FALSE(repository.update(""));
        EXPECT_EQ(countContaining(log.records(), "ERROR: cannot create dir '" + m_dir.file("missing/base/") + "' ("),
                  1u)
            << log.text();
    }
    {
        Repository repository(m_config, m_def);
        LogCapture log(WARNING);
        // A file URI may not name a host: "elsewhere.example.com" would otherwise be dropped or
        // taken for part of the path. Three layers report it in turn, from the fetcher outwards.
        EXPECT_FALSE(repository.update("file://elsewhere.example.com/repo"));
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{
                      "ERROR: only local file: URIs supported",
                      "ERROR: cannot create fetcher for 'file://elsewhere.example.com/repo'",
                      "ERROR: failed creating repository downloder from 'file://elsewhere.example.com/repo'"}));
    }
    {
        // An index without a primary list.
        replaceAll(repomd(), "<data type=\"primary\">", "<data type=\"primary-not\">");
        // This block comes last because the edit before it changes the repository copy for the
        // rest of the test. The index still parses; what is missing is the one entry an update
        // cannot do without.
        Repository repository(m_config, m_def);
        LogCapture log(WARNING);
        EXPECT_FALSE(repository.update(""));
        EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: no 'primary' entry in repository metadata"}));
    }
}

TEST_F(RepositoryTest, LoadFromCache)
{
    {
        // Nothing cached: the signature file is missing, or with checks off the index.
        m_config.noMdSigCheck = false;
        // With the signature check on, the missing signature is reported ahead of the index. The
        // next block, with the check off, gets the error on the index alone.
        Repository repository(m_config, m_def);
        LogCapture log(INFO);
        EXPECT_FALSE(repository.loadFromCache());
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{"ERROR: metadata signature missing or unreadable",
                                            "ERROR: failed parsing repository metadata from 'repodata/repomd.xml'"}));
        m_config.noMdSigCheck = true;
    }
    {
        Repository repository(m_config, m_def);
        LogCapture log;
        EXPECT_FALSE(repository.loadFromCache());
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{"ERROR: failed parsing repository metadata from 'repodata/repomd.xml'"}));
    }
    // Fills the cache for the two blocks below. The shared object stays alive to the end, since
    // the last block asks it for the path and href of the primary list.
    ASSERT_TRUE(repository().update(""));
    // The repository itself goes away: the cache alone must do.
    ASSERT_EQ(runShell("rm -rf '" + m_dir.file("repo") + "'"), 0);
    {
        Repository repository(m_config, m_def);
        LogCapture log(DEBUG);
        ASSERT_TRUE(repository.loadFromCache()) << log.text();
        EXPECT_EQ(repository.packages().size(), 3u);
        // The repository directory is already gone, so a fetch would fail; the count also shows
        // that none was even begun.
        EXPECT_EQ(countContaining(log.records(), "downloading"), 0u);
    }
    {
        // A damaged cached primary list fails both checksums.
        const std::string cached = m_pRepository->dataFiles().at("primary").localPath;
        // Overwritten in place, so the file exists and can be read but its checksum is wrong.
        // Reading from the cache alone, there is no retry and no download, just one error.
        writeFile(cached, "garbage");
        Repository repository(m_config, m_def);
        LogCapture log(WARNING);
        EXPECT_FALSE(repository.loadFromCache());
        EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: invalid checksum on '" +
                                                           m_pRepository->dataFiles().at("primary").href + "'"}));
    }
}

// The primary list recompressed by the real tool under a new href, with the index's stored
// checksum and size rewritten; the open content, and so its checksum, stays the same.
void recompressPrimary(const std::string &repo, const std::string &oldHref, const std::string &tool,
                       const std::string &newHref)
{
    // Works on the repository copy in place. `tool` is put in front of a redirection from open.xml
    // to the new file, so it has to be one command that reads standard input and writes standard
    // output; a sequence of commands needs parentheses around it.
    const std::string dir = repo + "/";
    // The checksum and the size go into the small files "sum" and "size", without a line end,
    // because their contents are pasted into the index as they are. sha256sum prints the name
    // after the digits, hence the cut to 64 characters.
    ASSERT_EQ(runShell("cd '" + dir + "' && gzip -dc '" + oldHref + "' >open.xml && " + tool + " <open.xml >'" +
                       newHref + "' && rm open.xml '" + oldHref + "' && sha256sum '" + newHref +
                       "' | cut -c1-64 | tr -d '\\n' >sum && stat -c %s '" + newHref + "' | tr -d '\\n' >size"),
              0);
    const std::string index = dir + "repodata/repomd.xml";
    // The old href holds the old checksum: it goes first.
    replaceAll(index, oldHref, newHref);
    // Read after the href was replaced, so that the old values are looked up in the index as it
    // now stands.
    const std::string text = readFile(index);
    replaceAll(index, between(text, "type=\"primary\"", "<checksum type=\"sha256\">", "<"), readFile(dir + "sum"));
    // The size is replaced together with its tags: a bare number could also occur inside a
    // timestamp, a checksum or another size.
    replaceAll(index, "<size>" + between(text, "type=\"primary\"", "<size>", "<") + "<",
               "<size>" + readFile(dir + "size") + "<");
}

TEST_F(RepositoryTest, PrimaryInEveryCompressionIsReadByItsContent)
{
    // The name says nothing: a zstd list named .gz reads as well as one named .zst.
    struct Case {
        const char *tool;
        const char *href;
    };
    // clang-format off
    const Case cases[] = {
        {"xz", "repodata/p-primary.xml.xz"},
        {"bzip2", "repodata/p-primary.xml.bz2"},
        {"zstd -q", "repodata/p-primary.xml.zst"},
        {"zstd -q", "repodata/p-primary.xml.gz"},
        {"cat", "repodata/p-primary.xml"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.href);
        // Each case starts from a fresh copy of the repository and without a cache. The case
        // before has removed the original list and rewritten the index, and a cached file could
        // stand in for one that should be fetched.
        ASSERT_EQ(runShell("rm -rf '" + m_dir.file("repo") + "' '" + cacheDir() + "' && cp -a '" + fixtureDir() +
                           "/repo' '" + m_dir.file("repo") + "'"),
                  0);
        // primaryHref() is evaluated before the call changes the index, so it still gives the name
        // of the original gzip file, which the function needs for unpacking it.
        recompressPrimary(m_dir.file("repo"), primaryHref(), c.tool, c.href);
        {
            Repository repository(m_config, m_def);
            LogCapture log(INFO);
            ASSERT_TRUE(repository.update("")) << log.text();
            EXPECT_EQ(repository.packages().size(), 3u);
            EXPECT_EQ(countContaining(log.records(), "WARNING"), 0u) << log.text();
        }
        // The cached copy passes its checks and reads again without the repository.
        Repository cached(m_config, m_def);
        LogCapture log(INFO);
        ASSERT_TRUE(cached.loadFromCache()) << log.text();
        EXPECT_EQ(cached.packages().size(), 3u);
    }
}

TEST_F(RepositoryTest, PrimaryThatCannotBeDecompressedGivesNoPackages)
{
    // The index vouches for the stored bytes, so the file is fetched; its content cannot be
    // read, and not one package of it is kept.
    struct Case {
        const char *label;
        std::string tool;
        std::vector<std::string> records;  // before the failed parse of the resource
    };
    // All cases use the same file name, ending in .zst, so the different records come from the
    // content. recompressPrimary computes the checksum and size from the broken file, which is how
    // it gets past the download checks.
    const std::string local = cacheDir() + "p-primary.xml.zst";
    // The first case puts a zchunk signature before plain XML, and the file is turned down when it
    // is opened. In the second, tail drops the first four bytes of an xz stream and the four bytes
    // of the zstd magic take their place, so opening succeeds and reading fails. The third cuts a
    // good zstd stream after 600 bytes. The parentheses let each pipeline take its input from the
    // redirection that recompressPrimary adds.
    const Case cases[] = {
        {"zchunk",
         "(printf '\\0ZCK1'; cat)",
         {"ERROR: unsupported compression of '" + local + "'",
          "ERROR: could not open primary file '" + local + "' for parsing"}},
        {"zstd magic, xz body",
         "(printf '\\050\\265\\057\\375'; xz | tail -c +5)",
         {"ERROR: failed while reading from '" + local + "'"}},
        {"truncated zstd", "(zstd -q | head -c 600)", {"ERROR: failed while reading from '" + local + "'"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(runShell("rm -rf '" + m_dir.file("repo") + "' '" + cacheDir() + "' && cp -a '" + fixtureDir() +
                           "/repo' '" + m_dir.file("repo") + "'"),
                  0);
        recompressPrimary(m_dir.file("repo"), primaryHref(), c.tool, "repodata/p-primary.xml.zst");
        Repository repository(m_config, m_def);
        LogCapture log(WARNING);
        EXPECT_FALSE(repository.update(""));
        std::vector<std::string> expected = c.records;
        expected.push_back("ERROR: failed parsing repository resource 'repodata/p-primary.xml.zst'");
        EXPECT_EQ(log.records(), expected);
        EXPECT_TRUE(repository.packages().empty());
    }
}

// Sets the timestamp of every data entry of the index, the primary's apart.
void setTimestamps(const std::string &index, std::uint64_t primary, std::uint64_t others)
{
    // Rebuilds the text piece by piece: what lies before a timestamp is copied, the new value is
    // written, and the search goes on at the closing tag, which is copied with the next piece.
    // Entries without a timestamp stay without one.
    std::string text = readFile(index);
    std::string out;
    std::size_t at = 0;
    for (std::size_t open; (open = text.find("<timestamp>", at)) != std::string::npos;) {
        const std::size_t close = text.find("</timestamp>", open);
        // A timestamp belongs to the primary entry if the nearest data element before it is the
        // primary one: the last "<data type=" and the last `<data type="primary">` are then at the
        // same place. The first condition is needed because two failed searches would also compare
        // equal.
        const bool isPrimary = text.rfind("<data type=\"primary\">", open) != std::string::npos &&
                               text.rfind("<data type=", open) == text.rfind("<data type=\"primary\">", open);
        out += text.substr(at, open - at) + "<timestamp>" + std::to_string(isPrimary ? primary : others);
        at = close;
    }
    writeFile(index, out + text.substr(at));
}

// The time that fakeClock returns. It is a variable outside the tests because the replacement
// clock is a plain function without access to a test's locals; a test sets it before each run.
std::time_t s_fakeNow = 0;
std::time_t fakeClock()
{
    return s_fakeNow;
}

TEST_F(RepositoryTest, OlderIndexThanTheAcceptedOneIsRefused)
{
    // One repository published again and again, each row one run against the same cache.
    constexpr std::uint32_t T = 1000000000;
    // maxIndexAge is counted in days, and the clock in seconds. At a limit of 2, an index aged 3 *
    // 86400 seconds is refused, while one aged exactly 2 * 86400 is still accepted, so the limit
    // itself is included.
    constexpr std::time_t DAY = 86400;
    // The rows build on each other, since the cache remembers the newest date accepted. After
    // "newer one" it stands at T + 500, which makes the index dated T, accepted twice before, a
    // replay. The row "newest in another entry" is accepted although its primary is dated T,
    // because the other entries carry T + 500. Moving or removing a row changes what the later
    // ones are compared with.
    struct Step {
        const char *label;
        std::uint32_t primary, others;  // the timestamps published
        int maxIndexAge;
        std::time_t now;
        const char *refusal;  // the ERROR record, or null when the index is accepted
    };
    // clang-format off
    const Step steps[] = {
        {"first index, nothing to compare with", T, T, 0, T, nullptr},
        {"older one", T - 1, T - 1, 0, T, "refusing repository index older than the last accepted one"},
        {"the same again", T, T, 0, T, nullptr},
        {"newer one", T + 500, T + 500, 0, T, nullptr},
        {"replay of an earlier one", T, T, 0, T, "refusing repository index older than the last accepted one"},
        {"newest in another entry", T, T + 500, 0, T, nullptr},
        {"the clock jumped back years", T + 500, T + 500, 0, 1, nullptr},
        {"a day older than the limit allows", T + 500, T + 500, 2, T + 500 + 3 * DAY, "refusing repository index older than 2 days"},
        {"just within the limit", T + 500, T + 500, 2, T + 500 + 2 * DAY, nullptr},
        {"within the limit but a replay", T, T, 2, T, "refusing repository index older than the last accepted one"},
        {"the clock behind the index", T + 600, T + 600, 2, 1, nullptr},
    };
    // clang-format on
    Repository::s_clock = fakeClock;
    // The bytes of the index accepted last. After a refusal the cached index must still equal
    // them, not the index just published.
    std::string accepted;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.label);
        setTimestamps(repomd(), step.primary, step.others);
        m_def.maxIndexAge = step.maxIndexAge;
        s_fakeNow = step.now;
        const std::string primary = cacheDir() + baseName(primaryHref());
        // Empty before the first accepted index, when the cache directory of the repository does
        // not exist yet and could not be listed. Later it is compared with the listing after a
        // refusal.
        const std::string before = accepted.empty() ? "" : listTree(cacheDir());
        Repository repository(m_config, m_def);
        LogCapture log(INFO);
        EXPECT_EQ(repository.update(""), step.refusal == nullptr) << log.text();
        if (step.refusal) {
            // The capture holds everything from INFO up, so the refusal must be the sole record:
            // it comes without further errors about the resource or the parse.
            EXPECT_EQ(log.records(), std::vector<std::string>{std::string("ERROR: ") + step.refusal});
            // The accepted index and its primary list stay as they were; nothing is left over.
            EXPECT_TRUE(fileContainsExactly(cacheDir() + "repomd.xml", accepted));
            EXPECT_EQ(listTree(cacheDir()), before);
            EXPECT_TRUE(repository.packages().empty());
        } else {
            accepted = readFile(repomd());
            EXPECT_TRUE(fileContainsExactly(cacheDir() + "repomd.xml", accepted));
            // The timestamps are the sole change between rows, so the primary list keeps its name
            // and one path serves for the whole test.
            EXPECT_TRUE(isReadable(primary));
            EXPECT_FALSE(isReadable(cacheDir() + "repomd.xml.new"));
            EXPECT_EQ(repository.packages().size(), 3u);
        }
        // The cache alone still reads, with the accepted index.
        Repository cached(m_config, m_def);
        // Run after refused rows as well as accepted ones: a refusal must leave the device with a
        // cache that works, not with a half-replaced one.
        EXPECT_TRUE(cached.loadFromCache());
    }
    // Puts back the real time, since TearDown restores just the clock of ItemNotify. The lambda
    // captures nothing and so can stand in for a plain function.
    Repository::s_clock = [] { return std::time(nullptr); };
}

TEST_F(RepositoryTest, IndexDatedAheadOfTheClockNeverStrandsTheDevice)
{
    // One cache, run after run; the clock and the kept mark as a device may have them.
    constexpr std::uint64_t T = 1800000000;
    // The margin allowed between clock and index. A mark may stand at most at the clock plus this
    // day: with the clock at T + 5 * DAY, a planted mark of T + 400 * DAY is lowered to T + 6 *
    // DAY, and the index dated T + 5 * DAY is then still older and refused.
    constexpr std::uint64_t DAY = 86400;
    // The "%s" places are filled by `format` below. Keeping the messages whole here makes the rows
    // state which dates are expected and not how the text reads.
    const std::string ahead = "WARNING: repository index dated %s is later than the device clock allows; replay "
                              "protection is limited until the clock is right";
    const std::string lowering = "WARNING: lowering the index mark from %s to %s, as late as the device clock allows";
    const std::string replay = "ERROR: refusing repository index older than the last accepted one";
    // `mark` is what the cache must hold after the row and what the next row starts from. An index
    // dated beyond the clock's limit is accepted with a warning but does not raise the mark:
    // 4000000000 leaves it at T, so the honest index of an hour later is still accepted. With the
    // clock at 1000 the mark drops to 1000 + 86400 = 87400, and rises again once the clock is
    // right.
    struct Step {
        const char *label;
        std::uint64_t stamp;                   // the newest timestamp of the index published
        std::time_t now;                       // the device clock
        std::optional<std::uint64_t> planted;  // a mark put in the cache before the run
        bool reset;                            // --reset-index-mark
        std::vector<std::string> records;      // INFO and above
        std::uint64_t mark;                    // the mark kept afterwards
    };
    auto date = [](std::uint64_t seconds) { return indexDateText(seconds); };
    // Fills the "%s" places from left to right, one per value. `text` is taken by value, so the
    // shared message stays a template. There must be as many places as values, since a replacement
    // at a place not found throws.
    auto format = [](std::string text, const std::vector<std::string> &values) {
        for (const std::string &value : values)
            text.replace(text.find("%s"), 2, value);
        return text;
    };
    // clang-format off
    const std::vector<Step> steps = {
        {"first index, honest", T, T, {}, false, {}, T},
        {"signed far in the future", 4000000000, T, {}, false, {format(ahead, {date(4000000000)})}, T},
        {"the honest one of the next hour is accepted again", T + 3600, T + 3600, {}, false, {}, T + 3600},
        {"a replay is still refused", T, T + 3600, {}, false, {replay}, T + 3600},
        {"the last second of 32 bits", 4294967295, T + DAY, {}, false, {format(ahead, {date(4294967295)})}, T + 3600},
        {"beyond 32 bits", 8000000000, T + DAY, {}, false, {format(ahead, {date(8000000000)})}, T + 3600},
        {"a mark of a clock that was ahead and is right now", T + 5 * DAY, T + 5 * DAY, T + 400 * DAY, false,
         {format(lowering, {date(T + 400 * DAY), date(T + 6 * DAY)}), replay}, T + 6 * DAY},
        {"the index published a day later", T + 7 * DAY, T + 7 * DAY, {}, false, {}, T + 7 * DAY},
        {"a clock far behind (no real-time clock yet)", T + 8 * DAY, 1000, {}, false,
         {format(lowering, {date(T + 7 * DAY), date(1000 + DAY)}), format(ahead, {date(T + 8 * DAY)})}, 1000 + DAY},
        {"the clock right again", T + 9 * DAY, T + 9 * DAY, {}, false, {}, T + 9 * DAY},
        {"the operator's reset takes an older index", T, T + 9 * DAY, {}, true,
         {"WARNING: index mark reset: accepting the repository index whatever its date"}, T},
    };
    // clang-format on
    Repository::s_clock = fakeClock;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.label);
        setTimestamps(repomd(), step.stamp, step.stamp);
        s_fakeNow = step.now;
        // Puts a mark into the cache as an earlier run could have left it: the seconds in decimal
        // and a line end. The row that uses it comes after others, which have already created the
        // cache directory.
        if (step.planted)
            writeFile(cacheDir() + INDEX_MARK_NAME, std::to_string(*step.planted) + "\n");
        // Set in each row, so the reset holds for a single run. In its row an index dated T is
        // accepted against a mark of T + 9 * DAY, and the mark goes down to T with it.
        m_config.resetIndexMark = step.reset;
        // Derived from the expected records: a row is refused exactly when its last record is the
        // replay error. Rows that end in a warning, or have no records, are accepted.
        const bool accepted = step.records.empty() || step.records.back() != replay;
        {
            Repository repository(m_config, m_def);
            LogCapture log(INFO);
            EXPECT_EQ(repository.update(""), accepted) << log.text();
            EXPECT_EQ(log.records(), step.records);
        }
        // The file itself is compared, since it is what the next run reads. This also covers
        // refused rows, where a mark that was lowered has to be stored although the index was not
        // taken.
        EXPECT_EQ(readFile(cacheDir() + INDEX_MARK_NAME), std::to_string(step.mark) + "\n");
    }
    m_config.resetIndexMark = false;
    Repository::s_clock = [] { return std::time(nullptr); };
}

TEST(IndexMarkDecision, BoundedByTheClockPlusADay)
{
    // Invariant: an accepted index never leaves a mark beyond the clock's ceiling.
    constexpr std::time_t NOW = 1800000000;
    const std::uint64_t ceiling = indexMarkCeiling(NOW);
    EXPECT_EQ(ceiling, static_cast<std::uint64_t>(NOW) + 86400);
    // Five dates against three kept marks, among them none at all and one beyond the ceiling. The
    // values lie on both sides of each border: the ceiling itself and one second past it, zero,
    // and the largest 64-bit number, where an addition would wrap round. std::uint64_t{NOW}
    // compiles because NOW is a constant; from a signed variable it would be a narrowing
    // conversion.
    for (const std::uint64_t newest :
         {std::uint64_t{0}, std::uint64_t{NOW}, ceiling, ceiling + 1, std::numeric_limits<std::uint64_t>::max()}) {
        for (const std::optional<std::uint64_t> kept : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
                                                        std::optional<std::uint64_t>(ceiling + 5)}) {
            const IndexMarkDecision decision = decideIndexMark(newest, kept, NOW);
            EXPECT_LE(decision.newMark, ceiling);
            EXPECT_LE(decision.mark, ceiling);
            // A kept mark counts for no more than the ceiling, and a missing one as zero. With a
            // mark of ceiling + 5, an index dated at the ceiling is accepted and one dated NOW is
            // refused.
            EXPECT_EQ(decision.accepted, newest >= std::min(kept.value_or(0), ceiling));
            EXPECT_EQ(decision.beyondClock, newest > ceiling);
        }
    }
    // A clock before the epoch vouches for the margin only.
    EXPECT_EQ(indexMarkCeiling(-5), 86400u);
    EXPECT_EQ(indexDateText(4000000000), "2096-10-02T07:06:40Z");
    // A value too large for a calendar date is given as its digits, so that a message about such
    // an index still has something to show.
    EXPECT_EQ(indexDateText(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
}

TEST(RepositoryIndexTimestamps, NewestOfAllEntries)
{
    RepoDataMap files;
    // An index without entries yields zero, the same as entries without a timestamp. The newest
    // value is then placed in an entry other than the primary, as the largest number of 32 bits.
    EXPECT_EQ(newestTimestamp(files), 0u);
    files["primary"].timestamp = 5;
    files["other"].timestamp = 0;
    files["filelists"].timestamp = 4294967295u;
    EXPECT_EQ(newestTimestamp(files), 4294967295u);
}

// Hand-written indexes read by parseIndex.
struct IndexCase {
    // Also becomes part of the test's name, so it may hold letters, digits and underscores alone
    // and has to differ from the other labels.
    const char *label;
    std::string data;  // the data elements (or the whole document when it starts with "<?xml")
    bool parses;
    std::uint64_t timestamp;
    std::string record;  // a record that must be among those written, or empty
};

std::string indexDocument(const std::string &data)
{
    // Searching backwards from position 0 can match at the very start only, which makes this a
    // test for the prefix. Other data is wrapped in a root element with the namespace the parser
    // expects.
    if (data.rfind("<?xml", 0) == 0)
        return data;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<repomd xmlns=\"http://linux.duke.edu/metadata/repo\" "
           "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\"><revision>1</revision>" +
           data + "</repomd>\n";
}

std::string dataElement(const std::string &timestamp, const std::string &href = "repodata/abc-primary.xml.gz",
                        const std::string &extra = "")
{
    // An empty timestamp leaves the element out altogether; a row that wants an empty element
    // passes it as `extra`. `extra` stands before the good size, so a row that adds a bad size has
    // it read first.
    return "<data type=\"primary\"><checksum type=\"sha256\">aa</checksum><open-checksum "
           "type=\"sha256\">bb</open-checksum><location href=\"" +
           href + "\"/>" + (timestamp.empty() ? "" : "<timestamp>" + timestamp + "</timestamp>") + extra +
           "<size>1234</size></data>";
}

// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same one as IndexCase. Without it a failing case would be described by the raw bytes of the
// struct.
void PrintTo(const IndexCase &row, std::ostream *out)
{
    *out << row.label;
}

// Joins the repository fixture with a parameter, so that each row runs as a test of its own with a
// fresh cache.
class IndexCaseTest : public RepositoryTest, public ::testing::WithParamInterface<IndexCase> {};

TEST_P(IndexCaseTest, Parse)
{
    const IndexCase &row = GetParam();
    // No update runs here, so the directory has to be made by hand. parseIndex reads repomd.xml
    // from it, and the rows need no repository or download.
    ASSERT_EQ(mkdir(cacheDir().c_str(), 0755), 0);
    writeFile(cacheDir() + "repomd.xml", indexDocument(row.data));
    RepoDataMap files;
    LogCapture log(DEBUG);
    EXPECT_EQ(repository().parseIndex(files), row.parses) << log.text();
    if (row.parses) {
        // Stops the test if the entry is missing, because at() below would throw. For a row that
        // must not parse, the entries are not looked at.
        ASSERT_EQ(files.count("primary"), 1u);
        const RepoDataEntry &entry = files.at("primary");
        EXPECT_EQ(entry.timestamp, row.timestamp);
        EXPECT_EQ(entry.checksum.m_sValue, "aa");
        EXPECT_EQ(entry.openChecksum.m_sValue, "bb");
        EXPECT_EQ(entry.localPath, cacheDir() + "abc-primary.xml.gz");
        EXPECT_EQ(entry.size, 1234u);
    }
    if (!row.record.empty()) {
        EXPECT_TRUE(log.contains(row.record)) << log.text();
    }
}

// Fractions of a second are cut off, so 1700000000.75 gives 1700000000 and .5 gives 0; an absent
// timestamp gives 0 too, but an empty element fails. The largest 64-bit number is refused like one
// that overflows. An href is refused when its last part could not name a file of its own in the
// cache: "..", nothing at all, or repomd.xml, which is the name of the cached index. Entries of
// another namespace are skipped without being judged.
const IndexCase INDEX_CASES[] = {
    {"timestamp_integer", dataElement("1700000000"), true, 1700000000u, ""},
    {"timestamp_fraction", dataElement("1700000000.75"), true, 1700000000u, ""},
    {"timestamp_fraction_only", dataElement(".5"), true, 0u, ""},
    {"timestamp_absent", dataElement(""), true, 0u, ""},
    {"timestamp_beyond_32_bits", dataElement("4294967297"), true, 4294967297u, ""},
    {"timestamp_letter", dataElement("17000a0000"), false, 0, "DEBUG: invalid characters in 'timestamp'"},
    {"timestamp_negative", dataElement("-1"), false, 0, "DEBUG: invalid characters in 'timestamp'"},
    {"timestamp_largest", dataElement("18446744073709551615"), false, 0, "DEBUG: failed parsing 'timestamp'"},
    {"timestamp_overflow", dataElement("99999999999999999999"), false, 0, "DEBUG: failed parsing 'timestamp'"},
    {"timestamp_empty", dataElement("", "repodata/abc-primary.xml.gz", "<timestamp></timestamp>"), false, 0,
     "DEBUG: failed parsing 'data' element"},
    {"data_without_type", "<data><location href=\"x\"/></data>", false, 0,
     "DEBUG: no 'type' attribute in 'data' element"},
    {"checksum_without_type", "<data type=\"primary\"><checksum>aa</checksum></data>", false, 0,
     "DEBUG: failed parsing 'checksum' element"},
    {"location_without_href", "<data type=\"primary\"><location/></data>", false, 0,
     "DEBUG: failed parsing 'data' element"},
    {"other_entries_kept_apart",
     "<data type=\"other\"><location href=\"repodata/o.xml.gz\"/></data>" + dataElement("1"), true, 1u, ""},
    {"unsafe_href_parent", dataElement("1", "repodata/.."), false, 0, ""},
    {"unsafe_href_cache_directory", dataElement("1", "repodata/"), false, 0, ""},
    {"unsafe_href_index_copy", dataElement("1", "repodata/repomd.xml"), false, 0,
     "DEBUG: unsafe location 'repodata/repomd.xml' in 'data' element"},
    {"bad_size", dataElement("1", "repodata/abc-primary.xml.gz", "<size>12 KB</size>"), false, 0,
     "DEBUG: invalid 'size' in 'data' element"},
    {"wrong_root", "<?xml version=\"1.0\"?><metadata xmlns=\"http://linux.duke.edu/metadata/repo\"/>", false, 0,
     "DEBUG: bad top-level element, 'metadata' instead of 'rempomd'"},
    {"root_in_other_namespace", "<?xml version=\"1.0\"?><repomd xmlns=\"http://linux.duke.edu/metadata/common\"/>",
     false, 0, "DEBUG: bad top-level element, 'repomd' instead of 'rempomd'"},
    {"data_in_other_namespace_ignored",
     "<data xmlns=\"urn:x\" type=\"primary\"><location href=\"evil\"/></data>" + dataElement("7"), true, 7u, ""},
    {"not_xml", "<?xml version=\"1.0\"?><repomd", false, 0, ""},
};

// The generator takes the test name from the label, so a failure is reported as Parse/bad_size and
// not by a number that shifts when a row is added.
INSTANTIATE_TEST_SUITE_P(Repository, IndexCaseTest, ::testing::ValuesIn(INDEX_CASES),
                         [](const ::testing::TestParamInfo<IndexCase> &paramInfo) { return paramInfo.param.label; });

TEST_F(RepositoryTest, HostileIndexIsRefusedWithoutReadingEntities)
{
    const std::string secret = m_dir.file("secret");
    writeFile(secret, "SECRET-CONTENT");
    // Ten levels of entities, each made of ten references to the level below. Expanded in full,
    // l10 would be 10 to the power of 10 copies of "lol", about 30 gigabytes, so the parser has to
    // refuse before it expands.
    std::string laughs = "<!ENTITY l0 \"lol\">";
    for (int level = 1; level <= 10; ++level) {
        laughs += "<!ENTITY l" + std::to_string(level) + " \"";
        for (int i = 0; i < 10; ++i)
            laughs += "&l" + std::to_string(level - 1) + ";";
        laughs += "\">";
    }
    // The first document tries to pull a local file into an href through an external entity, the
    // second to exhaust memory. In both the entity is used where a valid entry would need it, so
    // an expansion would have an effect the checks can see.
    const std::string documents[] = {
        "<?xml version=\"1.0\"?>\n<!DOCTYPE repomd [<!ENTITY x SYSTEM \"file://" + secret +
            "\">]>\n<repomd xmlns=\"http://linux.duke.edu/metadata/repo\">" + dataElement("1", "&x;") + "</repomd>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE repomd [" + laughs +
            "]>\n<repomd xmlns=\"http://linux.duke.edu/metadata/repo\">" + dataElement("1", "&l10;") + "</repomd>",
    };
    ASSERT_EQ(mkdir(cacheDir().c_str(), 0755), 0);
    for (const std::string &document : documents) {
        writeFile(cacheDir() + "repomd.xml", document);
        RepoDataMap files;
        LogCapture log(DEBUG);
        EXPECT_FALSE(repository().parseIndex(files));
        EXPECT_TRUE(files.empty());
        // A refusal alone is not enough: a message that quoted the expanded href would show that
        // the file had been read.
        EXPECT_EQ(log.text().find("SECRET-CONTENT"), std::string::npos);
    }
}

TEST_F(RepositoryTest, GetPackagesDownloadsAndReusesValidFiles)
{
    ASSERT_TRUE(repository().update(""));
    // A set taken once and used for both downloads, so that the second run asks for exactly the
    // files the first one stored.
    UpdateSet selection = everything();
    {
        ItemNotify::s_clock = minuteClock;
        LogCapture log;
        ASSERT_TRUE(repository().getPackages(selection)) << log.text();
        EXPECT_TRUE(log.contains("INFO: downloaded (3/3)")) << log.text();
    }
    for (const Package &package : selection)
        EXPECT_TRUE(fileContainsExactly(package.localPath(), readFile(m_dir.file("repo/" + package.location()))));
    {
        // All valid in the cache: nothing is fetched and the batch never completes its count.
        LogCapture log(DEBUG);
        // The files pass their checksums where they lie, so they count neither as downloads nor
        // towards "downloaded (3/3)".
        ASSERT_TRUE(repository().getPackages(selection));
        EXPECT_EQ(countContaining(log.records(), "downloading"), 0u) << log.text();
        EXPECT_EQ(countContaining(log.records(), "downloaded ("), 0u);
    }
    {
        LogCapture log(INFO);
        // An empty selection succeeds without a record, so a caller needs no check of its own
        // before asking.
        EXPECT_TRUE(repository().getPackages(UpdateSet()));
        EXPECT_TRUE(log.records().empty()) << log.text();
    }
}

TEST_F(RepositoryTest, GetPackagesRefusesWrongChecksumAfterSecondDownload)
{
    ASSERT_TRUE(repository().update(""));
    UpdateSet selection;
    // A changed copy of the package: its checksum of 64 times "f" has the right length but matches
    // no file here. The package in the selection, not the one in the repository's list, decides
    // what the download is checked against.
    Package beta = *repository().packages().equalRange("beta").begin();
    beta.m_checksum.m_sValue = std::string(64, 'f');
    (void)selection.insert(beta);
    LogCapture log(DEBUG);
    EXPECT_FALSE(repository().getPackages(selection));
    const std::string download = "DEBUG: downloading path 'beta-2.0-1.noarch.rpm' to '" + beta.localPath() + "'";
    EXPECT_EQ(
        recordsStartingWith(log.records(), {"DEBUG: downloading path ", "WARNING: ", "ERROR: "}),
        (std::vector<std::string>{
            download, "WARNING: invalid checksum on '" + beta.localPath() + "'; retrying with bypass of http caches",
            download, "ERROR: invalid checksum on '" + beta.localPath() + "'"}))
        << log.text();
}

TEST_F(RepositoryTest, GetPackagesFailures)
{
    ASSERT_TRUE(repository().update(""));
    {
        // The announced size of a package bounds its download.
        const Package gamma = *repository().packages().equalRange("gamma").begin();
        // The size read from the primary list is compared with the real file first, so that the
        // limit of 100 bytes below is known to be what makes the download fail.
        EXPECT_EQ(gamma.m_iPackageSize,
                  static_cast<std::uint64_t>(readFile(m_dir.file("repo/" + gamma.location())).size()));
        // The list announces the file again, smaller: the last announcement counts.
        repository().addPackage(Package(gamma), 100);
        UpdateSet selection;
        (void)selection.insert(gamma);
        LogCapture log(WARNING);
        EXPECT_FALSE(repository().getPackages(selection));
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{"ERROR: failed copying file (file exceeds the maximum size of 100 bytes)",
                                            "ERROR: failed getting package 'gamma-3.0-2.noarch.rpm' from repository"}));
        EXPECT_FALSE(isReadable(gamma.localPath()));
        EXPECT_FALSE(isReadable(gamma.localPath() + ".tmp"));
    }
    {
        UpdateSet selection;
        Package alpha = *repository().packages().equalRange("alpha").begin();
        // The package exists in the list but its file does not exist at this location. The message
        // names the location as the repository knows it, with its directory, not the path in the
        // cache.
        alpha.setLocation("Packages/alpha-missing.rpm");
        (void)selection.insert(alpha);
        LogCapture log(WARNING);
        EXPECT_FALSE(repository().getPackages(selection));
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{"ERROR: failed copying file (No such file or directory)",
                                            "ERROR: failed getting package 'Packages/alpha-missing.rpm' from "
                                            "repository"}));
    }
    {
        // Two packages whose files would share one cache file: neither is fetched.
        UpdateSet selection;
        Package alpha = *repository().packages().equalRange("alpha").begin();
        Package beta = *repository().packages().equalRange("beta").begin();
        // The cache uses the last part of a location, so "other/alpha-1.0-1.noarch.rpm" and
        // alpha's own location lead to one file. Whichever came second would overwrite the first,
        // so the clash is found before a download starts.
        beta.setLocation("other/" + alpha.location());
        (void)selection.insert(alpha);
        (void)selection.insert(beta);
        LogCapture log(INFO);
        EXPECT_FALSE(repository().getPackages(selection));
        EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: packages 'alpha-1.0-1.noarch.rpm' and "
                                                           "'other/alpha-1.0-1.noarch.rpm' share the cache file '" +
                                                           alpha.localPath() + "'"}));
        EXPECT_FALSE(isReadable(alpha.localPath()));
    }
    {
        m_def.location = "";
        Repository repository(m_config, m_def);
        LogCapture log;
        // The selection comes from the shared object, which has its packages; the local repository
        // without a location is the one asked, and it fails before it looks at them.
        EXPECT_FALSE(repository.getPackages(everything()));
        EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: no repository URI set, cannot get packages"}));
        m_def.location = m_dir.file("repo");
    }
}

TEST_F(RepositoryTest, HostileLocationsNeverWriteOutsideTheCache)
{
    // A hand-written list whose locations climb out of the repository, are absolute, or
    // name directories; the files they name exist. The one outside the repository is never
    // read, and the download of the selection fails on it.
    const std::string repo = m_dir.file("hostile");
    // escape.rpm lies beside the repository directory, the other two inside it. Since the files
    // exist, a refusal cannot be mistaken for a failed download. The contents differ so that the
    // end of the test can tell which file was copied.
    ASSERT_EQ(runShell("mkdir -p '" + repo + "/repodata' '" + repo + "/sub' && echo one >'" + m_dir.file("escape.rpm") +
                       "' && echo two >'" + repo + "/sub/abs.rpm' && echo three >'" + repo + "/parent.rpm'"),
              0);
    struct Href {
        std::string href, file;
    };
    // The packages are named p0 to p5 in this order. The first three have a usable last part and
    // enter the list; the last three end in ".." or in nothing and are skipped. For those the file
    // merely supplies a checksum, so that the location is the one thing wrong with them.
    const Href hrefs[] = {{"../escape.rpm", m_dir.file("escape.rpm")},
                          {"/sub/abs.rpm", repo + "/sub/abs.rpm"},
                          {"sub/../parent.rpm", repo + "/parent.rpm"},
                          {"sub/..", repo + "/parent.rpm"},
                          {"sub/", repo + "/parent.rpm"},
                          {"..", repo + "/parent.rpm"}};
    std::string packages;
    int n = 0;
    for (const Href &h : hrefs) {
        ASSERT_EQ(runShell("sha256sum '" + h.file + "' | cut -c1-64 | tr -d '\\n' >'" + m_dir.file("sum") + "'"), 0);
        packages += "<package type=\"rpm\"><name>p" + std::to_string(n++) +
                    "</name><arch>noarch</arch><version epoch=\"0\" ver=\"1\" rel=\"1\"/><checksum type=\"sha256\">" +
                    readFile(m_dir.file("sum")) + "</checksum><location href=\"" + h.href + "\"/></package>";
    }
    writeFile(repo + "/repodata/primary.xml",
              "<?xml version=\"1.0\"?><metadata xmlns=\"http://linux.duke.edu/metadata/common\">" + packages +
                  "</metadata>");
    ASSERT_EQ(runShell("gzip -n '" + repo + "/repodata/primary.xml' && sha256sum '" + repo +
                       "/repodata/primary.xml.gz' | cut -c1-64 | tr -d '\\n' >'" + m_dir.file("sum") + "'"),
              0);
    writeFile(repo + "/repodata/repomd.xml",
              indexDocument("<data type=\"primary\"><checksum type=\"sha256\">" + readFile(m_dir.file("sum")) +
                            "</checksum><location href=\"repodata/primary.xml.gz\"/></data>"));
    m_def.location = repo;
    // Taken after all the input files, the "sum" file included, have been written, so that what is
    // new later comes from the repository code.
    const std::string before = listTree(m_dir.path());

    LogCapture log;
    ASSERT_TRUE(repository().update("")) << log.text();
    std::vector<std::string> accepted;
    for (const Package &package : repository().packages())
        accepted.push_back(package.localPath());
    const std::string packageDir = cacheDir() + "packages/";
    // A leading slash or a "sub/.." within the location does no harm to the cache path, since the
    // last part alone is used. "../escape.rpm" is also listed here; it is the download that turns
    // it down.
    EXPECT_EQ(accepted,
              (std::vector<std::string>{packageDir + "escape.rpm", packageDir + "abs.rpm", packageDir + "parent.rpm"}));
    EXPECT_EQ(recordsStartingWith(log.records(), {"WARNING: ", "ERROR: "}),
              (std::vector<std::string>{"WARNING: skipping package 'p3' with unsafe location 'sub/..'",
                                        "WARNING: skipping package 'p4' with unsafe location 'sub/'",
                                        "WARNING: skipping package 'p5' with unsafe location '..'"}));
    log.clear();
    EXPECT_FALSE(repository().getPackages(everything()));
    EXPECT_EQ(recordsStartingWith(log.records(), {"WARNING: ", "ERROR: "}),
              (std::vector<std::string>{"ERROR: refusing '../escape.rpm': it lies outside the repository",
                                        "ERROR: failed getting package '../escape.rpm' from repository"}));
    const std::string after = listTree(m_dir.path());

    // Everything new lies in the repository cache directory.
    std::vector<std::string> added;
    std::istringstream in(after);
    // A line holds path and size, so a file outside the cache that changed its size counts as
    // added too, not just a new one.
    for (std::string line; std::getline(in, line);)
        if (before.find(line + "\n") == std::string::npos && line.rfind("./cache/base", 0) != 0)
            added.push_back(line);
    EXPECT_TRUE(added.empty()) << after;
    EXPECT_EQ(access((packageDir + "escape.rpm").c_str(), F_OK), -1);

    // Without it, the locations that stay inside the repository are downloaded into the cache.
    UpdateSet inside;
    for (const Package &package : repository().packages())
        if (package.location() != "../escape.rpm")
            (void)inside.insert(package);
    ASSERT_TRUE(repository().getPackages(inside)) << log.text();
    // "/sub/abs.rpm" was taken as a path within the repository, not from the root of the file
    // system: the content is that of repo/sub/abs.rpm.
    EXPECT_TRUE(fileContainsExactly(packageDir + "abs.rpm", "two\n"));
    EXPECT_TRUE(fileContainsExactly(packageDir + "parent.rpm", "three\n"));
}

TEST_F(RepositoryTest, PackagesComeFromTheBaseOfTheirLocation)
{
    // The index and list in one directory, most packages in another that the list's base
    // names (createrepo_c --baseurl); one package without a base stays in the repository.
    const std::string repo = m_dir.file("index-only"), mirror = m_dir.file("mirror");
    ASSERT_EQ(runShell("mkdir -p '" + repo + "/repodata' '" + mirror + "/Packages' && cp '" + fixtureDir() +
                       "/repo/alpha-1.0-1.noarch.rpm' '" + fixtureDir() + "/repo/beta-2.0-1.noarch.rpm' '" + mirror +
                       "/Packages/' && cp '" + fixtureDir() + "/repo/gamma-3.0-2.noarch.rpm' '" + repo + "/'"),
              0);
    // `base` is what follows the mirror's address in xml:base: "/" and "" try it with and without
    // a closing slash, and both must lead to the same directory. Null leaves the attribute out, so
    // the package comes from the repository itself.
    struct Entry {
        const char *name, *file, *base;
    };
    const std::string base = "file://" + mirror;
    const Entry entries[] = {{"alpha", "Packages/alpha-1.0-1.noarch.rpm", "/"},
                             {"beta", "Packages/beta-2.0-1.noarch.rpm", ""},
                             {"gamma", "gamma-3.0-2.noarch.rpm", nullptr}};
    std::string packages;
    for (const Entry &e : entries) {
        // The checksum is taken from the file in the place where it is expected to be fetched
        // from, and there is no copy of it in the other place. A package sought under the wrong
        // base would therefore not be found.
        const std::string file = e.base ? mirror + "/" + e.file : repo + "/" + e.file;
        ASSERT_EQ(runShell("sha256sum '" + file + "' | cut -c1-64 | tr -d '\\n' >'" + m_dir.file("sum") + "'"), 0);
        packages += std::string("<package type=\"rpm\"><name>") + e.name +
                    "</name><arch>noarch</arch><version epoch=\"0\" ver=\"1\" rel=\"1\"/><checksum type=\"sha256\">" +
                    readFile(m_dir.file("sum")) + "</checksum><location" +
                    (e.base ? " xml:base=\"" + base + e.base + "\"" : std::string()) + " href=\"" + e.file +
                    "\"/></package>";
    }
    writeFile(repo + "/repodata/primary.xml",
              "<?xml version=\"1.0\"?><metadata xmlns=\"http://linux.duke.edu/metadata/common\">" + packages +
                  "</metadata>");
    ASSERT_EQ(runShell("sha256sum '" + repo + "/repodata/primary.xml' | cut -c1-64 | tr -d '\\n' >'" +
                       m_dir.file("sum") + "'"),
              0);
    writeFile(repo + "/repodata/repomd.xml",
              indexDocument("<data type=\"primary\"><checksum type=\"sha256\">" + readFile(m_dir.file("sum")) +
                            "</checksum><location href=\"repodata/primary.xml\"/></data>"));
    m_def.location = repo;
    LogCapture log;
    ASSERT_TRUE(repository().update("")) << log.text();
    ASSERT_TRUE(repository().getPackages(everything())) << log.text();
    const std::string packageDir = cacheDir() + "packages/";
    for (const char *file : {"alpha-1.0-1.noarch.rpm", "beta-2.0-1.noarch.rpm", "gamma-3.0-2.noarch.rpm"})
        EXPECT_TRUE(fileContainsExactly(packageDir + file, readFile(fixtureDir() + "/repo/" + file))) << file;
    EXPECT_TRUE(log.contains("DEBUG: resolved URI path 'Packages/alpha-1.0-1.noarch.rpm' on '" + mirror + "/' to '" +
                             mirror + "/Packages/alpha-1.0-1.noarch.rpm'"))
        << log.text();

    // A base that names nothing there fails the download, naming the whole URL.
    ASSERT_EQ(runShell("rm -rf '" + mirror + "' '" + packageDir + "'"), 0);
    // The package directory was removed together with the mirror; otherwise the files fetched
    // above would pass their checksums and nothing would be downloaded.
    log.clear();
    EXPECT_FALSE(repository().getPackages(everything()));
    // beta, on a connection of its own, may have failed in the same way beside alpha; its
    // records follow alpha's.
    std::vector<std::string> failures = recordsStartingWith(log.records(), {"WARNING: ", "ERROR: "});
    // Keeps at most the first two records, which are alpha's. The minimum matters when there are
    // fewer: a plain resize to 2 would pad the list with empty strings and blur the failure
    // message.
    failures.resize(std::min<std::size_t>(failures.size(), 2));
    EXPECT_EQ(failures, (std::vector<std::string>{"ERROR: failed copying file (No such file or directory)",
                                                  "ERROR: failed getting package '" + base +
                                                      "/Packages/alpha-1.0-1.noarch.rpm' from repository"}));
}

TEST_F(RepositoryTest, CleanPackageCache)
{
    {
        LogCapture log(DEBUG);
        // The package directory does not exist yet, as nothing was downloaded; cleaning it counts
        // as success and leaves no warning.
        EXPECT_TRUE(repository().cleanPackageCache());
        EXPECT_EQ(log.records(), (std::vector<std::string>{"DEBUG: removing packages from repository cache '" +
                                                           cacheDir() + "packages/'"}));
    }
    const std::string dir = cacheDir() + "packages/";
    ASSERT_EQ(
        runShell("mkdir -p '" + dir + "sub' && touch '" + dir + "a.rpm' '" + dir + "b.rpm.tmp' '" + dir + ".hidden'"),
        0);
    LogCapture log(INFO);
    // Temporary and hidden files are removed as well as packages. A subdirectory is not entered or
    // removed; it gives an error and a closing warning, and the result is still true, so leftovers
    // do not stop the caller.
    EXPECT_TRUE(repository().cleanPackageCache());
    EXPECT_EQ(log.records().size(), 2u) << log.text();
    EXPECT_EQ(countContaining(log.records(), "ERROR: failed removing file '" + dir + "sub' ("), 1u) << log.text();
    EXPECT_TRUE(log.contains("WARNING: encountered errors while cleaning package cache"));
    EXPECT_EQ(listTree(dir), ". 4096\n./sub 4096\n");
}

// File lists replaced by generated ones (see make_filelists.py); the index entry's new location.
std::string makeFileLists(const std::string &repo, const std::string &kind, std::size_t count = 0)
{
    // The output is written beside the repository, not into it. On success its first line is the
    // href of the new file lists; on failure it holds the script's error text, which becomes the
    // test's message.
    const std::string out = repo + ".filelists";
    EXPECT_EQ(runShell("python3 '" UPDATER_SOURCE_DIR "/tests/unit/repo/make_filelists.py' '" + repo + "' " + kind +
                       " " + std::to_string(count) + " >'" + out + "' 2>&1"),
              0)
        << readFile(out);
    std::string href = readFile(out);
    unlink(out.c_str());
    return href.substr(0, href.find('\n'));
}

// The holders of a path as "label label...", in the order found; "-" when the path is absent.
std::string holdersOf(const Repository::FileHolders &holders, const char *path)
{
    // The map is keyed by the number of the pooled string, so the path is turned into a PoolString
    // to get the same number as the entry.
    auto found = holders.find(PoolString(path).id());
    if (found == holders.end())
        return "-";
    std::string text;
    for (const Package *pkg : found->second)
        text += (text.empty() ? "" : " ") + pkg->label();
    return text;
}

TEST_F(RepositoryTest, FileListsAreReadOnlyWhenAskedAndNameTheHoldersOfTheListedPackages)
{
    // The lists and their index entry must be in place before the update, because the look-up
    // later goes by the index the update has read.
    const std::string href = makeFileLists(m_dir.file("repo"), "listed");
    ASSERT_TRUE(repository().update(""));
    // An update reads the primary list alone.
    const std::string local = cacheDir() + baseName(href);
    EXPECT_FALSE(isReadable(local));

    // One path that a listed package holds, one that should find no listed holder, and one that
    // appears nowhere. The last two must both be absent from the map and not present with an empty
    // list of holders, as the size of 1 below shows.
    const std::vector<PoolString> paths{PoolString("/usr/share/foo/data"), PoolString("/usr/share/foo/old"),
                                        PoolString("/nowhere")};
    Repository::FileHolders holders;
    {
        LogCapture log(DEBUG);
        ASSERT_TRUE(repository().findFileHolders(paths, true, holders)) << log.text();
        EXPECT_EQ(recordsStartingWith(log.records(), {"INFO: ", "DEBUG: downloading path "}),
                  (std::vector<std::string>{"INFO: reading file lists for 3 file requirement(s)",
                                            "DEBUG: downloading path '" + href + "' to '" + local + "'"}));
    }
    // Only packages of the primary list count, matched by name, architecture and version:
    // neither the stranger nor the older alpha that the lists also name.
    EXPECT_EQ(holdersOf(holders, "/usr/share/foo/data"), "alpha-0:1.0-1");
    EXPECT_EQ(holdersOf(holders, "/usr/share/foo/old"), "-");
    EXPECT_EQ(holdersOf(holders, "/nowhere"), "-");
    EXPECT_EQ(holders.size(), 1u);

    // The copy is cached like the primary list and serves without fetching.
    Repository::FileHolders again;
    LogCapture log(DEBUG);
    // The second argument is false, so fetching is not allowed and the answer has to come from the
    // copy that the first look-up stored. A different path is asked, which shows that the whole
    // list was cached and not just the earlier answer.
    ASSERT_TRUE(repository().findFileHolders({PoolString("/usr/bin/alpha")}, false, again)) << log.text();
    EXPECT_TRUE(log.contains("DEBUG: cached copy '" + local + "' of '" + href + "' is valid")) << log.text();
    EXPECT_EQ(holdersOf(again, "/usr/bin/alpha"), "alpha-0:1.0-1");
}

TEST_F(RepositoryTest, FileListsWithoutFetchNeedACachedCopy)
{
    const std::string href = makeFileLists(m_dir.file("repo"), "listed");
    ASSERT_TRUE(repository().update(""));
    Repository::FileHolders holders;
    LogCapture log(ERROR);
    // The index names file lists, so their absence from the cache is an error here. An index that
    // has no such entry is a different case and answers with success.
    EXPECT_FALSE(repository().findFileHolders({PoolString("/usr/share/foo/data")}, false, holders));
    EXPECT_TRUE(log.contains("ERROR: failed getting repository resource '" + href + "'")) << log.text();
    EXPECT_TRUE(holders.empty());
}

TEST_F(RepositoryTest, IndexWithoutFileListsAnswersNothing)
{
    // The entry is renamed and not removed, which keeps the index well-formed. The look-up then
    // succeeds with no holders: a repository may do without file lists, and a caller cannot take
    // this for a failure.
    replaceAll(repomd(), "type=\"filelists\"", "type=\"filelists_elsewhere\"");
    ASSERT_TRUE(repository().update(""));
    Repository::FileHolders holders;
    LogCapture log(DEBUG);
    EXPECT_TRUE(repository().findFileHolders({PoolString("/usr/share/foo/data")}, true, holders));
    EXPECT_EQ(log.records(), (std::vector<std::string>{"DEBUG: no 'filelists' entry in repository metadata"}));
    EXPECT_TRUE(holders.empty());
}

// File lists that cannot be read fail the look-up (the run then ends as for a bad primary
// list); whatever their size, only the paths asked are kept.
TEST_F(RepositoryTest, FileListsThatCannotBeReadFailTheLookUp)
{
    struct Case {
        const char *kind;
        std::size_t count;
        const char *record;  // with the href after it
    };
    const Case cases[] = {
        {"badsum", 0, "ERROR: invalid checksum on '"},
        {"truncated", 0, "ERROR: failed parsing repository resource '"},
        {"malformed", 0, "ERROR: failed parsing repository resource '"},
        // content past the announced open size: read no further
        {"long", 0, "ERROR: failed parsing repository resource '"},
        // 600k files in one element: more than the walker holds of one element
        {"one-huge", 600000, "ERROR: failed parsing repository resource '"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        // Drops the object of the case before, so that repository() builds a new one that knows
        // nothing of the earlier index or packages.
        m_pRepository.reset();
        ASSERT_EQ(runShell("rm -rf '" + m_dir.file("repo") + "' '" + cacheDir() + "' && cp -a '" + fixtureDir() +
                           "/repo' '" + m_dir.file("repo") + "'"),
                  0);
        const std::string href = makeFileLists(m_dir.file("repo"), c.kind, c.count);
        // Succeeds even with broken file lists, since an update does not read them; the fault
        // appears at the look-up.
        ASSERT_TRUE(repository().update(""));
        Repository::FileHolders holders;
        LogCapture log(WARNING);
        EXPECT_FALSE(repository().findFileHolders({PoolString("/usr/share/foo/data")}, true, holders));
        EXPECT_TRUE(log.contains(c.record + href + "'")) << log.text();
        EXPECT_TRUE(holders.empty());
        // Nothing is cached that a later run would take for valid.
        EXPECT_FALSE(repository().findFileHolders({PoolString("/usr/share/foo/data")}, false, holders));
    }
}

TEST_F(RepositoryTest, FileListsOfAMillionFilesKeepOnlyThePathsAsked)
{
    // The size matters here and not the answer, which is the same as with the short lists: the
    // million paths pass through the reader while the map ends up with the single one asked.
    makeFileLists(m_dir.file("repo"), "many", 1000000);
    ASSERT_TRUE(repository().update(""));
    Repository::FileHolders holders;
    LogCapture log(WARNING);
    ASSERT_TRUE(repository().findFileHolders({PoolString("/usr/share/foo/data")}, true, holders)) << log.text();
    EXPECT_EQ(holdersOf(holders, "/usr/share/foo/data"), "alpha-0:1.0-1");
    EXPECT_EQ(holders.size(), 1u);
}

// Over HTTP, through a cache that holds outdated copies: the second try asks for a fresh copy.
class HttpRepositoryTest : public RepositoryTest {
protected:
    // The base version has to be called by name, as this one replaces it; without it there would
    // be no repository copy, cache or configuration.
    void SetUp() override
    {
        RepositoryTest::SetUp();
        nettest::bindTestHosts();
    }
};

TEST_F(HttpRepositoryTest, UpdateAndPackagesOverHttp)
{
    nettest::TestServer server;
    ASSERT_TRUE(server.start(m_dir.file("repo")));
    m_def.location = "http://local.test:" + std::to_string(server.port()) + "/";
    LogCapture log;
    ASSERT_TRUE(repository().update("")) << log.text();
    ASSERT_TRUE(repository().getPackages(everything())) << log.text();
    std::vector<std::string> requests = server.requests();
    // Five requests: the index, the primary list and the three packages. The signature is not
    // among them, because the fixture turns its check off.
    EXPECT_EQ(requests.size(), 5u);
    // Only the index is fetched with caches bypassed.
    EXPECT_EQ(countContaining(requests, "\"Cache-Control\": \"no-cache\""), 1u) << requests[0];
    EXPECT_NE(requests[0].find("\"Cache-Control\": \"no-cache\""), std::string::npos);
}

TEST_F(HttpRepositoryTest, StaleCachedCopiesAreFetchedAgainFresh)
{
    const std::string stale = m_dir.file("stale");
    // Outdated copies exist for the primary list and for gamma alone. The other files have none,
    // so each is expected to be fetched once and logged as fresh.
    ASSERT_EQ(runShell("mkdir -p '" + stale + "/repodata' && echo outdated >'" + stale + "/" + primaryHref() +
                       "' && echo outdated >'" + stale + "/gamma-3.0-2.noarch.rpm'"),
              0);
    const std::string portFile = m_dir.file("port"), requestLog = m_dir.file("requests");
    ServerProcess server;
    ASSERT_TRUE(server.start({"python3", STALE_CACHE_SERVER, "--root", m_dir.file("repo"), "--stale", stale,
                              "--port-file", portFile, "--log", requestLog},
                             portFile));
    m_def.location = "http://local.test:" + std::to_string(server.port()) + "/";

    {
        LogCapture log(WARNING);
        EXPECT_TRUE(repository().update("")) << log.text();
        // A stale copy shows as a wrong checksum. The warning is the sole record, so the second,
        // fresh request succeeded and the update went on as usual.
        EXPECT_EQ(log.records(), (std::vector<std::string>{"WARNING: invalid checksum on '" + primaryHref() +
                                                           "'; retrying with bypass of http caches"}));
    }
    const std::string gamma = cacheDir() + "packages/gamma-3.0-2.noarch.rpm";
    {
        LogCapture log(WARNING);
        EXPECT_TRUE(repository().getPackages(everything())) << log.text();
        EXPECT_EQ(log.records(), (std::vector<std::string>{"WARNING: invalid checksum on '" + gamma +
                                                           "'; retrying with bypass of http caches"}));
    }
    EXPECT_TRUE(fileContainsExactly(gamma, readFile(m_dir.file("repo/gamma-3.0-2.noarch.rpm"))));
    server.stop();
    // The metadata comes one file after another; the packages on parallel connections, in any
    // order but gamma's fresh request after its stale one.
    std::vector<std::string> lines;
    std::istringstream requests(readFile(requestLog));
    for (std::string line; std::getline(requests, line);)
        lines.push_back(line);
    // Seven requests: one for the index, two for the primary list, one each for alpha and beta,
    // and two for gamma.
    ASSERT_EQ(lines.size(), 7u) << readFile(requestLog);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
              (std::vector<std::string>{"/repodata/repomd.xml fresh", "/" + primaryHref() + " stale",
                                        "/" + primaryHref() + " fresh"}));
    std::vector<std::string> packages(lines.begin() + 3, lines.end());
    // The order of gamma's two requests is checked before the sort below destroys it. If the stale
    // one were missing, the search would give the end of the list and the comparison would fail.
    const auto staleAt = std::find(packages.begin(), packages.end(), "/gamma-3.0-2.noarch.rpm stale");
    EXPECT_LT(staleAt, std::find(packages.begin(), packages.end(), "/gamma-3.0-2.noarch.rpm fresh"));
    // Parallel connections make the order of arrival differ from run to run, so the requests are
    // sorted and compared as a set with its duplicates.
    std::sort(packages.begin(), packages.end());
    EXPECT_EQ(packages, (std::vector<std::string>{"/alpha-1.0-1.noarch.rpm fresh", "/beta-2.0-1.noarch.rpm fresh",
                                                  "/gamma-3.0-2.noarch.rpm fresh", "/gamma-3.0-2.noarch.rpm stale"}));
}

}  // namespace
