/*
 * Writes small device configuration files, reads them with readConfigFile and checks the fleet
 * settings, the noReboot flag and the error records that come out. Each test hands XML sections to
 * readSections, which wraps them in the root element and fills the Config the test passed in. The
 * tests go from an empty file, through one with four sections and a later file read over an
 * earlier one, to a table of values the reader must refuse. The wrapper fixes the line number that
 * the table expects, so the two have to change together.
 */
#include "config/FleetSettings.h"

#include "config/Config.h"
#include "testsupport/TestSupport.h"

#include <string>

namespace {

// Reads one device file holding the given sections (after a line of its own, so that the
// sections stand on line 2) without any proxy file.
bool readSections(Config &config, const std::string &sections)
{
    TempDir dir;
    const std::string path = dir.file("updater.conf");
    writeFile(path, "<updater>\n" + sections + "\n</updater>\n");
    // The caller's Config is passed on without a reset, so a test can read several files over one
    // another, as the reboot policy test does.
    return readConfigFile(config, path, false, dir.file("no-proxy.conf"));
}

}  // namespace

TEST(FleetSettings, NothingConfiguredIsTodaysBehaviour)
{
    Config config;
    ASSERT_TRUE(readSections(config, ""));
    const FleetSettings &fleet = config.fleet;
    EXPECT_FALSE(fleet.window.set);
    EXPECT_EQ(fleet.reboot.policy, RebootPolicy::WHEN_NEEDED);
    EXPECT_FALSE(fleet.reboot.delayed());
    // Zero means that no limit is set. It cannot be mistaken for a configured value, because
    // bandwidth-limit="0" is refused as malformed.
    EXPECT_EQ(fleet.link.bandwidthLimit, 0U);
    // Absence needs a state of its own here, since zero is a valid metered limit.
    EXPECT_FALSE(fleet.link.meteredLimit);
    EXPECT_EQ(fleet.rollout.hours, 0);
    EXPECT_FALSE(config.noReboot);
}

// The day list holds a range that wraps over the week's end: fri-mon sets bits 5 and 6, then 0 and
// 1, and wed adds bit 3.
TEST(FleetSettings, EverySectionRead)
{
    Config config;
    ASSERT_TRUE(readSections(config,
                             "<maintenance days=\"fri-mon,wed\" from=\"22:30\" to=\"04:00\" download-ahead=\"true\"/>"
                             "<reboot policy=\"when-needed\" at=\"03:15\"/>"
                             "<download bandwidth-limit=\"250000\" metered-limit=\"0\"/>"
                             "<rollout hours=\"72\" identity=\"panel-0042\"/>"));
    const FleetSettings &fleet = config.fleet;
    EXPECT_TRUE(fleet.window.set);
    // Sunday is bit 0: fri, sat, sun, mon and wed.
    EXPECT_EQ(fleet.window.days, 0b1101011U);
    // Times are kept as minutes since midnight: 22:30 gives 1350 and 04:00 gives 240. An end below
    // the start is valid and makes the window run over midnight.
    EXPECT_EQ(fleet.window.start, 22 * 60 + 30);
    EXPECT_EQ(fleet.window.end, 4 * 60);
    EXPECT_TRUE(fleet.window.downloadAhead);
    // ASSERT ends the test when the time is absent, so the next line never dereferences an empty
    // value.
    ASSERT_TRUE(fleet.reboot.at);
    EXPECT_EQ(*fleet.reboot.at, 3 * 60 + 15);
    // The time of day alone makes the reboot count as delayed, as no delay attribute is given.
    EXPECT_TRUE(fleet.reboot.delayed());
    EXPECT_EQ(fleet.link.bandwidthLimit, 250000U);
    ASSERT_TRUE(fleet.link.meteredLimit);
    EXPECT_EQ(*fleet.link.meteredLimit, 0U);
    EXPECT_EQ(fleet.rollout.hours, 72);
    EXPECT_EQ(fleet.rollout.identity, "panel-0042");
}

TEST(FleetSettings, RebootPolicyNeverIsNoReboot)
{
    Config config;
    ASSERT_TRUE(readSections(config, "<reboot policy=\"never\"/>"));
    EXPECT_TRUE(config.noReboot);
    // A later file's element replaces it whole: with a policy or without one, the default.
    for (const char *later : {"<reboot policy=\"when-needed\" delay=\"30\"/>", "<reboot delay=\"30\"/>"}) {
        ASSERT_TRUE(readSections(config, "<reboot policy=\"never\"/>"));
        // Proves the starting state of each round; without it, the check for false below would
        // also pass if the flag had never been set.
        ASSERT_TRUE(config.noReboot);
        ASSERT_TRUE(readSections(config, later));
        EXPECT_FALSE(config.noReboot) << later;
        EXPECT_EQ(config.fleet.reboot.delayMinutes, 30);
        EXPECT_TRUE(config.fleet.reboot.delayed());
    }
}

// Every malformed value fails the file with the attribute, the value, the element and its line.
TEST(FleetSettings, MalformedValuesFailTheFileWithTheirLineAndValue)
{
    struct Case {
        const char *section;
        // Expected text after the "ERROR: " prefix, which the loop adds. A required attribute that
        // is missing is reported like an empty one, with the value ''. When delay and at are both
        // given, the record names at, although each is valid alone.
        const char *record;
    };
    // clang-format off
    const Case cases[] = {
        {"<maintenance from=\"22:00\"/>", "invalid 'to' value '' in 'maintenance' element on line 2"},
        {"<maintenance from=\"24:00\" to=\"04:00\"/>", "invalid 'from' value '24:00' in 'maintenance' element on line 2"},
        {"<maintenance from=\"7:00\" to=\"08:00\"/>", "invalid 'from' value '7:00' in 'maintenance' element on line 2"},
        {"<maintenance from=\"07:60\" to=\"08:00\"/>", "invalid 'from' value '07:60' in 'maintenance' element on line 2"},
        {"<maintenance days=\"Mon\" from=\"01:00\" to=\"02:00\"/>", "invalid 'days' value 'Mon' in 'maintenance' element on line 2"},
        {"<maintenance days=\"mon,\" from=\"01:00\" to=\"02:00\"/>", "invalid 'days' value 'mon,' in 'maintenance' element on line 2"},
        {"<maintenance days=\"\" from=\"01:00\" to=\"02:00\"/>", "invalid 'days' value '' in 'maintenance' element on line 2"},
        {"<maintenance days=\"mon-\" from=\"01:00\" to=\"02:00\"/>", "invalid 'days' value 'mon-' in 'maintenance' element on line 2"},
        {"<maintenance from=\"01:00\" to=\"02:00\" download-ahead=\"yes\"/>", "invalid 'download-ahead' value 'yes' in 'maintenance' element on line 2"},
        {"<reboot policy=\"sometimes\"/>", "invalid 'policy' value 'sometimes' in 'reboot' element on line 2"},
        {"<reboot delay=\"0\"/>", "invalid 'delay' value '0' in 'reboot' element on line 2"},
        {"<reboot delay=\"10081\"/>", "invalid 'delay' value '10081' in 'reboot' element on line 2"},
        {"<reboot delay=\"5\" at=\"03:00\"/>", "invalid 'at' value '03:00' in 'reboot' element on line 2"},
        {"<reboot at=\"3am\"/>", "invalid 'at' value '3am' in 'reboot' element on line 2"},
        {"<download bandwidth-limit=\"0\"/>", "invalid 'bandwidth-limit' value '0' in 'download' element on line 2"},
        {"<download bandwidth-limit=\"1M\"/>", "invalid 'bandwidth-limit' value '1M' in 'download' element on line 2"},
        {"<download metered-limit=\"-5\"/>", "invalid 'metered-limit' value '-5' in 'download' element on line 2"},
        {"<download metered-limit=\"99999999999999999999\"/>", "invalid 'metered-limit' value '99999999999999999999' in 'download' element on line 2"},
        {"<rollout/>", "invalid 'hours' value '' in 'rollout' element on line 2"},
        {"<rollout hours=\"8785\"/>", "invalid 'hours' value '8785' in 'rollout' element on line 2"},
        {"<rollout hours=\"1.5\"/>", "invalid 'hours' value '1.5' in 'rollout' element on line 2"},
        {"<rollout hours=\"24\" identity=\"\"/>", "invalid 'identity' value '' in 'rollout' element on line 2"},
    };
    // clang-format on
    for (const Case &c : cases) {
        Config config;
        // A new capture for each case, so a record logged by an earlier row cannot satisfy this
        // one.
        LogCapture capture;
        EXPECT_FALSE(readSections(config, c.section)) << c.section;
        EXPECT_TRUE(capture.contains(std::string("ERROR: ") + c.record)) << c.section << "\n" << capture.text();
    }
}
