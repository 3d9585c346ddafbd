/*
 * Exercises the upkeep of the package cache against real directories: removing files that the
 * repository index no longer names, checking for free space, and refusing cache directories that
 * other users could change. The tests build their trees in a TempDir, call the function under test
 * and compare its return value with the captured log and, where files are at stake, with what is
 * left on disk. Two tests depend on the user who runs them: the unremovable file needs an ordinary
 * user and the ownership cases need root, so no single run covers both.
 */
#include "repo/CacheUpkeep.h"

#include "repo/CacheDirectory.h"
#include "testsupport/TestSupport.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Lists names only, without descending. A directory that cannot be opened gives the same empty
// list as an empty one.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    // readdir() promises no order, so the expected lists in the tests are written in byte order,
    // such as "repomd.xml" before "repomd.xml.asc".
    std::sort(names.begin(), names.end());
    return names;
}

// The directory and the name are joined as they stand, so cacheDir must end in a slash.
RepoDataEntry dataEntry(const std::string &cacheDir, const std::string &fileName)
{
    RepoDataEntry entry;
    entry.href = "repodata/" + fileName;
    entry.localPath = cacheDir + fileName;
    return entry;
}

}  // namespace

TEST(StaleFiles, OnlyFilesTheIndexDoesNotNameAreRemoved)
{
    TempDir dir;
    const std::string cache = dir.file("cache/");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
    for (const char *name : {"repomd.xml", "repomd.xml.asc", "new-primary.xml.gz", "new-filelists.xml.gz",
                             "old-primary.xml.gz", "older-primary.xml.zst", "repomd.xml.tmp", "new-primary.xml.gz.tmp"})
        writeFile(cache + name, "x");
    // Directories stay whatever their names, also with files of the same look inside them.
    ASSERT_EQ(mkdir((cache + "packages").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((cache + "partial").c_str(), 0755), 0);
    // At the top level a .tmp name like this one is removed, so its survival shows that the walk
    // does not descend into packages.
    writeFile(cache + "packages/a.rpm.tmp", "x");
    writeFile(cache + "partial/b.rpm", "x");
    // A link is removed as a name of the cache; its target is left alone.
    writeFile(dir.file("target"), "keep");
    // The target is resolved from inside cache/, so it is the file "target" next to that
    // directory.
    ASSERT_EQ(symlink("../target", (cache + "link.xml.gz").c_str()), 0);

    RepoDataMap dataFiles;
    dataFiles["primary"] = dataEntry(cache, "new-primary.xml.gz");
    dataFiles["filelists"] = dataEntry(cache, "new-filelists.xml.gz");

    LogCapture log;
    // The five are the two old primaries, the two .tmp files and the link. repomd.xml and
    // repomd.xml.asc stay although no entry of dataFiles names them.
    EXPECT_EQ(removeStaleFiles(cache, namedCacheFiles(dataFiles)), 5u);
    EXPECT_EQ(entries(cache), (std::vector<std::string>{"new-filelists.xml.gz", "new-primary.xml.gz", "packages",
                                                        "partial", "repomd.xml", "repomd.xml.asc"}));
    EXPECT_EQ(readFile(dir.file("target")), "keep");
    EXPECT_EQ(entries(cache + "packages"), std::vector<std::string>{"a.rpm.tmp"});
    EXPECT_EQ(entries(cache + "partial"), std::vector<std::string>{"b.rpm"});
    EXPECT_TRUE(log.contains("DEBUG: removed stale file '" + cache + "old-primary.xml.gz'")) << log.text();

    // A second pass finds nothing more to do.
    EXPECT_EQ(removeStaleFiles(cache, namedCacheFiles(dataFiles)), 0u);
}

TEST(StaleFiles, MissingCacheDamagedCacheAndUnremovableFiles)
{
    TempDir dir;
    EXPECT_EQ(removeStaleFiles(dir.file("missing/"), {}), 0u);

    // A file where the package directory belongs is damage for the download to report.
    const std::string damaged = dir.file("damaged/");
    ASSERT_EQ(mkdir(damaged.c_str(), 0755), 0);
    writeFile(damaged + "packages", "x");
    // The index is empty here, so "packages" is kept for its name alone, even as a plain file.
    EXPECT_EQ(removeStaleFiles(damaged, namedCacheFiles({})), 0u);
    EXPECT_EQ(entries(damaged), std::vector<std::string>{"packages"});

    // Root may delete entries whatever the mode of the directory, so the failure below could not
    // be provoked. The skip ends the test here, after the checks above have run.
    if (geteuid() == 0)
        GTEST_SKIP() << "root removes files from a read-only directory";
    const std::string cache = dir.file("cache/");
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
    writeFile(cache + "old-primary.xml.gz", "x");
    // Deleting a file needs write permission on its directory, not on the file, so taking it from
    // the directory is what makes the removal fail.
    ASSERT_EQ(chmod(cache.c_str(), 0555), 0);
    LogCapture log;
    // A file that could not be removed is not counted; it shows up only as the warning checked
    // below.
    EXPECT_EQ(removeStaleFiles(cache, {}), 0u);
    // Write permission comes back before the log is checked, so that the directory can be emptied
    // again.
    chmod(cache.c_str(), 0755);
    EXPECT_TRUE(
        log.contains("WARNING: failed removing stale file '" + cache + "old-primary.xml.gz' (Permission denied)"))
        << log.text();
}

TEST(FreeSpace, NeededBytesAgainstTheFileSystem)
{
    TempDir dir;
    LogCapture log;
    EXPECT_TRUE(checkFreeSpace(dir.path(), 0));
    EXPECT_TRUE(checkFreeSpace(dir.path(), 4096));
    EXPECT_TRUE(log.records().empty()) << log.text();

    // The largest 64-bit count is more than any file system has free, so the refusal does not
    // depend on the machine.
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE(checkFreeSpace(dir.path(), huge));
    ASSERT_EQ(log.records().size(), 1u);
    const std::string prefix =
        "ERROR: not enough space in '" + dir.path() + "' for the packages: " + std::to_string(huge) + " bytes needed, ";
    // Only the start is compared, because the rest of the record may vary with the machine.
    EXPECT_EQ(log.records()[0].compare(0, prefix.size(), prefix), 0) << log.text();

    // A file system that cannot be asked does not stop the download.
    log.clear();
    // The impossible amount is asked for again, so the true can only come from the failed query
    // and not from there being enough room.
    EXPECT_TRUE(checkFreeSpace(dir.file("missing"), huge));
    EXPECT_TRUE(log.contains("WARNING: cannot find the free space in '" + dir.file("missing") +
                             "' (No such file or directory)"))
        << log.text();
}

TEST(CacheDirectories, OnlyRootsOwnDirectoriesThatNoOneElseCanChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the cases need files of another user";
    struct Case {
        const char *what;
        // An ASSERT that fails in one of these functions returns from that function only, and the
        // loop goes on with the checks. Modes with group or world write are set by a chmod after
        // the mkdir, since the umask may clear those bits at creation.
        std::function<void(const std::string &dir, const std::string &victim)> make;
        const char *reason;  // of the ERROR, or null when the directory is taken (or missing)
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"root's own, 0755", [](const std::string &dir, const std::string &) { ASSERT_EQ(mkdir(dir.c_str(), 0755), 0); }, nullptr},
        {"missing", [](const std::string &, const std::string &) {}, nullptr},
        {"a file: left to the caller", [](const std::string &dir, const std::string &) { writeFile(dir, "x"); }, nullptr},
        {"a link to a directory", [](const std::string &dir, const std::string &victim) { ASSERT_EQ(symlink(victim.c_str(), dir.c_str()), 0); }, "a symbolic link"},
        {"another user's", [](const std::string &dir, const std::string &) { ASSERT_EQ(mkdir(dir.c_str(), 0755), 0); ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0); }, "not owned by root or writable by others"},
        {"writable by the group", [](const std::string &dir, const std::string &) { ASSERT_EQ(mkdir(dir.c_str(), 0775), 0); ASSERT_EQ(chmod(dir.c_str(), 0775), 0); }, "not owned by root or writable by others"},
        {"writable by all, sticky", [](const std::string &dir, const std::string &) { ASSERT_EQ(mkdir(dir.c_str(), 0755), 0); ASSERT_EQ(chmod(dir.c_str(), 01777), 0); }, "not owned by root or writable by others"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh root for each case lets them all use the name "cache" without meeting what an
        // earlier case left.
        TempDir root;
        const std::string victim = root.file("victim");
        // Root's own and closed to others, the victim would pass the check itself, so the link
        // case is refused only if the link is noticed and not followed.
        ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
        writeFile(victim + "/passwd", "precious\n");
        const std::string dir = root.file("cache");
        c.make(dir, victim);
        LogCapture log;
        // A path ending in a slash resolves a link at its end, so the link case also shows that
        // the check looks at the name itself. A missing directory and a plain file both count as
        // allowed.
        EXPECT_EQ(cacheDirectoryAllowed(dir + "/"), c.reason == nullptr);
        // The walk refuses the same, and removes nothing through a refused directory.
        (void)removeStaleFiles(dir + "/", {});
        // No file is named as wanted in the call above, so a walk that followed the link would
        // have had this one to remove.
        EXPECT_TRUE(fileContainsExactly(victim + "/passwd", "precious\n"));
        if (c.reason != nullptr)
            EXPECT_TRUE(log.contains("ERROR: refusing cache directory '" + dir + "/' (" + c.reason + ")"))
                << log.text();
        else
            EXPECT_FALSE(log.contains("refusing")) << log.text();
    }
    // Below a directory that another user may rename entries in.
    TempDir root;
    const std::string open = root.file("open");
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    // Set explicitly because the umask may have taken the write bits from the mkdir above.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    // This directory is root's own with mode 0755 and would pass alone; the refusal has to come
    // from its parent.
    ASSERT_EQ(mkdir((open + "/cache").c_str(), 0755), 0);
    LogCapture log;
    // base/ is never created. The refusal names cache/, the level above it, and gives the open
    // parent as the reason.
    EXPECT_FALSE(repositoryCacheAllowed(open + "/cache/base/"));
    EXPECT_TRUE(log.contains("ERROR: refusing cache directory '" + open + "/cache/' ('" + open +
                             "' above it is not owned by root or writable by others)"))
        << log.text();
}
