/*
 * Runs Resolver::init against real rpm databases, chosen by pointing the _dbpath macro at a
 * fixture directory before init is called. The tests check the installed list that init reads,
 * that this list drives update and dependency decisions, and that a failed open leaves no list
 * behind. Captured log records show which path was taken where the return value alone would not.
 */
#include "config/Config.h"
#include "resolver/Resolver.h"
#include "rpmdb/RpmDB.h"
#include "testsupport/TestSupport.h"
#include "unit/rpmdb/RpmTestFixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

// The rpm databases built for the rpm database tests, shared through the build directory.
static auto *const s_rpmFixtures = ::testing::AddGlobalTestEnvironment(new RpmFixtures);

namespace {

// Flattens a list to its labels in list order, so two states of the installed list can be compared
// with one equality.
std::vector<std::string> labels(const PackageList &list)
{
    std::vector<std::string> out;
    for (const Package &pkg : list)
        out.push_back(pkg.label());
    return out;
}

TEST(ResolverInitFromDatabase, ReadsTheInstalledPackagesWithTheHeaderSwitch)
{
    ASSERT_TRUE(RpmFixtures::get().ok());
    ScopedMacro path("_dbpath", RpmFixtures::get().db("main"));
    // Both settings must read the same packages; the log record is what shows that the switch
    // reached the database layer.
    for (bool checkHeaders : {false, true}) {
        Config config;
        config.checkDbHeaders = checkHeaders;
        Resolver resolver;
        LogCapture log(DEBUG);
        ASSERT_TRUE(resolver.init(config));
        ASSERT_NE(resolver.installed(), nullptr);
        std::vector<std::string> all = labels(*resolver.installed());
        // Fatal, because the next lines index the first two elements.
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all[0], "alpha-2:1.0-1");
        EXPECT_EQ(all[1], "beta-0:2.0-3");
        EXPECT_EQ(resolver.installed()->count("gpg-pubkey"), 3u);
        EXPECT_TRUE(log.contains(checkHeaders ? "DEBUG: opened rpm transaction (checking headers)"
                                              : "DEBUG: opened rpm transaction (NOT checking headers)"))
            << log.text();

        // What the resolver read is what it resolves against.
        const Package &alpha = *resolver.installed()->equalRange("alpha").begin();
        EXPECT_TRUE(alpha.m_requires.contains(Dependency("beta", EVR::parse("1.0"), SENSE_GREATER | SENSE_EQUAL)));
        // The copy keeps alpha's name and epoch 2 and raises the version from 1.0 to 1.1, so the
        // version alone makes it an update.
        Package newer = alpha;
        newer.m_evr = EVR::parse("2:1.1-1");
        EXPECT_TRUE(resolver.updatesInstalled(newer));

        // A second init on the same resolver is refused with exactly one record, and the list read
        // the first time must survive unchanged.
        log.clear();
        EXPECT_FALSE(resolver.init(config));
        EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: attempted to reinitilize a resolver"}));
        EXPECT_EQ(labels(*resolver.installed()), all);
    }
}

// File requirements of repository packages are answered by rpm's file index (the database is
// opened again for that during the closure); an installed rich requirement is judged, not
// taken for a name.
TEST(ResolverInitFromDatabase, FileIndexAndRichRequirementsOfTheDevice)
{
    ASSERT_TRUE(RpmFixtures::get().ok());
    ScopedMacro path("_dbpath", RpmFixtures::get().db("files"));
    Resolver resolver;
    ASSERT_TRUE(resolver.init(Config()));
    PackageList repository;
    Package tool;
    tool.m_sName = "tool";
    tool.m_evr = EVR::parse("1.0");
    // The first two paths are expected to be found through the database; the third has no owner
    // anywhere and must be reported as not found.
    tool.m_requires = {Dependency("/usr/bin/owned-tool"), Dependency("/etc/owned.conf"), Dependency("/opt/nowhere")};
    Package other;
    other.m_sName = "other";
    other.m_evr = EVR::parse("1.0");
    // A decoy: other lists the same two paths, so a closure that looked in the repository first
    // would pull it in and break the expected result of beta and tool.
    other.m_vFiles = {PoolString("/usr/bin/owned-tool"), PoolString("/etc/owned.conf")};
    Package beta;
    beta.m_sName = "beta";
    beta.m_evr = EVR::parse("2.0");
    // The provide at 2.0 is what can meet alpha's installed requirement of beta >= 1.0.
    beta.m_provides = {Dependency("beta", EVR::parse("2.0"), SENSE_EQUAL)};
    repository.insert(tool);
    repository.insert(other);
    repository.insert(beta);
    UpdateSet updates = resolver.findUpdates(repository, {}, {}, {}, {"tool"});
    // Before the closure the set holds tool alone, so beta in the final set can have come from
    // closeDependencies and nowhere else.
    ASSERT_EQ(updates.size(), 1u);

    LogCapture log(DEBUG);
    DependencySet unsatisfied;
    // alpha's "beta >= 1.0" pulls beta; owner's "(alpha or beta >= 2)" is met by alpha.
    EXPECT_TRUE(resolver.closeDependencies(repository, unsatisfied, updates)) << log.text();
    std::vector<std::string> chosen;
    for (const Package &pkg : updates)
        chosen.push_back(pkg.m_sName.str());
    EXPECT_EQ(chosen, (std::vector<std::string>{"beta", "tool"}));
    // The unowned path is logged, yet the closure above still returns true; a missing file
    // requirement does not fail it here.
    EXPECT_TRUE(log.contains("DEBUG: file requirement /opt/nowhere not found in the package lists")) << log.text();
    EXPECT_FALSE(log.contains("DEBUG: file requirement /usr/bin/owned-tool not found in the package lists"));
    EXPECT_FALSE(log.contains("DEBUG: failed dep: (alpha or beta >= 2) is needed by owner-0:1.0-1"));
}

TEST(ResolverInitFromDatabase, UnreadableDatabaseLeavesTheResolverEmpty)
{
    ASSERT_TRUE(RpmFixtures::get().ok());
    TempDir dir;
    // A database directory that does not exist: the read-only open fails and creates nothing.
    std::string broken = dir.file("rpm");
    ScopedMacro path("_dbpath", broken);
    // The recovery mark is reset through the class and not through an object, so it can outlast a
    // single RpmDB. It is cleared here so earlier tests cannot influence this one, and again at
    // the end so this failure does not reach later tests.
    RpmDB::resetRecoveryAttempted();
    Resolver resolver;
    LogCapture log(INFO);
    EXPECT_FALSE(resolver.init(Config()));
    EXPECT_EQ(resolver.installed(), nullptr);
    // Comparing the whole list also proves that nothing else at INFO or above was logged, such as
    // a recovery message.
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"ERROR: failed opening rpm DB", "ERROR: failed opening rpm database"}));
    struct stat st;
    // A failing stat shows that the open did not create the directory.
    EXPECT_NE(stat(broken.c_str(), &st), 0);
    RpmDB::resetRecoveryAttempted();
}

}  // namespace
