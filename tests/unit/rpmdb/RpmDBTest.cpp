#include "rpmdb/RpmDB.h"

#include "rpmdb/RpmHandles.h"
#include "support/Logger.h"
#include "testsupport/TestSupport.h"
#include "unit/rpmdb/RpmTestFixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

static auto *const s_rpmFixtures = ::testing::AddGlobalTestEnvironment(new RpmFixtures);

namespace {

RpmFixtures &fx()
{
    return RpmFixtures::get();
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> deps(const DependencySet &set)
{
    std::vector<std::string> out;
    for (const Dependency &d : set)
        out.push_back(d.toString() + " #" + std::to_string(d.m_iFlags));
    return out;
}

std::vector<std::string> labels(const PackageList &list)
{
    std::vector<std::string> out;
    for (const Package &p : list)
        out.push_back(p.label());
    return out;
}

const Package *find(const PackageList &list, const char *name)
{
    auto range = list.equalRange(PoolString(name));
    return range.empty() ? nullptr : &*range.begin();
}

std::unique_ptr<PackageList> readFrom(const std::string &db, bool skipHeaderChecks = true)
{
    ScopedMacro path("_dbpath", db);
    RpmDB rpmdb;
    if (!rpmdb.open(skipHeaderChecks))
        return nullptr;
    return rpmdb.readInstalledPackages();
}

class RpmDBTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(fx().ok()); }
};

TEST_F(RpmDBTest, ReadsPackagesThatRpmEntered)
{
    LogCapture log(DEBUG);
    ScopedMacro path("_dbpath", fx().db("main"));
    RpmDB db;
    ASSERT_TRUE(db.open(false));
    EXPECT_TRUE(log.contains("DEBUG: opened rpm transaction (checking headers)"));
    std::unique_ptr<PackageList> list = db.readInstalledPackages();
    ASSERT_NE(list, nullptr);

    const Package *alpha = find(*list, "alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->label(), "alpha-2:1.0-1");
    // rpmlib() requirements of the package are not part of the list.
    EXPECT_EQ(deps(alpha->m_requires), (std::vector<std::string>{"beta >= 0:1.0 #12"}));
    EXPECT_EQ(deps(alpha->m_provides), (std::vector<std::string>{"alpha = 2:1.0-1 #8", "alpha-cap = 0:1 #8"}));
    EXPECT_EQ(alpha->m_sArch, "noarch");
    EXPECT_TRUE(alpha->m_sGroup.empty());
    EXPECT_TRUE(alpha->m_obsoletes.empty());

    const Package *beta = find(*list, "beta");
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(beta->label(), "beta-0:2.0-3");  // no EPOCH tag: epoch 0
    ASSERT_EQ(beta->m_requires.size(), 1u);
    const Dependency &gamma = beta->m_requires[0];
    EXPECT_EQ(gamma.m_sName, "gamma");
    EXPECT_EQ(gamma.m_iFlags, 0);
    EXPECT_EQ(gamma.m_evr, EVR());  // empty version text: the empty EVR
    // What may not be installed beside it, for the choice among alternatives.
    EXPECT_EQ(deps(beta->m_conflicts), (std::vector<std::string>{"ice #0", "water < 0:2 #2"}));
    EXPECT_TRUE(alpha->m_conflicts.empty());

    // Every imported key is a package of the same name, in the order of import.
    std::vector<std::string> keyVersions;
    for (const Package &p : list->equalRange(PoolString("gpg-pubkey"))) {
        keyVersions.push_back(p.m_evr.m_sVersion.str());
        EXPECT_TRUE(p.m_sArch.empty());  // rpm gives an imported key no architecture
    }
    EXPECT_EQ(keyVersions,
              (std::vector<std::string>{fx().primaryKeyID("trusted").substr(8), fx().primaryKeyID("sub").substr(8),
                                        fx().primaryKeyID("dsa").substr(8)}));
    EXPECT_EQ(list->size(), 5u);
}

TEST_F(RpmDBTest, ReadsHandBuiltHeaders)
{
    LogCapture log(TRACE);
    std::unique_ptr<PackageList> list = readFrom(fx().db("crafted"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(labels(*list), (std::vector<std::string>{"deps-", "epoch16-40000:1.0-1", "epoch8-200:1.0-1",
                                                       "twin-0:2.0-1", "twin-0:1.0-1"}));
    const Package *p = find(*list, "deps");
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->m_provides.empty());
    // 0x4c keeps only GREATER and EQUAL; rpmlib() (bit 24) and missing-ok (bit 19) entries
    // are left out; the repeated entry is there once.
    EXPECT_EQ(deps(p->m_requires),
              (std::vector<std::string>{"dep-any #0", "dep-ge >= 0:1.0 #12", "dep-le <= 2:3.0-1 #10"}));
    EXPECT_TRUE(log.contains("TRACE: getting dependencies for package 'deps'"));
    EXPECT_TRUE(log.contains("TRACE: dep-ge 1.0 0x4c => dep-ge >= 0:1.0"));
    EXPECT_TRUE(log.contains("TRACE: dep-any  0x0 => dep-any"));
    for (const std::string &r : log.records())
        EXPECT_EQ(r.find("rpmlib(Feature)"), std::string::npos) << r;
}

struct BrokenCase {
    const char *db;
    std::vector<std::string> records;
};

class BrokenHeaderTest : public ::testing::TestWithParam<BrokenCase> {};

// A header that cannot be read fails the whole read: no partial list, even though a good
// package came before it.
TEST_P(BrokenHeaderTest, FailsTheWholeRead)
{
    ASSERT_TRUE(fx().ok());
    LogCapture log(WARNING);
    EXPECT_EQ(readFrom(fx().db(GetParam().db)), nullptr);
    EXPECT_EQ(log.records(), GetParam().records);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, BrokenHeaderTest,
    ::testing::Values(
        BrokenCase{"bad-name",
                   {"ERROR: failed retrieving rpm tag 1000 as string", "ERROR: failed while iterating on rpm DB"}},
        BrokenCase{"bad-version",
                   {"ERROR: failed retrieving rpm tag 1001 as string", "ERROR: failed while iterating on rpm DB"}},
        BrokenCase{"bad-release",
                   {"ERROR: failed retrieving rpm tag 1002 as string", "ERROR: failed while iterating on rpm DB"}},
        BrokenCase{"bad-epoch",
                   {"ERROR: failed retrieving rpm tag 1003 as int", "ERROR: failed while iterating on rpm DB"}},
        BrokenCase{"bad-epoch-count",
                   {"ERROR: failed retrieving rpm tag 1003 as int", "ERROR: failed while iterating on rpm DB"}},
        BrokenCase{"bad-requires",
                   {"ERROR: failed retrieving rpm dependencies", "ERROR: failed getting requires for package 'bad'"}},
        BrokenCase{"bad-provides",
                   {"ERROR: failed retrieving rpm dependencies", "ERROR: failed getting provides for package 'bad'"}},
        BrokenCase{"bad-provides-type",
                   {"ERROR: failed retrieving rpm dependencies", "ERROR: failed getting provides for package 'bad'"}}),
    [](const auto &paramInfo) {
        std::string name = paramInfo.param.db;
        for (char &c : name)
            if (c == '-')
                c = '_';
        return name;
    });

// rpm passes over a header it cannot use with an error record of its own: a header changed
// after rpm entered it (caught only by rpm's header checks) or one broken beyond reading.
// Such a walk fails as a whole, never gives a list without the package; without the header
// checks the changed header is read as it is.
TEST_F(RpmDBTest, HeaderThatRpmSkipsFailsTheRead)
{
    struct Case {
        const char *db;
        bool skipHeaderChecks;
        std::vector<std::string> labels;  // empty: the read fails
    };
    // clang-format off
    const Case cases[] = {
        {"tampered", false, {}},
        {"tampered", true,  {"alpha-2:1.0-1", "beta-0:2.0-3"}},
        {"damaged",  false, {}},
        {"damaged",  true,  {}},
        {"main",     false, {"alpha-2:1.0-1", "beta-0:2.0-3", "gpg-pubkey", "gpg-pubkey", "gpg-pubkey"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.db) + (c.skipHeaderChecks ? " without" : " with") + " header checks");
        LogCapture log(DEBUG);
        std::unique_ptr<PackageList> list = readFrom(fx().db(c.db), c.skipHeaderChecks);
        EXPECT_TRUE(log.contains(c.skipHeaderChecks ? "DEBUG: opened rpm transaction (NOT checking headers)"
                                                    : "DEBUG: opened rpm transaction (checking headers)"));
        if (c.labels.empty()) {
            EXPECT_EQ(list, nullptr);
            EXPECT_TRUE(log.contains("ERROR: failed while iterating on rpm DB")) << log.text();
            continue;
        }
        ASSERT_NE(list, nullptr) << log.text();
        std::vector<std::string> names = labels(*list);
        for (std::string &label : names) {
            if (label.starts_with("gpg-pubkey"))
                label = "gpg-pubkey";
        }
        EXPECT_EQ(names, c.labels);
        EXPECT_FALSE(log.contains("ERROR: failed while iterating on rpm DB"));
    }
}

// What the resolver needs beyond the Part's tags: the architecture, rich requirements as
// rpm's text, and the owners of a path from rpm's file index.
TEST_F(RpmDBTest, ArchitectureRichRequirementsAndFileOwners)
{
    ScopedMacro path("_dbpath", fx().db("files"));
    RpmDB db;
    ASSERT_TRUE(db.open(true));
    std::unique_ptr<PackageList> list = db.readInstalledPackages();
    ASSERT_NE(list, nullptr);
    const Package *owner = find(*list, "owner");
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->m_sArch, "x86_64");
    // rpm's own rpmlib(RichDependencies) requirement is left out like every rpmlib() one.
    EXPECT_EQ(deps(owner->m_requires), (std::vector<std::string>{"(alpha or beta >= 2) #0"}));
    EXPECT_TRUE(owner->m_vFiles.empty());  // files come from the index, when asked

    struct Row {
        const char *path;
        std::vector<std::string> owners;
    };
    const Row rows[] = {{"/usr/bin/owned-tool", {"owner"}},
                        {"/etc/owned.conf", {"owner"}},
                        {"/usr/bin", {}},
                        {"/nothing/here", {}},
                        {"owned-tool", {}}};
    for (const Row &row : rows) {
        std::vector<PoolString> found = db.fileOwners(row.path);
        EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), row.owners) << row.path;
    }
    EXPECT_EQ(rpmtsNElements(db.transactionSet()), 0);
    RpmDB closed;
    EXPECT_TRUE(closed.fileOwners("/usr/bin/owned-tool").empty());
}

// The headers are read while another thread holds the string pool (a list's parse does, from
// its start to its end); their packages, made once the pool is free, are those of a read in one go.
TEST_F(RpmDBTest, HeadersAreReadWhileThePoolIsHeldElsewhere)
{
    ScopedMacro path("_dbpath", fx().db("main"));
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool readDone = false;
    bool releasedByReader = false;
    std::thread holder([&] {
        PoolString::Batch batch;
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        // Were the read to wait for the pool, this gives up after a while instead of hanging.
        releasedByReader = changed.wait_for(lock, std::chrono::seconds(20), [&] { return readDone; });
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    InstalledHeaders headers;
    RpmDB db;
    ASSERT_TRUE(db.open(true));
    const bool read = db.readInstalledHeaders(headers);
    {
        std::lock_guard<std::mutex> lock(mutex);
        readDone = true;
    }
    changed.notify_all();
    holder.join();
    ASSERT_TRUE(read);
    EXPECT_TRUE(releasedByReader);

    std::unique_ptr<PackageList> staged = headers.packages();
    std::unique_ptr<PackageList> direct = db.readInstalledPackages();
    ASSERT_NE(staged, nullptr);
    ASSERT_NE(direct, nullptr);
    EXPECT_EQ(labels(*staged), labels(*direct));
    ASSERT_EQ(staged->size(), direct->size());
    for (auto a = staged->begin(), b = direct->begin(); a != staged->end(); ++a, ++b) {
        EXPECT_EQ(a->m_sArch, b->m_sArch);
        EXPECT_EQ(deps(a->m_requires), deps(b->m_requires)) << a->label();
        EXPECT_EQ(deps(a->m_provides), deps(b->m_provides)) << a->label();
    }
}

TEST_F(RpmDBTest, SecondOpenFailsAndKeepsTheFirst)
{
    ScopedMacro path("_dbpath", fx().db("main"));
    RpmDB db;
    EXPECT_FALSE(db.isOpen());
    {
        LogCapture log;
        EXPECT_EQ(db.readInstalledPackages(), nullptr);  // closed: nothing to read
        EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: failed initializing rpm DB iterator"}));
    }
    ASSERT_TRUE(db.open(true));
    rpmts ts = db.transactionSet();
    {
        LogCapture log;
        EXPECT_FALSE(db.open(false));
        EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: attempted to reopen an opened RpmDB"}));
    }
    EXPECT_EQ(db.transactionSet(), ts);
    EXPECT_EQ(rpmtsVSFlags(ts), RPMVSF_NOHDRCHK);
    std::unique_ptr<PackageList> list = db.readInstalledPackages();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 5u);
    // A read leaves the set empty and the database usable for the next read.
    EXPECT_EQ(rpmtsNElements(ts), 0);
    ASSERT_NE(db.readInstalledPackages(), nullptr);
}

TEST_F(RpmDBTest, ReadDependenciesRejectsOtherTags)
{
    rpmtest::HeaderBuilder unused;
    Header h = headerNew();
    DependencySet set;
    LogCapture log;
    RpmDB db;
    EXPECT_FALSE(db.readDependencies(h, 1090 /* OBSOLETENAME */, set));
    EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: unrecognized dependency tag 1090"}));
    // A header without any of the four tags leaves the set as it was.
    set.insert(Dependency(PoolString("kept")));
    EXPECT_TRUE(db.readDependencies(h, 1049, set));
    EXPECT_EQ(set.size(), 1u);
    headerFree(h);
}

// ---- opening and the recovery of a Berkeley DB database ----------------------------------

// A database directory whose database file is damaged, and a db_recover stand-in on PATH
// that records its arguments and does what the test asks: repair the database (copy a good
// one in), do nothing, fail or die by a signal.
class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fx().ok());
        m_sBroken = m_dir.file("broken");
        ASSERT_EQ(mkdir(m_sBroken.c_str(), 0755), 0);
        writeFile(m_sBroken + "/rpmdb.sqlite", "this is not a database, not even close to one\n");
        ASSERT_EQ(mkdir(m_dir.file("bin").c_str(), 0755), 0);
        writeFile(m_dir.file("bin/db_recover"), "#!/bin/sh\n"
                                                "echo \"$*\" >> '" +
                                                    m_dir.file("calls") +
                                                    "'\n"
                                                    "case \"$(cat '" +
                                                    m_dir.file("mode") +
                                                    "')\" in\n"
                                                    "repair) cp '" +
                                                    fx().db("nokeys") +
                                                    "/rpmdb.sqlite' \"$4/rpmdb.sqlite\"; exit 0;;\n"
                                                    "noop) exit 0;;\n"
                                                    "kill) kill -9 $$;;\n"
                                                    "*) exit 3;;\n"
                                                    "esac\n");
        ASSERT_EQ(chmod(m_dir.file("bin/db_recover").c_str(), 0755), 0);
        const char *path = std::getenv("PATH");
        m_sOldPath = path ? path : "";
        setenv("PATH", (m_dir.file("bin") + ":" + m_sOldPath).c_str(), 1);
        RpmDB::resetRecoveryAttempted();
    }
    void TearDown() override
    {
        setenv("PATH", m_sOldPath.c_str(), 1);
        RpmDB::resetRecoveryAttempted();
    }

    void setMode(const std::string &mode) { writeFile(m_dir.file("mode"), mode + "\n"); }
    std::string calls() const { return readFile(m_dir.file("calls")); }

    TempDir m_dir;
    std::string m_sBroken;
    std::string m_sOldPath;
};

TEST_F(RecoveryTest, OtherBackEndsAreNotRepaired)
{
    setMode("repair");
    ScopedMacro path("_dbpath", m_sBroken);
    LogCapture log(INFO);
    RpmDB db;
    EXPECT_FALSE(db.open(true));
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: failed opening rpm DB"}));
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(RpmDB::recoveryAttempted());
}

struct RecoveryCase {
    const char *name;
    const char *macro;  // the setting that names Berkeley DB
    const char *value;
    const char *mode;  // what the stand-in does
    bool opens;
    std::vector<std::string> records;
};

class RecoveryRunTest : public RecoveryTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryRunTest, RunsOncePerProcess)
{
    const RecoveryCase &c = GetParam();
    setMode(c.mode);
    ScopedMacro backend(c.macro, c.value);
    ScopedMacro path("_dbpath", m_sBroken);
    {
        LogCapture log(INFO);
        RpmDB db;
        EXPECT_EQ(db.open(true), c.opens);
        EXPECT_EQ(log.records(), c.records);
        EXPECT_EQ(calls(), "-f -v -h " + m_sBroken + "\n");
        if (c.opens) {
            std::unique_ptr<PackageList> list = db.readInstalledPackages();
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(labels(*list), (std::vector<std::string>{"alpha-2:1.0-1"}));
        }
    }
    // Whatever came of it, this process never runs the recovery again.
    writeFile(m_sBroken + "/rpmdb.sqlite", "damaged again\n");
    LogCapture log(INFO);
    RpmDB second;
    EXPECT_FALSE(second.open(true));
    EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: failed opening rpm DB"}));
    EXPECT_EQ(calls(), "-f -v -h " + m_sBroken + "\n");
}

const std::string WARN = "WARNING: rpm DB opening failed and using BDB, attempting recovery";
const std::string REOPEN = "INFO: rpm DB recovery successful, reopening rpm DB";
const std::string FAILED = "ERROR: rpm DB BDB recovery failed";
const std::string NOT_OPENED = "ERROR: failed opening rpm DB";

INSTANTIATE_TEST_SUITE_P(
    Recovery, RecoveryRunTest,
    ::testing::Values(RecoveryCase{"repairedBdbRo", "_db_backend", "bdb_ro", "repair", true, {WARN, REOPEN}},
                      RecoveryCase{"repairedBdb", "_db_backend", "bdb", "repair", true, {WARN, REOPEN}},
                      RecoveryCase{"repairedDbapi3", "_dbapi", "3", "repair", true, {WARN, REOPEN}},
                      RecoveryCase{"recoverFails", "_dbapi", "3", "fail", false, {WARN, FAILED, NOT_OPENED}},
                      RecoveryCase{"recoverKilled",
                                   "_db_backend",
                                   "bdb_ro",
                                   "kill",
                                   false,
                                   {WARN, "ERROR: child 'db_recover' terminated by signal 9", FAILED, NOT_OPENED}},
                      RecoveryCase{"stillBroken", "_dbapi", "3", "noop", false, {WARN, REOPEN, NOT_OPENED}}),
    [](const auto &paramInfo) { return std::string(paramInfo.param.name); });

// A read ahead of its turn opens without recovery: its failure neither repairs the database
// nor uses up the process's one repair, which the read in turn then makes.
TEST_F(RecoveryTest, AnOpenWithoutRecoveryLeavesTheRepairToTheNextOpen)
{
    setMode("repair");
    ScopedMacro backend("_db_backend", "bdb_ro");
    ScopedMacro path("_dbpath", m_sBroken);
    {
        LogCapture log(INFO);
        RpmDB ahead;
        EXPECT_FALSE(ahead.open(true, false));
        EXPECT_EQ(log.records(), (std::vector<std::string>{NOT_OPENED}));
    }
    EXPECT_EQ(calls(), "");
    EXPECT_FALSE(RpmDB::recoveryAttempted());
    LogCapture log(INFO);
    RpmDB inTurn;
    EXPECT_TRUE(inTurn.open(true));
    EXPECT_EQ(log.records(), (std::vector<std::string>{WARN, REOPEN}));
    EXPECT_EQ(calls(), "-f -v -h " + m_sBroken + "\n");
}

// rpm would create a new, empty database (with no path, in the root directory); the updater
// would then see nothing installed.
TEST_F(RecoveryTest, MissingDatabaseDirectoryIsNotCreated)
{
    setMode("repair");
    const std::string missing = m_dir.file("missing/var/lib/rpm");
    ScopedMacro path("_dbpath", missing);
    LogCapture log(DEBUG);
    RpmDB db;
    EXPECT_FALSE(db.open(true));
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"DEBUG: rpm DB directory '" + missing + "' does not exist", NOT_OPENED}));
    EXPECT_FALSE(exists(m_dir.file("missing")));
}

TEST_F(RecoveryTest, NoDatabasePath)
{
    setMode("repair");
    ScopedMacro backend("_dbapi", "3");
    ScopedMacro path("_dbpath", "");
    LogCapture log(INFO);
    RpmDB db;
    EXPECT_FALSE(db.open(true));
    EXPECT_EQ(log.records(), (std::vector<std::string>{WARN, "ERROR: failed to get rpm DB path", NOT_OPENED}));
    EXPECT_EQ(calls(), "");
}

TEST_F(RecoveryTest, NoRecoveryAfterASuccessfulOpen)
{
    setMode("repair");
    {
        ScopedMacro path("_dbpath", fx().db("nokeys"));
        RpmDB db;
        ASSERT_TRUE(db.open(true));
    }
    ScopedMacro backend("_dbapi", "3");
    ScopedMacro path("_dbpath", m_sBroken);
    LogCapture log(INFO);
    RpmDB db;
    EXPECT_FALSE(db.open(true));
    EXPECT_EQ(log.records(), (std::vector<std::string>{NOT_OPENED}));
    EXPECT_EQ(calls(), "");
}

}  // namespace
