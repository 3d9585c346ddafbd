/*
 * Runs the resolver's dependency closure over small package lists written as text and compares the
 * resulting update set, the requirements left over and the exact log records. The table tests
 * follow one path: initialise a Resolver with the installed packages, select updates from a
 * repository list, then let closeDependencies alternate checks and pulls on that same update set.
 * The other tests enter halfway and call checkDependencies, pullPackages or checkProvide with sets
 * they fill by hand. Log wording is part of what is tested, so a changed message in the resolver
 * needs matching changes in the tables. Captures are opened after the selection, which keeps its
 * records out of the comparisons.
 */
#include "ResolverCases.h"
#include "resolver/Resolver.h"
#include "support/Logger.h"
#include "support/Termination.h"
#include "support/Version.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

using namespace resolvercases;

namespace {

// One row of the closure table. The package lists hold one package per line: name and version
// first, then attributes separated by semicolons, as in "app 2.0; req lib >= 1". A case needs no
// code of its own, just the two lists and what the closure must make of them.
struct ClosureCase {
    const char *title;
    const char *installed;
    const char *repository;
    // Restricting the selection leaves an available update for the pull to find. With "app" here
    // and cap 2.0 in the repository, findUpdates takes app alone, so cap-0:2.0 can enter the final
    // set just because app 2.0 requires its capability.
    const char *include;               // include set of the selection
    // A true result does not mean that every requirement was met: a file that neither the packages
    // nor their lists name, such as /bin/sh in one row, is logged as ignored and does not block
    // the closure.
    bool satisfied;                    // result of the cycle
    // Packages appear in name order, not in the order they were pulled, and with the epoch written
    // out: "app 2.0" becomes app-0:2.0. A package given an "at" attribute carries it as a suffix,
    // which tells two builds of one version apart, as in lz4-0:2.0@i686 and lz4-0:2.0@x86_64.
    const char *expected;              // describe() of the final update set
    // Versions carry the epoch here too, so a requirement written as "libapi = 0" is expected back
    // as "libapi = 0:0". A requirement shared by several packages is listed once.
    const char *missing;               // describe() of the unsatisfied set at the end
    // Each entry is a whole record with its level prefix. Other records may lie between two
    // entries, but an entry given twice needs two separate records: "pulled 0 packages" stands
    // twice in one row because both pull passes must report it.
    std::vector<std::string> mustLog;  // in this order
    // Compared as whole records too, so an entry has to repeat the log's exact wording and level
    // prefix to have any effect.
    std::vector<std::string> mustNotLog;
};

// GoogleTest finds this overload through the namespace of the parameter type, so it has to stay
// beside the struct. Without it a failing case would be printed as the raw bytes of the row
// instead of its title.
void PrintTo(const ClosureCase &c, std::ostream *os)
{
    *os << c.title;
}

// The fixture holds no state: each row runs as its own test with its own resolvers, so rows can be
// added, removed or reordered freely.
class Closure : public ::testing::TestWithParam<ClosureCase> {};

// The cycle as the update run drives it: select, then check and pull until done.
TEST_P(Closure, CycleOutcome)
{
    const ClosureCase &c = GetParam();
    Resolver resolver;
    // A fatal assertion, because nothing after it means anything without the installed packages.
    ASSERT_TRUE(resolver.init(parseList(c.installed)));
    // Parsed once and read by both runs below, so the two resolvers choose from the very same
    // packages.
    auto repository = parseList(c.repository);
    // The three empty sets leave the other selection filters unused; the row controls the include
    // set alone. The result is also the working set of the closure, which adds the pulled packages
    // to it.
    UpdateSet updates = resolver.findUpdates(*repository, names(c.include), {}, {}, {});
    // Opened after findUpdates so that the selection's own records stay out. The second run below
    // keeps the same order, otherwise the two lists of records could not be equal.
    LogCapture log;
    DependencySet unsatisfied;
    // Traced for the lost provide: lib 2.0 no longer provides libold, so the check fails for app
    // 1.0. The updates-only pass skips compat, which is not installed, and pulls 0 packages. The
    // skip-updates pass then pulls compat 1.0, and a new check over 2 packages passes. Where the
    // first pass already meets everything, the second is not started, which the capability row
    // verifies by forbidding its record.
    EXPECT_EQ(resolver.closeDependencies(*repository, unsatisfied, updates), c.satisfied);
    EXPECT_EQ(describe(updates), c.expected);
    // Checked for satisfied rows as well: a successful closure must leave this set empty,
    // including requirements that were unmet in an earlier cycle.
    EXPECT_EQ(describe(unsatisfied), c.missing);

    // A copy, so the iterators below and the later comparison stay valid whatever the first
    // capture does while the second resolver logs.
    std::vector<std::string> records = log.records();
    // Start of the part still to be searched. It moves past each match, which is what enforces the
    // order and makes a repeated entry need a second record.
    auto from = records.begin();
    for (const std::string &wanted : c.mustLog) {
        auto found = std::find(from, records.end(), wanted);
        // Not fatal, so one run reports each missing entry. The whole log goes into the message
        // because a record that exists but comes too early fails in the same way as one that is
        // absent.
        EXPECT_NE(found, records.end()) << "missing (or out of order): " << wanted << "\nall records:\n" << log.text();
        // After a miss the position stays where it was: stepping past end() would be undefined,
        // and the remaining entries can still be found. With records A, C and wanted entries A, B,
        // C, only B is reported.
        if (found != records.end())
            from = found + 1;
    }
    // Searched over all the records, not just those after the last match, so a forbidden record
    // fails the row wherever it occurs.
    for (const std::string &unwanted : c.mustNotLog)
        EXPECT_EQ(std::count(records.begin(), records.end(), unwanted), 0) << unwanted << "\n" << log.text();

    // Without trace records the pulls pass over the packages that cannot matter without
    // looking at them: the outcome and every debug record must be the same.
    std::vector<std::string> debug;
    // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
    // test. A debug record that mentions "TRACE: " further along would be kept.
    std::copy_if(records.begin(), records.end(), std::back_inserter(debug),
                 [](const std::string &r) { return r.rfind("TRACE: ", 0) != 0; });
    // A second resolver, so nothing the first run left behind can help or hinder this one.
    Resolver quiet;
    ASSERT_TRUE(quiet.init(parseList(c.installed)));
    // The first update set already contains the pulled packages, so the selection is repeated to
    // start again from the same point.
    UpdateSet again = quiet.findUpdates(*repository, names(c.include), {}, {}, {});
    // The level is what switches the behaviour under test: with trace records off, the pulls may
    // leave out packages that cannot matter. The capture therefore has to be in place before
    // closeDependencies is called.
    LogCapture debugLog(DEBUG);
    DependencySet left;
    EXPECT_EQ(quiet.closeDependencies(*repository, left, again), c.satisfied);
    EXPECT_EQ(describe(again), c.expected);
    EXPECT_EQ(describe(left), c.missing);
    // Equality covers number and order as well as text. A shortcut that skipped a package with an
    // effect, or visited packages in another order, would show up here even if the final update
    // set came out the same.
    EXPECT_EQ(debugLog.records(), debug);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Closure,
    ::testing::Values(
        ClosureCase{"everything provided", "app 1.0; req lib >= 1\nlib 1.0; prv lib = 1.0", "app 2.0; req lib >= 1",
                    "", true, "app-0:2.0", "",
                    {"DEBUG: checking dependencies for 1 new packages"},
                    {"DEBUG: resolving dependencies (updates only)"}},
        ClosureCase{"a provide lost by an update is pulled from another package",
                    "app 1.0; req libold\nlib 1.0; prv libold", "compat 1.0; prv libold\nlib 2.0; prv libnew", "", true,
                    "compat-0:1.0 lib-0:2.0", "",
                    {"DEBUG: failed dep: libold is needed by app-0:1.0",
                     "DEBUG: resolving dependencies (updates only)",
                     "TRACE: skip package compat-0:1.0 which does not update installed package",
                     "TRACE: package lib-0:2.0 already in",
                     "DEBUG: pulled 0 packages",
                     "DEBUG: resolving dependencies (skip updates)",
                     "TRACE: checking package compat-0:1.0",
                     "TRACE: found compat-0:1.0 as best",
                     "TRACE: check prov libold",
                     "DEBUG: checking provide libold",
                     "DEBUG: pulling package compat-0:1.0 to satisfy 'libold'",
                     "DEBUG: removing require 'libold', provided by pulled package",
                     "DEBUG: pulled 1 packages",
                     "DEBUG: checking dependencies for 2 new packages"},
                    {}},
        ClosureCase{"a provide lost with nothing to pull fails",
                    "app 1.0; req libold\nlib 1.0; prv libold", "lib 2.0; prv libnew", "", false, "lib-0:2.0", "libold",
                    {"DEBUG: pulled 0 packages", "DEBUG: pulled 0 packages"}, {}},
        ClosureCase{"an installed package obsoleted under another name still takes part",
                    "old 1.0; prv oldcap\nuser 1.0; req oldcap", "new 2.0; obs old", "", true, "new-0:2.0", "", {}, {}},
        ClosureCase{"file requirements never block",
                    "app 1.0", "app 2.0; req /bin/sh, /usr/bin/perl", "", true, "app-0:2.0", "",
                    {"DEBUG: ignoring non-satisfied file dependency /bin/sh for app-0:2.0",
                     "DEBUG: ignoring non-satisfied file dependency /usr/bin/perl for app-0:2.0"},
                    {"DEBUG: resolving dependencies (updates only)"}},
        ClosureCase{"updates of installed packages are pulled first and the second pass sees what is left",
                    "app 1.0\ncap 1.0", "app 2.0; req capability\ncap 2.0; prv capability\nnewcap 1.0; prv capability",
                    "app", true, "app-0:2.0 cap-0:2.0", "",
                    {"DEBUG: resolving dependencies (updates only)",
                     "DEBUG: pulling package cap-0:2.0 to satisfy 'capability'", "DEBUG: pulled 1 packages"},
                    {"DEBUG: resolving dependencies (skip updates)"}},
        // Neither pass reinstalls or downgrades: rpm would refuse the package.
        ClosureCase{"the same version as installed is never pulled",
                    "app 1.0\ncap 1.0", "app 2.0; req capability\ncap 1.0; prv capability", "", false,
                    "app-0:2.0", "capability",
                    {"TRACE: skip package cap-0:1.0 which does not update installed package",
                     "DEBUG: resolving dependencies (skip updates)",
                     "TRACE: skip package cap-0:1.0 which is installed in the same or a newer version"},
                    {"DEBUG: pulling package cap-0:1.0 to satisfy 'capability'"}},
        ClosureCase{"an older version than installed is never pulled",
                    "app 1.0\ncap 2.0\ncap 0.5", "app 2.0; req capability\ncap 1.0; prv capability", "", false,
                    "app-0:2.0", "capability",
                    {"TRACE: skip package cap-0:1.0 which is installed in the same or a newer version"},
                    {"TRACE: check prov capability"}},
        ClosureCase{"a pulled package's requirements are met in the next cycle",
                    "app 1.0", "app 2.0; req x\nx 1.0; prv x; req y >= 2\ny 1.0; prv y = 1.0\ny 2.0; prv y = 2.0", "",
                    true, "app-0:2.0 x-0:1.0 y-0:2.0", "",
                    {"DEBUG: pulling package x-0:1.0 to satisfy 'x'", "DEBUG: checking dependencies for 2 new packages",
                     "DEBUG: failed dep: y >= 0:2 is needed by x-0:1.0",
                     "TRACE: checking package y-0:1.0", "TRACE: found y-0:2.0 as best",
                     "DEBUG: pulling package y-0:2.0 to satisfy 'y >= 0:2'",
                     "DEBUG: checking dependencies for 3 new packages"},
                    {}},
        ClosureCase{"a name already chosen is never pulled, even in another version",
                    "app 1.0\nlib 1.0; prv libapi = 0", "app 2.0; req libapi = 0\nlib 2.0; prv libapi = 0\nlib 3.0; prv libapi = 1",
                    "", false, "app-0:2.0 lib-0:3.0", "libapi = 0:0",
                    {"TRACE: package lib-0:2.0 already in", "TRACE: package lib-0:3.0 already in"}, {}},
        ClosureCase{"only the best of a name is tried",
                    "app 1.0", "app 2.0; req cap\nq 1.0; prv cap\nq 2.0", "", false, "app-0:2.0", "cap",
                    {"TRACE: found q-0:2.0 as best", "TRACE: found q-0:2.0 as best"},
                    {"TRACE: check prov cap", "DEBUG: checking provide cap"}},
        ClosureCase{"two provides of one package count twice, the package is added once",
                    "app 1.0", "app 2.0; req c1, c2 >= 1\np 1.0; prv c1, c2 = 1", "", true, "app-0:2.0 p-0:1.0", "",
                    {"DEBUG: pulling package p-0:1.0 to satisfy 'c1'",
                     "DEBUG: pulling package p-0:1.0 to satisfy 'c2 >= 0:1'", "DEBUG: pulled 2 packages"},
                    {}},
        ClosureCase{"one provide meeting several requirements counts once",
                    "app 1.0\ntool 1.0", "app 2.0; req c >= 1\np 1.0; prv c = 2\ntool 2.0; req c < 3", "", true,
                    "app-0:2.0 p-0:1.0 tool-0:2.0", "",
                    {"DEBUG: pulling package p-0:1.0 to satisfy 'c >= 0:1'",
                     "DEBUG: removing require 'c >= 0:1', provided by pulled package",
                     "DEBUG: removing require 'c < 0:3', provided by pulled package", "DEBUG: pulled 1 packages"},
                    {}},
        // (The architectures take part on any machine here: the choice among them needs no score.)
        ClosureCase{"a pull keeps the installed architecture",
                    "app 1.0\nlib 1.0; arch x86_64",
                    "app 2.0; req libnew\nlib 2.0; arch i686; prv libnew; at i686\nlib 1.5; arch x86_64; prv libnew; at x86_64",
                    "app", true, "app-0:2.0 lib-0:1.5@x86_64", "",
                    {"TRACE: found lib-0:1.5 as best", "DEBUG: pulling package lib-0:1.5 to satisfy 'libnew'"}, {}},
        ClosureCase{"a pull finds no package of the installed architecture",
                    "app 1.0\nlib 1.0; arch x86_64", "app 2.0; req libnew\nlib 2.0; arch i686; prv libnew",
                    "app", false, "app-0:2.0", "libnew",
                    {"TRACE: skip package lib-0:2.0 which has no architecture of the installed package"}, {}},
        // File requirements: the installed packages' files (here their lists, on a device the
        // rpm database's file index) and the files the repository's packages list.
        ClosureCase{"a file of an installed package that stays",
                    "shell 1.0; files /bin/sh\napp 1.0", "app 2.0; req /bin/sh", "", true, "app-0:2.0", "", {},
                    {"DEBUG: file requirement /bin/sh not found in the package lists"}},
        ClosureCase{"a file that only a repository package lists is pulled",
                    "app 1.0", "app 2.0; req /usr/bin/helper\nhelper 1.0; files /usr/bin/helper", "", true,
                    "app-0:2.0 helper-0:1.0", "",
                    {"DEBUG: failed dep: /usr/bin/helper is needed by app-0:2.0",
                     "DEBUG: resolving dependencies (skip updates)", "DEBUG: checking provide /usr/bin/helper",
                     "DEBUG: pulling package helper-0:1.0 to satisfy '/usr/bin/helper'"},
                    {"DEBUG: file requirement /usr/bin/helper not found in the package lists"}},
        ClosureCase{"a file that a chosen package lists",
                    "app 1.0", "app 2.0; req /etc/app.conf; files /etc/app.conf", "", true, "app-0:2.0", "", {},
                    {"DEBUG: file requirement /etc/app.conf not found in the package lists"}},
        ClosureCase{"a file that a replaced package held is left to rpm, not pulled from another",
                    "lib 1.0; files /usr/lib/libx.so\napp 1.0; req /usr/lib/libx.so",
                    "lib 2.0\nother 1.0; files /usr/lib/libx.so", "lib", true, "lib-0:2.0", "",
                    {"DEBUG: file requirement /usr/lib/libx.so not found in the package lists",
                     "DEBUG: ignoring non-satisfied file dependency /usr/lib/libx.so for app-0:1.0"},
                    {"DEBUG: resolving dependencies (updates only)"}},
        ClosureCase{"a listed file that no pull may take stays unsatisfied",
                    "app 1.0\nhelper 2.0", "app 2.0; req /usr/bin/helper\nhelper 1.0; files /usr/bin/helper", "app",
                    false, "app-0:2.0", "/usr/bin/helper",
                    {"TRACE: skip package helper-0:1.0 which is installed in the same or a newer version"}, {}},
        // Rich dependencies, read by rpm's parser and judged against the future system.
        ClosureCase{"or: the first alternative that a repository package meets is pulled",
                    "app 1.0", "app 2.0; req (liba or libb)\nliba 1.0; prv liba\nlibb 1.0; prv libb", "", true,
                    "app-0:2.0 liba-0:1.0", "",
                    {"DEBUG: failed dep: (liba or libb) is needed by app-0:2.0",
                     "DEBUG: pulling package liba-0:1.0 to satisfy '(liba or libb)'",
                     "DEBUG: removing require '(liba or libb)', provided by pulled package"}, {}},
        ClosureCase{"or: an alternative nothing meets in its version is passed over",
                    "app 1.0", "app 2.0; req (liba >= 2 or libb)\nliba 1.0; prv liba = 1.0\nlibb 1.0; prv libb", "",
                    true, "app-0:2.0 libb-0:1.0", "", {}, {}},
        ClosureCase{"or: the first alternative, even where a later one is an update",
                    "app 1.0\nlibb 1.0", "app 2.0; req (liba or libb)\nliba 1.0; prv liba\nlibb 2.0; prv libb", "app",
                    true, "app-0:2.0 liba-0:1.0", "", {}, {}},
        ClosureCase{"or: met by an installed package, nothing is pulled",
                    "app 1.0\nlibb 1.0; prv libb", "app 2.0; req (liba or libb)\nliba 1.0; prv liba", "", true,
                    "app-0:2.0", "", {}, {"DEBUG: failed dep: (liba or libb) is needed by app-0:2.0"}},
        ClosureCase{"an installed package's rich requirement no longer blocks the device",
                    "tool 1.0; req (app >= 1.0 or other)\napp 1.0; prv app = 1.0", "app 2.0; prv app = 2.0", "", true,
                    "app-0:2.0", "", {}, {}},
        ClosureCase{"and: every operand is pulled",
                    "app 1.0", "app 2.0; req (liba and libb)\nliba 1.0; prv liba\nlibb 1.0; prv libb", "", true,
                    "app-0:2.0 liba-0:1.0 libb-0:1.0", "", {}, {}},
        ClosureCase{"and: one operand missing pulls nothing for it",
                    "app 1.0", "app 2.0; req (liba and libb)\nliba 1.0; prv liba", "", false, "app-0:2.0",
                    "(liba and libb)", {}, {"DEBUG: pulling package liba-0:1.0 to satisfy '(liba and libb)'"}},
        ClosureCase{"if: without the condition nothing is needed",
                    "app 1.0", "app 2.0; req (plugin if host)\nplugin 1.0; prv plugin", "", true, "app-0:2.0", "", {},
                    {}},
        ClosureCase{"if: with the condition installed the consequence is pulled",
                    "app 1.0\nhost 1.0; prv host", "app 2.0; req (plugin if host)\nplugin 1.0; prv plugin", "", true,
                    "app-0:2.0 plugin-0:1.0", "", {}, {}},
        ClosureCase{"if else: without the condition the alternative is pulled",
                    "app 1.0", "app 2.0; req (plugin if host else standalone)\nplugin 1.0; prv plugin\n"
                    "solo 1.0; prv standalone", "", true, "app-0:2.0 solo-0:1.0", "", {}, {}},
        ClosureCase{"unless: the condition installed, nothing is needed; else the operand is pulled",
                    "app 1.0\nbase 1.0; prv base", "app 2.0; req (extra unless base), (more unless gone)\n"
                    "extra 1.0; prv extra\nmore 1.0; prv more", "", true, "app-0:2.0 more-0:1.0", "", {}, {}},
        ClosureCase{"with: one package must meet both operands",
                    "app 1.0", "app 2.0; req (libx with libx-feature)\np1 1.0; prv libx\np2 1.0; prv libx, libx-feature",
                    "", true, "app-0:2.0 p2-0:1.0", "", {}, {}},
        ClosureCase{"without: a package meeting the first operand and not the second",
                    "app 1.0", "app 2.0; req (libx without libx-broken)\np1 1.0; prv libx, libx-broken\np2 1.0; prv libx",
                    "", true, "app-0:2.0 p2-0:1.0", "", {}, {}},
        ClosureCase{"nested: the first alternative that can be met as a whole",
                    "app 1.0", "app 2.0; req (liba or (libb and libc))\nlibb 1.0; prv libb\nlibc 1.0; prv libc", "",
                    true, "app-0:2.0 libb-0:1.0 libc-0:1.0", "", {}, {}},
        ClosureCase{"a rich text that rpm rejects is unsatisfiable",
                    "app 1.0", "app 2.0; req (liba or, (liba xor libb)\nliba 1.0; prv liba", "", false, "app-0:2.0",
                    "(liba or, (liba xor libb)",
                    {"DEBUG: failed dep: (liba or is needed by app-0:2.0",
                     "DEBUG: failed dep: (liba xor libb) is needed by app-0:2.0"},
                    {"DEBUG: pulling package liba-0:1.0 to satisfy '(liba or'"}},
        ClosureCase{"a requirement shared by several packages is held once",
                    "a 1.0\nb 1.0", "a 2.0; req gone\nb 2.0; req gone", "", false, "a-0:2.0 b-0:2.0", "gone",
                    {"DEBUG: failed dep: gone is needed by a-0:2.0", "DEBUG: failed dep: gone is needed by b-0:2.0"},
                    {}},
        // An alternative whose package would conflict with the system it joins is passed over:
        // rpm's own check would refuse the whole update.
        ClosureCase{"or: the first alternative conflicts with an installed package",
                    "sauce 1.0\ndill 1.0; prv dill\nwater 1.0; prv water",
                    "sauce 2.0; req (flour and ((milk or cream) if dill))\nflour 1.0; prv flour\n"
                    "milk 1.0; prv milk; cnf water\ncream 1.0; prv cream", "", true,
                    "cream-0:1.0 flour-0:1.0 sauce-0:2.0", "",
                    {"DEBUG: passing over milk-0:1.0, which conflicts with water-0:1.0",
                     "DEBUG: pulling package flour-0:1.0 to satisfy '(flour and ((milk or cream) if dill))'",
                     "DEBUG: pulling package cream-0:1.0 to satisfy '(flour and ((milk or cream) if dill))'"},
                    {"DEBUG: pulling package milk-0:1.0 to satisfy '(flour and ((milk or cream) if dill))'"}},
        ClosureCase{"or: an installed package that conflicts with the first alternative",
                    "app 1.0\nwater 1.0; prv water; cnf milk < 2",
                    "app 2.0; req (milk or cream)\nmilk 1.0; prv milk = 1.0\ncream 1.0; prv cream", "", true,
                    "app-0:2.0 cream-0:1.0", "", {"DEBUG: passing over milk-0:1.0, which conflicts with water-0:1.0"},
                    {}},
        ClosureCase{"or: a conflict outside the version range does not count",
                    "app 1.0\nwater 1.0; prv water; cnf milk < 1",
                    "app 2.0; req (milk or cream)\nmilk 1.0; prv milk = 1.0\ncream 1.0; prv cream", "", true,
                    "app-0:2.0 milk-0:1.0", "", {}, {}},
        ClosureCase{"or: the first alternative conflicts with a package pulled for the same requirement",
                    "app 1.0", "app 2.0; req (salt and (milk or cream))\nsalt 1.0; prv salt; cnf milk\n"
                    "milk 1.0; prv milk\ncream 1.0; prv cream", "", true, "app-0:2.0 cream-0:1.0 salt-0:1.0", "",
                    {"DEBUG: passing over milk-0:1.0, which conflicts with salt-0:1.0"}, {}},
        ClosureCase{"or: the first alternative conflicts with a package an earlier requirement pulled",
                    "app 1.0", "app 2.0; req (salt or pepper), (milk or cream)\nsalt 1.0; prv salt; cnf milk\n"
                    "pepper 1.0; prv pepper\nmilk 1.0; prv milk\ncream 1.0; prv cream", "", true,
                    "app-0:2.0 milk-0:1.0 pepper-0:1.0", "",
                    {"DEBUG: pulling package milk-0:1.0 to satisfy '(milk or cream)'",
                     "DEBUG: passing over salt-0:1.0, which conflicts with milk-0:1.0",
                     "DEBUG: pulling package pepper-0:1.0 to satisfy '(salt or pepper)'"}, {}},
        ClosureCase{"or: the update being installed conflicts with the first alternative",
                    "app 1.0", "app 2.0; req (milk or cream); cnf milk\nmilk 1.0; prv milk\ncream 1.0; prv cream",
                    "", true, "app-0:2.0 cream-0:1.0", "", {}, {}},
        ClosureCase{"or: every alternative conflicts, the requirement is unsatisfied",
                    "sauce 1.0\ndill 1.0; prv dill\nwater 1.0; prv water",
                    "sauce 2.0; req (flour and ((milk or cream) if dill))\nflour 1.0; prv flour\n"
                    "milk 1.0; prv milk; cnf water\ncream 1.0; prv cream; cnf water", "", false, "sauce-0:2.0",
                    "(flour and ((milk or cream) if dill))",
                    {"DEBUG: failed dep: (flour and ((milk or cream) if dill)) is needed by sauce-0:2.0"},
                    {"DEBUG: pulling package flour-0:1.0 to satisfy '(flour and ((milk or cream) if dill))'"}},
        // A name installed in two architectures is pulled in both; a library new to the device
        // in the architecture whose build meets the requirement.
        ClosureCase{"a pull of a name installed in two architectures takes both builds",
                    "app 1.0; arch x86_64\nlib 1.0; arch x86_64\nlib 1.0; arch i686",
                    "app 2.0; arch x86_64; at app; req libcap >= 2\n"
                    "lib 2.0; arch x86_64; at x86_64; prv libcap = 2\nlib 2.0; arch i686; at i686; prv libcap = 2",
                    "app", true, "app-0:2.0@app lib-0:2.0@i686 lib-0:2.0@x86_64", "", {}, {}},
        ClosureCase{"a split library that obsoletes a name of two architectures is pulled in both",
                    "lz4 1.0; arch x86_64\nlz4 1.0; arch i686",
                    "lz4 2.0; arch x86_64; at x86_64; req liblz4-64\nlz4 2.0; arch i686; at i686; req liblz4-32\n"
                    "lz4-libs 2.0; arch x86_64; at libs-x86_64; prv liblz4-64; obs lz4 < 2.0\n"
                    "lz4-libs 2.0; arch i686; at libs-i686; prv liblz4-32; obs lz4 < 2.0",
                    "", true, "lz4-0:2.0@i686 lz4-0:2.0@x86_64 lz4-libs-0:2.0@libs-i686 lz4-libs-0:2.0@libs-x86_64", "",
                    {"DEBUG: pulling package lz4-libs-0:2.0 to satisfy 'liblz4-64'"}, {}},
        ClosureCase{"a new library is pulled in each architecture a requirement needs",
                    "app 1.0; arch x86_64\napp 1.0; arch i686",
                    "app 2.0; arch x86_64; at x86_64; req libz-64\napp 2.0; arch i686; at i686; req libz-32\n"
                    "zlib 1.0; arch i686; at z-i686; prv libz-32\nzlib 1.0; arch x86_64; at z-x86_64; prv libz-64",
                    "", true, "app-0:2.0@i686 app-0:2.0@x86_64 zlib-0:1.0@z-i686 zlib-0:1.0@z-x86_64", "",
                    {"DEBUG: pulling package zlib-0:1.0 to satisfy 'libz-64'",
                     "DEBUG: pulling package zlib-0:1.0 to satisfy 'libz-32'"}, {}},
        ClosureCase{"a split library that would erase another architecture's package is never pulled",
                    "lz4 1.0; arch x86_64\nlz4 1.0; arch i686",
                    "lz4 2.0; arch x86_64; at x86_64; req liblz4-64\n"
                    "lz4-libs 2.0; arch x86_64; at libs-x86_64; prv liblz4-64; obs lz4 < 2.0",
                    "", false, "lz4-0:2.0@x86_64", "liblz4-64",
                    {"TRACE: skip package lz4-libs-0:2.0 which would erase lz4-0:1.0 of architecture i686"},
                    {"DEBUG: pulling package lz4-libs-0:2.0 to satisfy 'liblz4-64'"}},
        ClosureCase{"a new library chosen in one architecture is pulled in another by a later pull's need",
                    "app 1.0; arch x86_64\ntool 1.0; arch i686",
                    "app 2.0; arch x86_64; at app; req libz-64\ntool 2.0; arch i686; at tool; req helper\n"
                    "helper 1.0; arch i686; at helper; prv helper; req libz-32\n"
                    "zlib 1.0; arch i686; at z-i686; prv libz-32\nzlib 1.0; arch x86_64; at z-x86_64; prv libz-64",
                    "", true, "app-0:2.0@app helper-0:1.0@helper tool-0:2.0@tool zlib-0:1.0@z-i686 zlib-0:1.0@z-x86_64",
                    "",
                    {"DEBUG: pulling package helper-0:1.0 to satisfy 'helper'",
                     "DEBUG: pulling package zlib-0:1.0 to satisfy 'libz-64'",
                     "DEBUG: pulled 2 packages",
                     "DEBUG: pulling package zlib-0:1.0 to satisfy 'libz-32'"},
                    {}},
        ClosureCase{"a new library's other architecture is not pulled where nothing needs it",
                    "app 1.0; arch x86_64",
                    "app 2.0; arch x86_64; at x86_64; req libz\n"
                    "zlib 1.0; arch i686; at z-i686; prv libz\nzlib 1.0; arch x86_64; at z-x86_64; prv libz",
                    "", true, "app-0:2.0@x86_64 zlib-0:1.0@z-x86_64", "", {}, {}}));

// The provide index is keyed by name only; the range test picks the entry.
TEST(CheckDependencies, RangesAgainstSeveralProvidesOfOneName) {
    Resolver resolver;
    // Both provides share the name "so", so finding the name is not enough. The value 3 meets "so
    // > 1" and the value 1 meets "so < 3", each by a different entry; neither 1 nor 3 meets "so =
    // 2" or "so >= 4". Stopping at the first entry found would fail one of the two requirements
    // that can be met.
    ASSERT_TRUE(resolver.init(parseList("lib 1.0; prv so = 1, so = 3\nold 1.0; req so > 1, so < 3, so = 2, so >= 4")));
    // With no updates the future system is just the installed packages, and their own requirements
    // are still checked.
    UpdateSet none;
    // Given an unrelated entry before the call. It must be gone afterwards, because the check
    // replaces the contents of the set instead of adding to them.
    DependencySet unsatisfied;
    (void)unsatisfied.insert(Dependency("left over"));
    EXPECT_FALSE(resolver.checkDependencies(none, unsatisfied));
    // The two unmet ranges and nothing else: neither the entry put in beforehand nor the
    // requirements that one of the two provides meets.
    EXPECT_EQ(describe(unsatisfied), "so = 0:2, so >= 0:4");
}

// With nothing to satisfy, a pull must do nothing at all, even though the repository offers a
// package. Not even the "resolving dependencies" line may be logged.
TEST(PullPackages, EmptyUnsatisfiedSetIsSilent) {
    Resolver resolver;
    ASSERT_TRUE(resolver.init(parseList("")));
    auto repository = parseList("p 1.0; prv c");
    UpdateSet updates;
    DependencySet unsatisfied;
    LogCapture log;
    // Tried at both levels: a single pass in a given mode, then the call that takes no mode. False
    // here means that no package was pulled.
    EXPECT_FALSE(resolver.pullPackages(*repository, PULL_ALL_AVAILABLE, unsatisfied, updates));
    EXPECT_FALSE(resolver.pullDependencies(*repository, unsatisfied, updates));
    EXPECT_TRUE(log.records().empty()) << log.text();
}

// Runs one pass that limits itself neither to updates nor to new packages, and fixes its complete
// log. The unsatisfied set is filled by hand, so no dependency check takes part.
TEST(PullPackages, AllAvailableAndModeNames) {
    Resolver resolver;
    // Makes p 2.0 an update and leaves q a package new to the system. The other two modes would
    // each pass over one of them; this one visits both.
    ASSERT_TRUE(resolver.init(parseList("p 1.0")));
    auto repository = parseList("p 2.0; prv c\nq 1.0; prv c");
    UpdateSet updates;
    // Both repository packages provide c, so the result shows which one wins and that the second
    // is not added as well.
    DependencySet unsatisfied{Dependency("c")};
    LogCapture log;
    EXPECT_TRUE(resolver.pullPackages(*repository, PULL_ALL_AVAILABLE, unsatisfied, updates));
    EXPECT_EQ(describe(updates), "p-0:2.0");
    // The pull itself removes the requirement it has met, so the set is up to date without another
    // check.
    EXPECT_TRUE(unsatisfied.empty());
    // The two packages differ in one telling place. For p, "check prov c" is followed by "checking
    // provide c", since the requirement is still open. By the time q is visited c has been
    // removed, so its provide is looked at and dropped, and the count stays at 1.
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "DEBUG: resolving dependencies (all available)",
                                 "TRACE: checking package p-0:2.0",
                                 "TRACE: found p-0:2.0 as best",
                                 "TRACE: check prov c",
                                 "DEBUG: checking provide c",
                                 "DEBUG: pulling package p-0:2.0 to satisfy 'c'",
                                 "DEBUG: removing require 'c', provided by pulled package",
                                 "TRACE: checking package q-0:1.0",
                                 "TRACE: found q-0:1.0 as best",
                                 "TRACE: check prov c",
                                 "DEBUG: pulled 1 packages",
                             }));
    EXPECT_STREQ(pullModeName(PULL_UPDATES_ONLY), "updates only");
    EXPECT_STREQ(pullModeName(PULL_SKIP_UPDATES), "skip updates");
    // Values outside the known modes must give a fixed text, on both sides of the range. The name
    // of the third mode is covered by the first record above.
    EXPECT_STREQ(pullModeName(3), "unknown");
    EXPECT_STREQ(pullModeName(-1), "unknown");
}

// One row for checkProvide, which asks whether the packages about to be installed accept a single
// given provide, here the version of the running updater. Requirements under other names have no
// influence on the result.
struct ProvideCase {
    const char *title;
    const char *chosen;       // update set packages
    // One unmet requirement on the provide is enough for false, even if the same package has
    // others that are met.
    bool passes;
    // Holds each failed requirement once, however many packages share it: a and b both need ">=
    // 2.0" in one row, and the set lists it a single time.
    const char *failed;       // describe() of the failed set
};

void PrintTo(const ProvideCase &c, std::ostream *os) { *os << c.title; }

class UpdaterCheck : public ::testing::TestWithParam<ProvideCase> {};

TEST_P(UpdaterCheck, RequirementsOnTheRunningUpdater) {
    const ProvideCase &c = GetParam();
    Resolver resolver;
    // Nothing is installed, so any failure must come from the update set.
    ASSERT_TRUE(resolver.init(parseList("")));
    UpdateSet updates;
    auto chosen = parseList(c.chosen);
    // Inserted directly instead of through findUpdates, so a row's packages take part without
    // having to update anything installed.
    for (const Package &pkg : *chosen)
        (void)updates.insert(pkg);
    // The provide follows UPDATER_VERSION, but the rows and the expected log text below spell out
    // 1.8.2. A new version therefore means adapting the boundary rows and that text together. No
    // release is given, which is why a requirement for 1.8.2-4 is still met.
    Dependency provide("updater-running", EVR::parse(UPDATER_VERSION), SENSE_EQUAL);
    // Starts with an entry that has to disappear, on passing rows too: checkProvide must clear the
    // set before it reports.
    DependencySet failed{Dependency("stale entry")};
    LogCapture log;
    EXPECT_EQ(resolver.checkProvide(provide, updates, failed), c.passes);
    EXPECT_EQ(describe(failed), c.failed);
    // The expected records are built from the failed set, which has just been checked against the
    // row, so the table need not spell them out. One record is due for each pair of failed
    // requirement and package: in the row with a, b and c, ">= 2.0" gives two records, "= 3.0"
    // gives one, and c gives none.
    std::vector<std::string> expected;
    for (const Dependency &dep : failed) {
        for (const Package &pkg : updates) {
            if (pkg.m_requires.contains(dep))
                expected.push_back("DEBUG: failed satisfy of 'updater-running = 0:1.8.2': " + dep.toString() +
                                   " is needed by " + pkg.label());
        }
    }
    // Both lists are sorted because the order of these records is not part of what is tested.
    // Duplicates still count, so a record logged twice fails, and a passing row must have logged
    // nothing.
    std::vector<std::string> records = log.records();
    std::sort(records.begin(), records.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(records, expected);
}

// The rows surround 1.8.2 from both sides. "< 2" and "<= 1.9" pass, "> 1.8.2" and "= 1.8.1" fail.
// An epoch outweighs the version, so ">= 1:0.1" fails against 0:1.8.2 although 0.1 is the smaller
// number. The names "updater-runnin" and "updater-running2" lie one character short of and one
// beyond the real one, which shows that a name has to match exactly and not just by its beginning.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterCheck,
    ::testing::Values(
        ProvideCase{"newer updater required", "foo 1.0; req updater-running >= 1.9", false, "updater-running >= 0:1.9"},
        ProvideCase{"exactly this updater", "foo 1.0; req updater-running = 1.8.2", true, ""},
        // Requirements that sort before the provide in dependency order are examined too.
        ProvideCase{"greater than this updater", "foo 1.0; req updater-running > 1.8.2", false,
                    "updater-running > 0:1.8.2"},
        ProvideCase{"a lower bound below this updater passes, an upper one fails",
                    "foo 1.0; req updater-running >= 1.8, updater-running < 1.8", false, "updater-running < 0:1.8"},
        ProvideCase{"exactly an older updater", "foo 1.0; req updater-running = 1.8.1", false,
                    "updater-running = 0:1.8.1"},
        ProvideCase{"exactly this updater with a release", "foo 1.0; req updater-running = 0:1.8.2-4", true, ""},
        ProvideCase{"below a newer updater", "foo 1.0; req updater-running < 2", true, ""},
        ProvideCase{"unversioned", "foo 1.0; req updater-running", true, ""},
        ProvideCase{"an upper bound above the running version passes", "foo 1.0; req updater-running <= 1.9", true, ""},
        ProvideCase{"another epoch", "foo 1.0; req updater-running >= 1:0.1", false, "updater-running >= 1:0.1"},
        ProvideCase{"no requirement on the updater", "foo 1.0; req bar >= 9, updater-runnin >= 9, updater-running2 >= 9",
                    true, ""},
        ProvideCase{"several packages, one failed set",
                    "a 1.0; req updater-running >= 2.0\nb 1.0; req updater-running >= 2.0, updater-running = 3.0\n"
                    "c 1.0; req updater-running = 1.8.2",
                    false, "updater-running >= 0:2.0, updater-running = 0:3.0"},
        ProvideCase{"empty update set", "", true, ""}));

}  // namespace

namespace {

// Fixes the full output of a single check: which provides are collected, how an unmet file is
// treated, and in what order failures are reported.
TEST(CheckDependencies, RecordsOfOneCheck) {
    Resolver resolver;
    // One requirement of each kind: "a" is met, "b >= 2" is not because the provide is b = 1, and
    // /bin/sh is a file that no package lists.
    ASSERT_TRUE(resolver.init(parseList("app 1.0; prv b = 1, a; req a, b >= 2, /bin/sh\nlib 1.0; prv a")));
    UpdateSet updates;
    // Replaces the installed lib 1.0, so the system being judged is app 1.0 with lib 2.0.
    // Requirements of both are checked, the installed package as well as the new one.
    auto chosen = parseList("lib 2.0; prv c, a; req gone");
    for (const Package &pkg : *chosen)
        (void)updates.insert(pkg);
    DependencySet unsatisfied;
    LogCapture log;
    EXPECT_FALSE(resolver.checkDependencies(updates, unsatisfied));
    // The count of 1 covers the update set, not the installed package. Provides are listed sorted
    // and without repeats: "a" comes from both app and lib but appears once, and ahead of b and c
    // although the lists name it after them. Failures follow, first those of app, then that of
    // lib.
    EXPECT_EQ(log.records(), (std::vector<std::string>{
                                 "DEBUG: checking dependencies for 1 new packages",
                                 "TRACE: dep a",
                                 "TRACE: dep b = 0:1",
                                 "TRACE: dep c",
                                 "DEBUG: file requirement /bin/sh not found in the package lists",
                                 "DEBUG: ignoring non-satisfied file dependency /bin/sh for app-0:1.0",
                                 "DEBUG: failed dep: b >= 0:2 is needed by app-0:1.0",
                                 "DEBUG: failed dep: gone is needed by lib-0:2.0",
                             }));
    // The path /bin/sh is absent: a file requirement that is ignored does not reach the caller as
    // unsatisfied.
    EXPECT_EQ(describe(unsatisfied), "b >= 0:2, gone");
}

// A termination request ends the cycle after the pull during which it arrived.
TEST(CloseDependencies, TerminationRequestEndsTheCycle) {
    Resolver resolver;
    ASSERT_TRUE(resolver.init(parseList("app 1.0")));
    // A chain that needs more than one round: y is required by x, which joins the update set only
    // through the first pull. That makes a stop after the first round visible in the result.
    auto repository = parseList("app 2.0; req x\nx 1.0; prv x; req y\ny 1.0; prv y");
    UpdateSet updates = resolver.findUpdates(*repository, {}, {}, {}, {});
    DependencySet unsatisfied;
    // Set before the cycle even begins, and still one check and one pull take place. The request
    // is acted on after a pull, not before the first step.
    terminated = 1;
    LogCapture log(DEBUG);
    bool done = resolver.closeDependencies(*repository, unsatisfied, updates);
    // The flag is global to the test program, so it is cleared straight after the call, ahead of
    // the expectations. Left set, it would cut short the second run below and the closures of
    // later tests.
    terminated = 0;
    // False although x was pulled: the set is not closed, since nothing provides y yet.
    EXPECT_FALSE(done);
    EXPECT_EQ(describe(updates), "app-0:2.0 x-0:1.0");
    std::vector<std::string> records = log.records();
    // Exactly one check ran. Together with the next expectation this places the stop between the
    // pull and the check that would normally follow it.
    EXPECT_EQ(std::count(records.begin(), records.end(), "DEBUG: checking dependencies for 1 new packages"), 1);
    EXPECT_FALSE(log.contains("DEBUG: checking dependencies for 2 new packages"));

    // Without the request the same cycle runs to its end.
    EXPECT_TRUE(resolver.closeDependencies(*repository, unsatisfied, updates));
    // The second call continues with the same two sets, so an interrupted update set is a valid
    // starting point. The pull of x is kept and only y is added.
    EXPECT_EQ(describe(updates), "app-0:2.0 x-0:1.0 y-0:1.0");
}

// Files that only the repository's file lists name: the closure asks for them once, only when
// nothing else answers them, and pulls their holder.
struct FileListCase {
    const char *title;
    const char *installed;
    const char *repository;
    // The names are looked up in the row's repository, and one without a package there yields no
    // holder. That is harmless in the row where an installed package's file is missing, because
    // the look-up must not happen at all.
    const char *listed;  // "PATH NAME, ..." : the file lists' holders, every build of the name
    // Makes the callback report failure, which is different from answering that no package holds
    // the path.
    bool lookupFails;
    // Three endings look alike from outside. A path that the file lists do not name is left to rpm
    // and the closure succeeds; a path whose holder may not be pulled leaves it unsatisfied; so do
    // lists that cannot be read.
    bool satisfied;
    const char *expected;  // describe() of the final update set
    // Shows how paths are grouped as well as which are asked. "/usr/share/a
    // /usr/share/b|/usr/share/c" means two calls, the first with two paths. A row that expects no
    // call leaves this empty.
    const char *asked;     // the paths of each look-up, "|" between look-ups
};

void PrintTo(const FileListCase &c, std::ostream *os)
{
    *os << c.title;
}

// Also without shared state: each row makes its own resolvers and records its own look-ups.
class FileLists : public ::testing::TestWithParam<FileListCase> {};

TEST_P(FileLists, LookedUpOnlyWhenNeeded)
{
    const FileListCase &c = GetParam();
    // Declared outside the loop because the callback hands out pointers to these packages. They
    // have to outlive the resolvers that receive them.
    auto repository = parseList(c.repository);
    // With trace records every run of the repository is visited; without them only the runs
    // that can matter, found by their provides and the holders' names: the same outcome.
    for (int level : {TRACE, DEBUG}) {
        // Both rounds fail on the same source lines, so the message has to say at which log level
        // it happened.
        SCOPED_TRACE(level == TRACE ? "trace" : "debug");
        // New for each level. The closure asks for a path once, so a resolver kept from the first
        // round could not show that the second one asks as well.
        Resolver resolver;
        ASSERT_TRUE(resolver.init(parseList(c.installed)));
        std::string asked;
        // Has to be installed before closeDependencies, which calls it when a path is still
        // unanswered. It receives a whole batch of paths, files the holders under each path's id
        // and returns whether the lists could be read.
        resolver.setFileListLookup([&](const std::vector<PoolString> &paths, Resolver::FileHolders &holders) {
            // A bar goes in front of each call but the first, so the string keeps the borders
            // between calls.
            if (!asked.empty())
                asked += '|';
            for (std::size_t i = 0; i < paths.size(); ++i)
                asked += (i ? " " : "") + paths[i].str();
            // Comes after the recording, so a failed look-up still counts as asked: the row with
            // unreadable lists expects its path in the string.
            if (c.lookupFails)
                return false;
            for (const std::string &entry : split(c.listed, ',')) {
                // The first word is the path and the second the package name. The checked access
                // by at() throws on an entry without a name, so a mistyped row stops the test
                // instead of reading past the vector.
                const std::vector<std::string> words = split(entry, ' ');
                // Takes each package of that name in the repository, so the choice among versions
                // or architectures is left to the resolver.
                for (const Package &pkg : repository->equalRange(PoolString(words.at(1)))) {
                    // Answers just the paths of this call. A holder listed for another path is
                    // held back until that path is asked for, as with /usr/share/c in the row that
                    // needs two calls.
                    if (std::find(paths.begin(), paths.end(), PoolString(words.at(0))) != paths.end())
                        holders[PoolString(words.at(0)).id()].push_back(&pkg);
                }
            }
            // True even when no holder was found. An empty answer lets the requirement be left to
            // rpm, whereas false ends the closure unsatisfied.
            return true;
        });
        UpdateSet updates = resolver.findUpdates(*repository, {}, {}, {}, {});
        DependencySet unsatisfied;
        // The level decides which way through the repository is taken; the records themselves
        // serve only as the message of a failure.
        LogCapture log(level);
        EXPECT_EQ(resolver.closeDependencies(*repository, unsatisfied, updates), c.satisfied) << log.text();
        // Tells the two kinds of false apart: here the lists could not be read, while a holder
        // that may not be pulled leaves this flag unset.
        EXPECT_EQ(resolver.fileListsFailed(), c.lookupFails);
        EXPECT_EQ(describe(updates), c.expected);
        // An exact comparison, so asking for a path twice, splitting one batch into two calls or
        // changing the order of the paths fails the row.
        EXPECT_EQ(asked, c.asked);
    }
}

// Traced for the row with three holders: app 2.0 needs /usr/share/a and /usr/share/b, which go out
// in one call and bring in holder-a and holder-b. Holder-a in turn needs /usr/share/c, so the next
// cycle asks for that path alone and pulls holder-c. Where foo-data is already installed as 1.0,
// the look-up does find its holder, but the same version is not pulled again, so the requirement
// stays unsatisfied instead of being ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileLists,
    ::testing::Values(
        FileListCase{"a file only the file lists name pulls its holder",
                     "app 1.0", "app 2.0; req /usr/share/foo/data\nfoo-data 1.0\nother 1.0",
                     "/usr/share/foo/data foo-data", false, true, "app-0:2.0 foo-data-0:1.0", "/usr/share/foo/data"},
        FileListCase{"a file the primary list names is never looked up",
                     "app 1.0", "app 2.0; req /usr/bin/tool\ntool 1.0; files /usr/bin/tool", "", false, true,
                     "app-0:2.0 tool-0:1.0", ""},
        FileListCase{"no file requirement, no look-up", "app 1.0", "app 2.0; req lib\nlib 1.0; prv lib", "", false,
                     true, "app-0:2.0 lib-0:1.0", ""},
        FileListCase{"a file the file lists do not name either is left to rpm",
                     "app 1.0", "app 2.0; req /usr/share/foo/data", "", false, true, "app-0:2.0",
                     "/usr/share/foo/data"},
        FileListCase{"each path is asked once, the pulled holder's own needs later",
                     "app 1.0",
                     "app 2.0; req /usr/share/a, /usr/share/b\nholder-a 1.0; req /usr/share/c\nholder-b 1.0\n"
                     "holder-c 1.0",
                     "/usr/share/a holder-a, /usr/share/b holder-b, /usr/share/c holder-c", false, true,
                     "app-0:2.0 holder-a-0:1.0 holder-b-0:1.0 holder-c-0:1.0", "/usr/share/a /usr/share/b|/usr/share/c"},
        FileListCase{"a holder that is installed in the same version is not pulled",
                     "app 1.0\nfoo-data 1.0", "app 2.0; req /usr/share/foo/data\nfoo-data 1.0",
                     "/usr/share/foo/data foo-data", false, false, "app-0:2.0", "/usr/share/foo/data"},
        FileListCase{"an installed package's unmet file requirement is no reason to ask",
                     "app 1.0\nold 1.0; req /usr/share/gone", "app 2.0", "/usr/share/gone holder", false, true,
                     "app-0:2.0", ""},
        FileListCase{"file lists that cannot be read end the closure unsatisfied",
                     "app 1.0", "app 2.0; req /usr/share/foo/data\nfoo-data 1.0", "", true, false, "app-0:2.0",
                     "/usr/share/foo/data"}));

}  // namespace
// clang-format on
