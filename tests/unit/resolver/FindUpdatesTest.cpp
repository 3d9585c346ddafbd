/*
 * Checks which packages Resolver::findUpdates() chooses from a repository and which records it
 * logs while choosing. A table row holds the installed list, the repository and the four name sets
 * as text; select() parses them, runs a fresh Resolver and returns the choice as one string. Two
 * parameterised suites share the row type and select(): one for versions, obsoletes and sets, and
 * one for architectures, which needs rpm's configuration loaded before its rows can mean anything.
 * The plain tests at the end pin one complete run record by record, the single use of init(), and
 * the two queries about one candidate.
 */
#include "ResolverCases.h"
#include "resolver/Resolver.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <rpm/rpmlib.h>

#include <ostream>
#include <string>
#include <vector>

using namespace resolvercases;

namespace {

// A row is plain text so that the input and the expected choice can be read side by side. Package
// lists take the line form of parseList(), with a newline between packages, and the sets are names
// separated by spaces. Fields are set by position, so a new field in the middle shifts the values
// of the rows in both tables.
struct SelectCase {
    const char *title;
    // Goes to Resolver::init(). A name may be listed more than once, and without architectures an
    // update then has to be newer than each of them: with foo 1.0 and foo 3.0 installed, foo 2.0
    // is refused and foo 4.0 is taken.
    const char *installed;
    // The order of builds with the same name and version can decide the result: of foo 2.0 at
    // x86_64 and foo 2.0 at noarch, neither with an "arch" field, the first one is expected. The
    // order of different names does not matter to the expected string, which comes out in byte
    // order.
    const char *repository;
    // A package left out by this set is dropped before its obsoletes count for anything. With foo
    // included and abc excluded, an abc that obsoletes foo shuts nothing out, and foo 2.0 is still
    // chosen.
    const char *include;
    // Exclusion spreads along obsoletes by name, whatever the range says: excluding abc 2.0 with
    // "obs foo < 0.1" also shuts out foo 2.0. It also carries on through names shut out this way,
    // so excluding aaa, which obsoletes bbb, which obsoletes ccc, leaves no update at all.
    const char *exclude;
    // Groups to leave out, not to choose from: with Addons given here, foo of group Addons is
    // skipped and bar of group Base is offered. The text is split at spaces, so a group name that
    // contains a space cannot be written in a row.
    const char *groups;
    // Names that may come in although they are not installed and replace nothing. For an installed
    // name the version still decides, so addon 1.0 is not offered over addon 1.0.
    const char *pull;
    // Compared as a whole, so the order counts. The label shows name and version but no
    // architecture, which is why rows with several builds of one version give each an "at"
    // location: "foo-0:2.0@x86_64" tells which of two equal builds was taken.
    const char *expected;              // describe() of the update set
    std::vector<std::string> mustLog;  // records that must appear, in this order
};

// gtest finds this overload by the namespace of its argument and uses it to print a parameter, so
// a failing row shows its title instead of raw bytes. It has to stay in the same namespace as
// SelectCase to be found.
void PrintTo(const SelectCase &c, std::ostream *os)
{
    *os << c.title;
}

// Rows where architecture plays no part. Those about renames turn on where the installed package
// ends up. With pa 1.0 installed and an obsoleter of pa < 2.0 on offer, an update to pa 3.0 leaves
// the range and the obsoleter is dropped; an update to pa 1.5 stays inside and gives way to the
// obsoleter; with no update of pa the obsoleter is taken. If it also obsoletes an installed pb
// that has no update, it is taken beside pa 3.0.
class FindUpdates : public ::testing::TestWithParam<SelectCase> {};

// The selection of one case, on a resolver initialised with the case's installed packages,
// described while the repository's records it names are still there.
std::string select(const SelectCase &c)
{
    // A new resolver for each row, because init() accepts a list only once.
    Resolver resolver;
    // The fatal ASSERT form returns without a value and so does not compile in a function that
    // returns a string. A failure here is recorded and the row goes on.
    EXPECT_TRUE(resolver.init(parseList(c.installed)));
    // Held in a local so that it outlives the return expression. Returning the UpdateSet itself
    // instead of the string would leave it naming records that are destroyed with this list.
    std::unique_ptr<PackageList> repository = parseList(c.repository);
    // The four sets have the same type, so swapping two of them would compile. The order is
    // include, exclude, groups, pull.
    return describe(
        resolver.findUpdates(*repository, names(c.include), names(c.exclude), names(c.groups), names(c.pull)));
}

// Judges a row in two ways: the choice must match exactly, while the records need only contain the
// wanted ones in order, with others allowed between them. A row therefore lists just the records
// that show why it ended as it did, and an empty list leaves only the choice and the two framing
// records to check.
TEST_P(FindUpdates, UpdateSetAndRecords)
{
    const SelectCase &c = GetParam();
    // Created before select(), so it covers init() as well as findUpdates(). As the first record
    // has to be the start of resolving, a successful init() must write nothing.
    LogCapture log;
    // The choice also reflects a second pass, in which chosen packages are visited in name order
    // and remove other chosen ones that their obsoletes cover. Direction matters: if aaa obsoletes
    // bbb and bbb obsoletes ccc, bbb is gone before its turn and aaa and ccc remain. If bbb
    // obsoletes aaa and ccc obsoletes bbb, then bbb removes aaa first and is removed by ccc
    // afterwards, so only ccc remains.
    EXPECT_EQ(select(c), c.expected);

    std::vector<std::string> records = log.records();
    // Fatal, because front() and back() of an empty vector are undefined.
    ASSERT_FALSE(records.empty());
    // The start and end records are expected for each row, including those that offer nothing and
    // the one with an empty repository. An early return in findUpdates() that skips the closing
    // record would fail here.
    EXPECT_EQ(records.front(), "DEBUG: resolving for newer packages");
    EXPECT_EQ(records.back(), "DEBUG: done resolving for newer packages");
    // Start of the next search. It moves behind each hit, which enforces the order and keeps one
    // record from answering two wanted entries.
    auto from = records.begin();
    for (const std::string &wanted : c.mustLog) {
        auto found = std::find(from, records.end(), wanted);
        // Not fatal, so a single run reports each missing record together with the full log.
        EXPECT_NE(found, records.end()) << "missing (or out of order): " << wanted << "\nall records:\n" << log.text();
        // After a miss the start stays where it was, so one missing record does not drag down
        // those after it. Stepping beyond end() would also be undefined.
        if (found != records.end())
            from = found + 1;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, FindUpdates,
    ::testing::Values(
        SelectCase{"newer version offered", "foo 1.0-1", "foo 1.0-2", "", "", "", "", "foo-0:1.0-2",
                   {"TRACE: checking update foo-0:1.0-2 (group )", "TRACE: checking installed foo-0:1.0-1",
                    "DEBUG: found newer package foo-0:1.0-2"}},
        SelectCase{"equal version is no update", "foo 1.0-1", "foo 1.0-1", "", "", "", "", "", {}},
        SelectCase{"older version is no downgrade", "foo 2:1.0", "foo 1:9.0", "", "", "", "", "", {}},
        SelectCase{"highest of a run wins",
                   "foo 1.0",
                   "foo 1.1; at a\nfoo 1.3; at b\nfoo 1.2; at c",
                   "", "", "", "", "foo-0:1.3@b",
                   {"TRACE: dropping update foo-0:1.1 for newer foo-0:1.3",
                    "TRACE: dropping update foo-0:1.2, has newer foo-0:1.3"}},
        SelectCase{"equal versions: the first listed wins",
                   "foo 1.0",
                   "foo 2.0; at x86_64\nfoo 2.0; at noarch",
                   "", "", "", "", "foo-0:2.0@x86_64",
                   {"TRACE: dropping update foo-0:2.0, has newer foo-0:2.0"}},
        SelectCase{"not installed, not pulled, replacing nothing: not offered",
                   "foo 1.0", "bar 1.0\nfoo 1.0", "", "", "", "", "", {}},
        SelectCase{"several installed: newer than one is not enough",
                   "foo 1.0\nfoo 3.0", "foo 2.0", "", "", "", "", "",
                   {"TRACE: checking installed foo-0:1.0", "TRACE: checking installed foo-0:3.0"}},
        SelectCase{"several installed: newer than all",
                   "foo 1.0\nfoo 3.0", "foo 4.0", "", "", "", "", "foo-0:4.0", {}},
        SelectCase{"pull set brings an absent package",
                   "", "addon 1.0", "", "", "", "addon", "addon-0:1.0",
                   {"DEBUG: considering addon-0:1.0 as newer because in pull set"}},
        SelectCase{"pull set does not force a reinstall",
                   "addon 1.0", "addon 1.0", "", "", "", "addon", "", {}},
        SelectCase{"a new name replacing an installed package",
                   "old 1.0", "new 2.0; obs old < 2.0", "", "", "", "", "new-0:2.0",
                   {"TRACE: checking obsoletes 'old < 0:2.0'",
                    "DEBUG: considering new-0:2.0 newer than old-0:1.0 due to obsoletes"}},
        SelectCase{"an obsoletes range that misses the installed version",
                   "old 3.0", "new 2.0; obs old < 2.0", "", "", "", "", "", {}},
        SelectCase{"an excluded package shuts out what it obsoletes, later in name order",
                   "foo 1.0\nabc 1.0", "abc 2.0; obs foo < 0.1\nfoo 2.0", "", "abc", "", "", "",
                   {"TRACE: skipping package in exclude set",
                    "TRACE: adding foo to exclude set, obsoleted by excluded package",
                    "TRACE: checking update foo-0:2.0 (group )", "TRACE: skipping package in exclude set"}},
        SelectCase{"an excluded package removes what it obsoletes, chosen earlier in name order",
                   "foo 1.0\nzed 1.0", "foo 2.0\nzed 2.0; obs foo", "", "zed", "", "", "",
                   {"DEBUG: found newer package foo-0:2.0",
                    "TRACE: adding foo to exclude set, obsoleted by excluded package"}},
        SelectCase{"exclusion by obsoletes carries on through excluded names",
                   "bbb 1.0\nccc 1.0", "aaa 1.0; obs bbb\nbbb 2.0; obs ccc\nccc 2.0", "", "aaa", "", "", "", {}},
        SelectCase{"excluded group",
                   "foo 1.0\nbar 1.0", "bar 2.0; group Base\nfoo 2.0; group Addons", "", "", "Addons", "", "bar-0:2.0",
                   {"TRACE: checking update foo-0:2.0 (group Addons)", "TRACE: skipping package in exclude set"}},
        SelectCase{"include set restricts the choice",
                   "foo 1.0\nbar 1.0", "bar 2.0\nfoo 2.0", "foo", "", "", "", "foo-0:2.0",
                   {"TRACE: checking update bar-0:2.0 (group )", "TRACE: skipping package not in include set"}},
        SelectCase{"include set is applied before exclusions: its obsoletes exclude nothing",
                   "foo 1.0\nabc 1.0", "abc 2.0; obs foo\nfoo 2.0", "foo", "abc", "", "", "foo-0:2.0", {}},
        SelectCase{"a chosen package obsoletes another chosen one inside its range",
                   "foo 1.0\nbar 1.0", "bar 2.0; obs foo < 2.0\nfoo 1.5", "", "", "", "", "bar-0:2.0",
                   {"TRACE: checking if bar-0:2.0 obsoletes any new packages", "TRACE: checking obsoletes 'foo < 0:2.0'",
                    "DEBUG: removing foo-0:1.5 from new packages, obsoleted by bar-0:2.0"}},
        SelectCase{"a chosen package outside the obsoletes range stays",
                   "foo 1.0\nbar 1.0", "bar 2.0; obs foo < 2.0\nfoo 2.0", "", "", "", "", "bar-0:2.0 foo-0:2.0", {}},
        SelectCase{"a package removed by obsoletes is not visited any more",
                   "aaa 1.0\nbbb 1.0\nccc 1.0", "aaa 2.0; obs bbb\nbbb 2.0; obs ccc\nccc 2.0", "", "", "", "",
                   "aaa-0:2.0 ccc-0:2.0", {}},
        SelectCase{"a package visited earlier keeps the effect of its obsoletes",
                   "aaa 1.0\nbbb 1.0\nccc 1.0", "aaa 2.0\nbbb 2.0; obs aaa\nccc 2.0; obs bbb", "", "", "", "",
                   "ccc-0:2.0", {}},
        SelectCase{"a package never removes itself",
                   "foo 1.0", "foo 2.0; obs foo < 2.0", "", "", "", "", "foo-0:2.0", {}},
        // A rename is taken for what it replaces; an installed package that the run updates
        // past the obsoleted range is replaced by its own update, and the rename is moot.
        SelectCase{"a rename whose target is updated past the obsoleted range is not taken",
                   "pa 1.0", "pa 3.0\npa-obsoleter 1.0; obs pa < 2.0; prv pa = 2.0", "", "", "", "", "pa-0:3.0",
                   {"DEBUG: not taking pa-obsoleter-0:1.0, pa-0:1.0 is updated to pa-0:3.0 past what it obsoletes"}},
        SelectCase{"a rename whose target has no newer build is taken",
                   "pa 1.0", "pa 1.0\npa-obsoleter 1.0; obs pa < 2.0; prv pa = 2.0", "", "", "", "",
                   "pa-obsoleter-0:1.0", {}},
        SelectCase{"a rename whose target is absent from the repository is taken",
                   "pa 1.0", "pa-obsoleter 1.0; obs pa < 2.0; prv pa = 2.0", "", "", "", "",
                   "pa-obsoleter-0:1.0", {}},
        SelectCase{"a rename whose target is updated inside the obsoleted range is taken alone",
                   "pa 1.0", "pa 1.5\npa-obsoleter 1.0; obs pa < 2.0; prv pa = 2.0", "", "", "", "",
                   "pa-obsoleter-0:1.0", {"DEBUG: removing pa-0:1.5 from new packages, obsoleted by pa-obsoleter-0:1.0"}},
        SelectCase{"a rename is taken when one of the packages it obsoletes stays as it is",
                   "pa 1.0\npb 1.0", "pa 3.0\npa-obsoleter 1.0; obs pa < 2.0, pb < 2.0", "", "", "", "",
                   "pa-0:3.0 pa-obsoleter-0:1.0", {}},
        SelectCase{"a rename whose target the include set leaves out is taken",
                   "pa 1.0", "pa 3.0\npa-obsoleter 1.0; obs pa < 2.0", "pa-obsoleter", "", "", "",
                   "pa-obsoleter-0:1.0", {}},
        SelectCase{"empty repository", "foo 1.0", "", "", "", "", "", "", {}},
        SelectCase{"names compare as unsigned bytes",
                   "\xc3\xa4pp 1.0\nZed 1.0\nzed 1.0", "zed 2.0\n\xc3\xa4pp 2.0\nZed 2.0", "", "", "", "",
                   "Zed-0:2.0 zed-0:2.0 \xc3\xa4pp-0:2.0", {}}));
// clang-format on

// Architectures: scored by rpm against this machine (x86_64 here: x86_64 1, noarch 2, i686 4).
class Multilib : public ::testing::TestWithParam<SelectCase> {
protected:
    // Runs before each row. The scores come from tables that rpm fills when it reads its
    // configuration, and a score of 0 means that an architecture does not fit the machine. As
    // noarch fits anywhere, a 0 for it is taken to mean that nothing has been read yet; once it
    // has, later rows find a score and do not read again.
    void SetUp() override
    {
        if (rpmMachineScore(RPM_MACHTABLE_INSTARCH, "noarch") == 0) {
            // Null for both arguments makes rpm use its default configuration files and the
            // machine's own target. A fatal failure in SetUp() keeps gtest from running the test
            // body.
            ASSERT_EQ(rpmReadConfigFiles(nullptr, nullptr), 0);
        }
        // A lower score, as long as it is not 0, is the closer match. The rows need x86_64 at 1
        // and i686 behind noarch, as in 1, 4 and 2, because one of them expects noarch to win over
        // i686 at equal versions. On an ARM machine x86_64 does not score 1, and the rows are
        // skipped.
        if (rpmMachineScore(RPM_MACHTABLE_INSTARCH, "x86_64") != 1 ||
            rpmMachineScore(RPM_MACHTABLE_INSTARCH, "i686") <= rpmMachineScore(RPM_MACHTABLE_INSTARCH, "noarch")) {
            // The macro returns from SetUp() and gtest then leaves out the test body, so other
            // machines report the rows as skipped rather than failed.
            GTEST_SKIP() << "the cases are written for an x86_64 machine";
        }
    }
};

TEST_P(Multilib, ArchitectureOfTheChoice)
{
    const SelectCase &c = GetParam();
    LogCapture log;
    // Several rows guard against losing a package. With lz4 installed for x86_64 and i686 and an
    // update for x86_64 only, an lz4-libs for x86_64 alone is refused, since it would erase the
    // i686 lz4 with nothing in its place. It is accepted once lz4-libs also comes for i686, or
    // when the i686 lz4 is itself updated to 1.5, past an obsoleted range that ends at 1.2.
    EXPECT_EQ(select(c), c.expected);
    // Each record is looked up on its own here, so its place in the log does not matter, unlike in
    // the FindUpdates suite.
    for (const std::string &wanted : c.mustLog)
        EXPECT_TRUE(log.contains(wanted)) << wanted << "\n" << log.text();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Multilib,
    ::testing::Values(
        SelectCase{"an update keeps the installed architecture",
                   "app 1.0; arch x86_64", "app 2.0; arch i686; at i686\napp 1.5; arch x86_64; at x86_64",
                   "", "", "", "", "app-0:1.5@x86_64",
                   {"TRACE: dropping update app-0:2.0 of architecture i686, not the installed one"}},
        SelectCase{"a foreign architecture alone is no update",
                   "app 1.0; arch x86_64", "app 2.0; arch i686", "", "", "", "", "", {}},
        SelectCase{"an independent package replaces an architecture",
                   "app 1.0; arch x86_64", "app 2.0; arch noarch; at noarch", "", "", "", "", "app-0:2.0@noarch", {}},
        SelectCase{"an architecture replaces an independent package",
                   "app 1.0; arch noarch", "app 2.0; arch i686; at i686", "", "", "", "", "app-0:2.0@i686", {}},
        SelectCase{"of two installed architectures, matching one is enough",
                   "app 1.0; arch x86_64\napp 1.0; arch i686", "app 2.0; arch i686; at i686", "", "", "", "",
                   "app-0:2.0@i686", {}},
        SelectCase{"installed, equal versions: the first listed wins",
                   "app 1.0; arch x86_64", "app 2.0; arch noarch; at noarch\napp 2.0; arch x86_64; at x86_64",
                   "", "", "", "", "app-0:2.0@noarch", {}},
        SelectCase{"new, equal versions: the device's own architecture wins",
                   "", "new 1.0; arch i686; at i686\nnew 1.0; arch noarch; at noarch\nnew 1.0; arch x86_64; at x86_64",
                   "", "", "", "new", "new-0:1.0@x86_64",
                   {"TRACE: dropping update new-0:1.0 of architecture i686 for architecture noarch",
                    "TRACE: dropping update new-0:1.0 of architecture noarch for architecture x86_64"}},
        SelectCase{"new, equal versions: independent before a compatible architecture",
                   "", "new 1.0; arch i686; at i686\nnew 1.0; arch noarch; at noarch", "", "", "", "new",
                   "new-0:1.0@noarch", {}},
        SelectCase{"new: a higher version beats a closer architecture",
                   "", "new 1.0; arch x86_64; at x86_64\nnew 2.0; arch i686; at i686", "", "", "", "new",
                   "new-0:2.0@i686", {}},
        // A name installed in two architectures is two packages: each gets its own update.
        SelectCase{"two installed architectures get an update each",
                   "lib 1.0; arch x86_64\nlib 1.0; arch i686",
                   "lib 2.0; arch i686; at i686\nlib 2.0; arch x86_64; at x86_64", "", "", "", "",
                   "lib-0:2.0@i686 lib-0:2.0@x86_64",
                   {"DEBUG: found newer package lib-0:2.0", "DEBUG: found newer package lib-0:2.0"}},
        SelectCase{"of two installed architectures only the one with a newer build is updated",
                   "lib 1.0; arch x86_64\nlib 2.0; arch i686",
                   "lib 2.0; arch i686; at i686\nlib 2.0; arch x86_64; at x86_64", "", "", "", "",
                   "lib-0:2.0@x86_64", {}},
        SelectCase{"each installed architecture takes its own newest build",
                   "lib 1.0; arch x86_64\nlib 1.0; arch i686",
                   "lib 3.0; arch i686; at i686-3\nlib 2.0; arch x86_64; at x86_64\nlib 2.0; arch i686; at i686-2",
                   "", "", "", "", "lib-0:3.0@i686-3 lib-0:2.0@x86_64", {}},
        SelectCase{"an independent build among two architectures is taken alone, the newest",
                   "lib 1.0; arch x86_64\nlib 1.0; arch i686",
                   "lib 2.0; arch noarch; at noarch\nlib 3.0; arch x86_64; at x86_64", "", "", "", "",
                   "lib-0:3.0@x86_64", {}},
        SelectCase{"an excluded name is kept in both architectures",
                   "lib 1.0; arch x86_64\nlib 1.0; arch i686",
                   "lib 2.0; arch i686; at i686\nlib 2.0; arch x86_64; at x86_64", "", "lib", "", "", "", {}},
        // rpm erases every package an obsoleter names, whatever its architecture: a split
        // library takes the place of the old one in each architecture it was installed in.
        SelectCase{"a split package replaces the obsoleted one in both architectures",
                   "lz4 1.0; arch x86_64\nlz4 1.0; arch i686",
                   "lz4-libs 2.0; arch x86_64; at libs-x86_64; obs lz4 < 2.0\n"
                   "lz4-libs 2.0; arch i686; at libs-i686; obs lz4 < 2.0", "", "", "", "",
                   "lz4-libs-0:2.0@libs-i686 lz4-libs-0:2.0@libs-x86_64", {}},
        SelectCase{"a split package beside the updates of both architectures is moot",
                   "lz4 1.0; arch x86_64\nlz4 1.0; arch i686",
                   "lz4 2.0; arch x86_64; at x86_64\nlz4 2.0; arch i686; at i686\n"
                   "lz4-libs 2.0; arch x86_64; at libs-x86_64; obs lz4 < 2.0\n"
                   "lz4-libs 2.0; arch i686; at libs-i686; obs lz4 < 2.0", "", "", "", "",
                   "lz4-0:2.0@i686 lz4-0:2.0@x86_64", {}},
        SelectCase{"a split package is taken where one architecture has no update of its own",
                   "lz4 1.0; arch x86_64\nlz4 1.0; arch i686",
                   "lz4 2.0; arch x86_64; at x86_64\n"
                   "lz4-libs 2.0; arch x86_64; at libs-x86_64; obs lz4 < 2.0\n"
                   "lz4-libs 2.0; arch i686; at libs-i686; obs lz4 < 2.0", "", "", "", "",
                   "lz4-0:2.0@x86_64 lz4-libs-0:2.0@libs-i686 lz4-libs-0:2.0@libs-x86_64", {}},
        SelectCase{"a split package of one architecture would erase the other's package: not taken",
                   "lz4 1.0; arch x86_64\nlz4 1.0; arch i686",
                   "lz4 2.0; arch x86_64; at x86_64\nlz4-libs 2.0; arch x86_64; at libs-x86_64; obs lz4 < 2.0", "",
                   "", "", "", "lz4-0:2.0@x86_64",
                   {"DEBUG: not taking lz4-libs-0:2.0, it would erase lz4-0:1.0 of architecture i686"}},
        SelectCase{"a split package of one architecture beside the other's own update is taken",
                   "lz4 1.0; arch x86_64\nlz4 1.0; arch i686",
                   "lz4 1.5; arch i686; at i686\nlz4-libs 2.0; arch x86_64; at libs-x86_64; obs lz4 < 1.2", "",
                   "", "", "", "lz4-0:1.5@i686 lz4-libs-0:2.0@libs-x86_64", {}},
        SelectCase{"a rename to another architecture of a package installed in one is not taken",
                   "old 1.0; arch i686", "new 1.0; arch x86_64; obs old", "", "", "", "", "",
                   {"DEBUG: not taking new-0:1.0, it would erase old-0:1.0 of architecture i686"}},
        SelectCase{"an independent rename replaces every architecture",
                   "old 1.0; arch i686\nold 1.0; arch x86_64", "new 1.0; arch noarch; at new; obs old", "", "", "",
                   "", "new-0:1.0@new", {}}));
// clang-format on

TEST(FindUpdatesRecords, WholeWalkAtTraceLevel)
{
    // The whole record sequence of one run is pinned here, with nothing allowed in between. A
    // reworded message, an additional one or a changed order of the walk breaks this test even
    // where the table rows still pass.
    Resolver resolver;
    ASSERT_TRUE(resolver.init(parseList("foo 1.0\nold 1.0")));
    // Four packages for four paths: bar is not installed and replaces nothing, foo 1.1 loses to
    // foo 1.2 before it is checked against the installed one, foo 1.2 is a plain update, and new
    // comes in only because it obsoletes old.
    auto repository = parseList("bar 1.0\nfoo 1.1\nfoo 1.2\nnew 1.0; obs old");
    // Created after init(), so that it holds the records of findUpdates() alone.
    LogCapture log;
    // No set restricts anything here. That foo and new are still chosen shows that an empty
    // include set lets all names through.
    UpdateSet updates = resolver.findUpdates(*repository, {}, {}, {}, {});
    EXPECT_EQ(describe(updates), "foo-0:1.2 new-0:1.0");
    // The obsoletes of new are checked twice, for different reasons: first against the installed
    // packages, to see whether it replaces one, and after the selection against the other chosen
    // packages. foo has no obsoletes, so it leaves no record in the second pass.
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "DEBUG: resolving for newer packages",
                                 "TRACE: checking update bar-0:1.0 (group )",
                                 "TRACE: dropping update foo-0:1.1 for newer foo-0:1.2",
                                 "TRACE: checking update foo-0:1.2 (group )",
                                 "TRACE: checking installed foo-0:1.0",
                                 "DEBUG: found newer package foo-0:1.2",
                                 "TRACE: checking update new-0:1.0 (group )",
                                 "TRACE: checking obsoletes 'old'",
                                 "DEBUG: considering new-0:1.0 newer than old-0:1.0 due to obsoletes",
                                 "DEBUG: found newer package new-0:1.0",
                                 "TRACE: checking if new-0:1.0 obsoletes any new packages",
                                 "TRACE: checking obsoletes 'old'",
                                 "DEBUG: done resolving for newer packages",
                             }));
}

// A null list is refused without using up the one initialisation, so the call after it still
// succeeds. From then on a further list is refused and the first one stays in force.
TEST(ResolverInit, SecondInitialisationIsRefusedAndChangesNothing)
{
    Resolver resolver;
    LogCapture log;
    EXPECT_FALSE(resolver.init(std::unique_ptr<PackageList>()));
    EXPECT_EQ(resolver.installed(), nullptr);
    // Fatal, because the remaining checks ask about the list that is set here.
    ASSERT_TRUE(resolver.init(parseList("foo 1.0")));
    EXPECT_FALSE(resolver.init(parseList("bar 1.0")));
    // Fatal, so that a null pointer is not dereferenced in the next two lines.
    ASSERT_NE(resolver.installed(), nullptr);
    // Together with the line below this tells a refusal from a replacement or a merge: foo has to
    // be there and bar must not be.
    EXPECT_TRUE(resolver.installed()->contains("foo"));
    EXPECT_FALSE(resolver.installed()->contains("bar"));
    // One record for each of the two refusals. The successful call between them adds none.
    EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: failed getting list of installed packages",
                                                       "ERROR: attempted to reinitilize a resolver"}));
}

// Asks about single candidates, with no repository involved. An installed name is judged against
// each installed version of it: foo 3.0 is newer than both 1.0 and 2.0, while foo 1.5 beats only
// 1.0 and so is no update. A name that is not installed counts as an update only if it obsoletes
// something installed.
TEST(ResolverQueries, UpdatesAndObsoletesInstalled)
{
    Resolver resolver;
    ASSERT_TRUE(resolver.init(parseList("foo 1.0\nfoo 2.0\nold 1.0")));
    struct Row {
        const char *candidate;
        // For the names that are not installed this equals the next column. The two differ where
        // the name is installed: "foo 3.0" updates without obsoleting, and "foo 1.5; obs old"
        // obsoletes without updating.
        bool updates;
        // The range has to cover the installed version. With old 1.0 installed, "obs old > 1.0"
        // misses it and "obs old >= 1.0" hits it; obsoleting a name that is not installed has no
        // effect.
        bool obsoletes;
    };
    const std::vector<Row> table = {
        {"foo 3.0", true, false},
        {"foo 2.0", false, false},
        {"foo 1.5", false, false},
        {"foo 1.5; obs old", false, true},  // an installed name decides by version alone
        {"new 1.0; obs old", true, true},
        {"new 1.0; obs old > 1.0", false, false},
        {"new 1.0; obs old >= 1.0", true, true},
        {"new 1.0; obs gone", false, false},
        {"new 1.0", false, false},
    };
    for (const Row &row : table) {
        Package candidate = parsePackage(row.candidate);
        // The candidate's text is added to the message, as the loop would otherwise not tell which
        // row failed.
        EXPECT_EQ(resolver.updatesInstalled(candidate), row.updates) << row.candidate;
        EXPECT_EQ(resolver.obsoletesInstalled(candidate), row.obsoletes) << row.candidate;
    }
}

}  // namespace
