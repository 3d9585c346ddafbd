#include "support/FileHelpers.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

#include "testsupport/TestSupport.h"

namespace {

TEST(BaseName, LastComponentWithTrailingSlashesIgnored)
{
    const struct {
        const char *path;
        const char *base;
    } cases[] = {
        {"repodata/x-primary.xml.gz", "x-primary.xml.gz"},
        {"dir/sub/", "sub"},
        {"dir/sub//", "sub"},
        {"plain", "plain"},
        {"/top", "top"},
        {"/var/cache/updater/pkg-1.0-1.noarch.rpm", "pkg-1.0-1.noarch.rpm"},
        {"/", ""},
        {"///", ""},
        {"", ""},
        {"a//b", "b"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(baseName(c.path), c.base) << '"' << c.path << '"';
}

TEST(IsReadable, OpensAndClosesOrLogsWhy)
{
    TempDir dir;
    writeFile(dir.file("file"), "x");
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
    const struct {
        std::string path;
        bool readable;
        std::string reason;
    } cases[] = {
        {dir.file("file"), true, ""},
        {dir.path(), true, ""},
        // A FIFO nobody writes to must not stall the check.
        {dir.file("fifo"), true, ""},
        {dir.file("missing"), false, "No such file or directory"},
        {dir.file("file/below"), false, "Not a directory"},
        {"", false, "No such file or directory"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        EXPECT_EQ(isReadable(c.path), c.readable) << c.path;
        std::vector<std::string> expected;
        if (!c.readable)
            expected.push_back("DEBUG: file '" + c.path + "' not readable (" + c.reason + ")");
        EXPECT_EQ(log.records(), expected);
    }
}

TEST(CreateDir, OneLevelWithModeFromTheUmask)
{
    TempDir dir;
    mode_t old = umask(022);
    LogCapture log;
    bool made = createDir(dir.file("new"));
    umask(old);
    ASSERT_TRUE(made);
    struct stat info;
    ASSERT_EQ(stat(dir.file("new").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(log.records(), std::vector<std::string>{"DEBUG: successfully created dir '" + dir.file("new") + "'"});
}

TEST(CreateDir, ExistingDirectoryAndFailures)
{
    TempDir dir;
    writeFile(dir.file("file"), "x");
    ASSERT_EQ(mkdir(dir.file("existing").c_str(), 0700), 0);
    const struct {
        std::string path;
        bool ok;
        std::string record;
    } cases[] = {
        {dir.file("existing"), true, "DEBUG: successfully created dir '" + dir.file("existing") + "'"},
        {dir.file("file"), false, "ERROR: cannot create dir '" + dir.file("file") + "' (File exists)"},
        {dir.file("a/b"), false, "ERROR: cannot create dir '" + dir.file("a/b") + "' (No such file or directory)"},
        {dir.file("file/sub"), false, "ERROR: cannot create dir '" + dir.file("file/sub") + "' (Not a directory)"},
    };
    for (const auto &c : cases) {
        LogCapture log;
        EXPECT_EQ(createDir(c.path), c.ok) << c.path;
        EXPECT_EQ(log.records(), std::vector<std::string>{c.record});
    }
    EXPECT_FALSE(createDir(dir.file("a/b")));
    struct stat info;
    EXPECT_NE(stat(dir.file("a").c_str(), &info), 0) << "parent directories must not be created";
}

}  // namespace
