#include "driver/MaintenanceWindow.h"
#include "driver/RebootPolicy.h"
#include "driver/Rollout.h"
#include "driver/Status.h"
#include "support/FileHelpers.h"
#include "testsupport/TestSupport.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

namespace {

// The local time zone of the tests: Central European, with its change to summer time in the
// night of 28 to 29 March 2027.
class LocalZone {
public:
    explicit LocalZone(const char *zone)
    {
        const char *old = std::getenv("TZ");
        m_bHad = old != nullptr;
        if (m_bHad)
            m_sOld = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~LocalZone()
    {
        if (m_bHad)
            setenv("TZ", m_sOld.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    LocalZone(const LocalZone &) = delete;
    LocalZone &operator=(const LocalZone &) = delete;

private:
    bool m_bHad = false;
    std::string m_sOld;
};

constexpr const char *ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";

std::time_t local(int year, int month, int day, int hour, int minute)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

MaintenanceWindowSetting window(const char *days, const char *from, const char *to)
{
    MaintenanceWindowSetting setting;
    setting.set = true;
    EXPECT_TRUE(parseWeekDays(days, setting.days)) << days;
    EXPECT_TRUE(parseDayMinute(from, setting.start)) << from;
    EXPECT_TRUE(parseDayMinute(to, setting.end)) << to;
    return setting;
}

}  // namespace

// 2027-01-09 is a Saturday, 2027-01-11 a Monday.
TEST(MaintenanceWindow, InsideAndNextOpening)
{
    LocalZone zone(ZONE);
    struct Case {
        const char *days, *from, *to;
        int day, hour, minute;  // in January 2027
        bool inside;
        int nextDay, nextHour, nextMinute;  // the next opening after that time
    };
    // clang-format off
    const Case cases[] = {
        // a plain range: before, at the opening, inside, at the end (open at its end: no)
        {"mon-fri", "01:00", "05:00", 11, 0, 59, false, 11, 1, 0},
        {"mon-fri", "01:00", "05:00", 11, 1, 0, true, 12, 1, 0},
        {"mon-fri", "01:00", "05:00", 11, 4, 59, true, 12, 1, 0},
        {"mon-fri", "01:00", "05:00", 11, 5, 0, false, 12, 1, 0},
        // a day not listed: Saturday's next opening is on Monday
        {"mon-fri", "01:00", "05:00", 9, 2, 0, false, 11, 1, 0},
        // over midnight: Saturday 22:00 to Sunday 04:00 belongs to Saturday
        {"sat", "22:00", "04:00", 9, 23, 30, true, 16, 22, 0},
        {"sat", "22:00", "04:00", 10, 3, 59, true, 16, 22, 0},
        {"sat", "22:00", "04:00", 10, 4, 0, false, 16, 22, 0},
        {"sat", "22:00", "04:00", 9, 21, 59, false, 9, 22, 0},
        // Sunday night is not Saturday's: Monday 01:00 lies outside
        {"sat", "22:00", "04:00", 11, 1, 0, false, 16, 22, 0},
        // a range over the week's end and a day list
        {"fri-mon", "12:00", "13:00", 10, 12, 30, true, 11, 12, 0},
        {"tue,thu", "12:00", "13:00", 12, 12, 30, true, 14, 12, 0},
        // from equal to to: the whole day from that time
        {"wed", "00:00", "00:00", 13, 23, 59, true, 20, 0, 0},
        {"wed", "06:00", "06:00", 14, 5, 59, true, 20, 6, 0},
        {"wed", "06:00", "06:00", 14, 6, 0, false, 20, 6, 0},
    };
    // clang-format on
    for (const Case &c : cases) {
        const MaintenanceWindowSetting setting = window(c.days, c.from, c.to);
        const std::time_t now = local(2027, 1, c.day, c.hour, c.minute);
        const std::string name = std::string(c.days) + " " + c.from + "-" + c.to + " at " + localTimeText(now);
        EXPECT_EQ(insideWindow(setting, now), c.inside) << name;
        EXPECT_EQ(localTimeText(nextOpening(setting, now)),
                  localTimeText(local(2027, 1, c.nextDay, c.nextHour, c.nextMinute)))
            << name;
    }
}

TEST(MaintenanceWindow, LocalTimeAcrossTheChangeToSummerTime)
{
    LocalZone zone(ZONE);
    // 02:00 does not exist on 28 March 2027: the window opens at 03:00 summer time, an hour
    // after 01:00 winter time.
    const MaintenanceWindowSetting setting = window("sun", "01:00", "04:00");
    const std::time_t saturday = local(2027, 3, 27, 12, 0);
    EXPECT_EQ(localTimeText(nextOpening(setting, saturday)), "2027-03-28T01:00:00+0100");
    EXPECT_TRUE(insideWindow(setting, local(2027, 3, 28, 3, 30)));
    EXPECT_EQ(localTimeText(local(2027, 3, 28, 3, 30)), "2027-03-28T03:30:00+0200");
    EXPECT_EQ(localTimeText(nextTimeOfDay(3 * 60, saturday)), "2027-03-28T03:00:00+0200");
    EXPECT_EQ(localTimeText(nextTimeOfDay(3 * 60, local(2027, 3, 28, 3, 0))), "2027-03-29T03:00:00+0200");
}

// 1,000 identities against one revision: the shares fall into ten equal bins as a uniform
// spread would put them. With 9 degrees of freedom, chi-square above 21.67 has a probability
// of 1 %; the digest makes the result the same on every run.
TEST(Rollout, SharesOfAThousandDevicesAreUniform)
{
    constexpr int DEVICES = 1000;
    constexpr int BINS = 10;
    for (const std::uint64_t revision : {1767225600ULL, 1767225601ULL}) {
        int counts[BINS] = {};
        for (int i = 0; i < DEVICES; ++i) {
            const double share = rolloutShare("panel-" + std::to_string(100000 + i), revision);
            ASSERT_GE(share, 0.0);
            ASSERT_LT(share, 1.0);
            ++counts[static_cast<int>(share * BINS)];
        }
        double chiSquare = 0;
        const double expected = static_cast<double>(DEVICES) / BINS;
        for (const int count : counts)
            chiSquare += (count - expected) * (count - expected) / expected;
        EXPECT_LT(chiSquare, 21.67) << "revision " << revision;
        std::printf("revision %llu: chi-square %.2f over %d bins of %d identities\n",
                    static_cast<unsigned long long>(revision), chiSquare, BINS, DEVICES);
    }
    // Stable for one identity and revision, another place for a new revision.
    EXPECT_EQ(rolloutShare("panel-7", 1000), rolloutShare("panel-7", 1000));
    EXPECT_NE(rolloutShare("panel-7", 1000), rolloutShare("panel-7", 1001));
    EXPECT_NE(rolloutShare("panel-7", 1000), rolloutShare("panel-8", 1000));
}

TEST(Rollout, DueTimeAndTheAcceptanceKeptAcrossRuns)
{
    TempDir dir;
    const std::string state = dir.file("rollout");
    const std::string machineId = dir.file("machine-id");
    writeFile(machineId, "0123456789abcdef0123456789abcdef\n");
    RolloutSetting setting;
    setting.hours = 100;
    setting.identity = "panel-7";
    const std::uint64_t revision = 2000000000;
    const double share = rolloutShare("panel-7", revision);
    const std::time_t due = static_cast<std::time_t>(revision) + static_cast<std::time_t>(360000 * share) + 1;

    // The revision is new: accepted now, due at its own timestamp plus the share of the ramp.
    const std::time_t first = static_cast<std::time_t>(revision) + 10;
    std::optional<std::time_t> wait = rolloutWait(setting, revision, first, state, machineId);
    if (first < due) {
        ASSERT_TRUE(wait);
        EXPECT_EQ(*wait, due);
    }
    RolloutState kept;
    ASSERT_TRUE(readRolloutState(state, kept));
    EXPECT_EQ(kept.revision, revision);
    EXPECT_EQ(kept.accepted, first);
    EXPECT_FALSE(rolloutWait(setting, revision, due, state, machineId));
    EXPECT_TRUE(rolloutWait(setting, revision, due - 1, state, machineId) || due - 1 < first);

    // A clock a day behind the revision counts from its first acceptance, which later runs keep.
    std::remove(state.c_str());
    const std::time_t behind = static_cast<std::time_t>(revision) - 86400;
    wait = rolloutWait(setting, revision, behind, state, machineId);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, due - 86400);
    wait = rolloutWait(setting, revision, behind + 60, state, machineId);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, due - 86400);

    // A new revision starts a new ramp from its own timestamp.
    wait = rolloutWait(setting, revision + 3600, behind + 120, state, machineId);
    ASSERT_TRUE(readRolloutState(state, kept));
    EXPECT_EQ(kept.revision, revision + 3600);
    EXPECT_EQ(kept.accepted, behind + 120);

    // Without a configured identity the machine ID serves (the sandbox of the tests has no serial).
    setting.identity.clear();
    EXPECT_EQ(rolloutIdentity(setting, machineId), "0123456789abcdef0123456789abcdef");
    // Nor that: the run says so, and still takes a place in the ramp.
    LogCapture capture;
    const std::string none = dir.file("no-machine-id");
    EXPECT_EQ(rolloutIdentity(setting, none), "");
    (void)rolloutWait(setting, revision, behind + 180, state, none);
    EXPECT_TRUE(capture.contains("WARNING: no device identity for the rollout (no serial number, no '" + none + "')"))
        << capture.text();
}

TEST(RebootPolicy, ShutdownTimeOfTheSetting)
{
    LocalZone zone(ZONE);
    const std::time_t now = local(2027, 1, 9, 23, 10);
    std::time_t when = 0;
    EXPECT_EQ(shutdownTime(RebootSetting(), now, when), "+1");
    EXPECT_EQ(when, now + 60);
    RebootSetting delayed;
    delayed.delayMinutes = 45;
    EXPECT_EQ(shutdownTime(delayed, now, when), "+45");
    EXPECT_EQ(when, now + std::time_t{45} * 60);
    RebootSetting at;
    at.at = 3 * 60 + 5;
    EXPECT_EQ(shutdownTime(at, now, when), "03:05");
    EXPECT_EQ(localTimeText(when), "2027-01-10T03:05:00+0100");
}

TEST(RebootPolicy, PendingRebootOfThisBootOnly)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("var").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("var/lib").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("var/lib/updater").c_str(), 0755), 0);
    setStatusRootForTests(dir.path());
    const std::string pending = dir.file("reboot-pending");
    const std::string boot = dir.file("boot_id");
    writeFile(boot, "1111\n");
    std::time_t when = 0;

    EXPECT_EQ(checkPendingReboot(1000, when, pending, boot), PendingReboot::NONE);
    ASSERT_TRUE(savePendingReboot(5000, pending, boot));
    EXPECT_TRUE(fileContainsExactly(pending, "5000 1111\n"));
    // Only with the status REBOOTING: a status reset by hand is done with the record.
    ASSERT_TRUE(saveStatus(UpdateStatus::READY, false));
    EXPECT_EQ(checkPendingReboot(1000, when, pending, boot), PendingReboot::NONE);
    EXPECT_FALSE(isReadable(pending));

    ASSERT_TRUE(savePendingReboot(5000, pending, boot));
    ASSERT_TRUE(saveStatus(UpdateStatus::REBOOTING, false));
    EXPECT_EQ(checkPendingReboot(1000, when, pending, boot), PendingReboot::WAITING);
    EXPECT_EQ(when, 5000);
    EXPECT_EQ(checkPendingReboot(5000 + LOST_REBOOT_GRACE, when, pending, boot), PendingReboot::WAITING);
    // A clock far past the reboot's time in the same boot: the reboot never came.
    EXPECT_EQ(checkPendingReboot(5001 + LOST_REBOOT_GRACE, when, pending, boot), PendingReboot::LOST);
    // Another boot: the reboot happened.
    writeFile(boot, "2222\n");
    EXPECT_EQ(checkPendingReboot(1000, when, pending, boot), PendingReboot::NONE);
    EXPECT_FALSE(isReadable(pending));
    setStatusRootForTests("");
}
