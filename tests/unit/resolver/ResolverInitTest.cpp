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
    for (bool checkHeaders : {false, true}) {
        Config config;
        config.checkDbHeaders = checkHeaders;
        Resolver resolver;
        LogCapture log(DEBUG);
        ASSERT_TRUE(resolver.init(config));
        ASSERT_NE(resolver.installed(), nullptr);
        std::vector<std::string> all = labels(*resolver.installed());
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
        Package newer = alpha;
        newer.m_evr = EVR::parse("2:1.1-1");
        EXPECT_TRUE(resolver.updatesInstalled(newer));

        log.clear();
        EXPECT_FALSE(resolver.init(config));
        EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: attempted to reinitilize a resolver"}));
        EXPECT_EQ(labels(*resolver.installed()), all);
    }
}

TEST(ResolverInitFromDatabase, UnreadableDatabaseLeavesTheResolverEmpty)
{
    ASSERT_TRUE(RpmFixtures::get().ok());
    TempDir dir;
    // A database directory that does not exist: the read-only open fails and creates nothing.
    std::string broken = dir.file("rpm");
    ScopedMacro path("_dbpath", broken);
    RpmDB::resetRecoveryAttempted();
    Resolver resolver;
    LogCapture log(INFO);
    EXPECT_FALSE(resolver.init(Config()));
    EXPECT_EQ(resolver.installed(), nullptr);
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"ERROR: failed opening rpm DB", "ERROR: failed opening rpm database"}));
    struct stat st;
    EXPECT_NE(stat(broken.c_str(), &st), 0);
    RpmDB::resetRecoveryAttempted();
}

}  // namespace
