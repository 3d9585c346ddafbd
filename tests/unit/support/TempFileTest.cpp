/*
 * Exercises the temporary file guard against a real directory, checking both what remains on disk
 * and whether the descriptor is still open. A guard starts with create() or createUnique(), is
 * written through its fd(), and ends by commit(), keep(), discard() or plain scope exit. Inner
 * blocks force the destructor to run before the final checks.
 */
#include "support/TempFile.h"

#include "support/FileHelpers.h"
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

bool isOpenDescriptor(int fd)
{
    // F_GETFD only queries the descriptor, so it fails on a closed number without side effects. A
    // number reused by a later open would still count as open.
    return fcntl(fd, F_GETFD) != -1;
}

// Every way a guard can be left without commit() leaves neither the file nor its descriptor.
TEST(TempFile, RemovedWithItsDescriptorUnlessCommitted)
{
    TempDir dir;
    const struct {
        const char *name;
        bool closeFirst;
        bool unique;
    } cases[] = {
        {"open named file", false, false},
        {"closed named file", true, false},
        {"open unique file", false, true},
        {"closed unique file", true, true},
    };
    for (const auto &c : cases) {
        // Declared outside the block so the number outlives the guard and can be probed after its
        // destructor.
        int fd = -1;
        {
            TempFile file;
            ASSERT_TRUE(c.unique ? file.createUnique(dir.file("state.XXXXXX")) : file.create(dir.file("data.tmp")))
                << c.name;
            // Copied before close(), after which fd() reports -1.
            fd = file.fd();
            ASSERT_TRUE(writeAll(fd, "partial", 7)) << c.name;
            // Shows the file really existed, so the empty listing after the block proves removal.
            EXPECT_EQ(listDirectory(dir.path()).size(), 1u) << c.name;
            if (c.closeFirst) {
                EXPECT_TRUE(file.close()) << c.name;
                EXPECT_EQ(file.fd(), -1) << c.name;
            }
        }
        EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{}) << c.name;
        EXPECT_FALSE(isOpenDescriptor(fd)) << c.name;
    }
}

TEST(TempFile, CommitReplacesTheTargetAndLetsGo)
{
    TempDir dir;
    writeFile(dir.file("status"), "OLD\n");
    {
        TempFile file;
        ASSERT_TRUE(file.createUnique(dir.file("status.XXXXXX")));
        const std::string name = file.path();
        // The six X characters are replaced in place, so the length stays the same while the name
        // changes.
        EXPECT_EQ(name.size(), dir.file("status.XXXXXX").size());
        EXPECT_NE(name, dir.file("status.XXXXXX"));
        struct stat info;
        ASSERT_EQ(fstat(file.fd(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << "a unique file is private until the caller widens it";
        EXPECT_NE(fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, 0);
        ASSERT_TRUE(writeAll(file.fd(), "NEW\n", 4));
        // The target keeps its old content until the rename.
        EXPECT_TRUE(fileContainsExactly(dir.file("status"), "OLD\n"));
        ASSERT_TRUE(file.commit(dir.file("status")));
        EXPECT_EQ(file.path(), "");
        EXPECT_EQ(file.fd(), -1);
    }
    // The temporary name is gone through the rename, and the guard's destructor has not removed
    // the committed target.
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"status"});
    EXPECT_TRUE(fileContainsExactly(dir.file("status"), "NEW\n"));
}

TEST(TempFile, KeptFileStaysWhereItIs)
{
    TempDir dir;
    int fd = -1;
    {
        TempFile file;
        ASSERT_TRUE(file.create(dir.file("package.part")));
        fd = file.fd();
        ASSERT_TRUE(writeAll(fd, "first half", 10));
        file.keep();
        // An empty path means the guard no longer has a file to remove, yet the descriptor must
        // still be closed by the end of the block.
        EXPECT_EQ(file.path(), "");
    }
    EXPECT_FALSE(isOpenDescriptor(fd));
    EXPECT_TRUE(fileContainsExactly(dir.file("package.part"), "first half"));
}

TEST(TempFile, CreateEmptiesAnExistingFileAndASecondCreateDropsTheFirst)
{
    TempDir dir;
    writeFile(dir.file("a.tmp"), "left over from a killed run");
    TempFile file;
    ASSERT_TRUE(file.create(dir.file("a.tmp")));
    EXPECT_TRUE(fileContainsExactly(dir.file("a.tmp"), ""));
    const int first = file.fd();
    ASSERT_TRUE(file.create(dir.file("b.tmp")));
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"b.tmp"});
    // The system hands out the lowest free number, so the second file may get the first one's
    // descriptor. Then the number is rightly open and the check would fail for no reason.
    if (first != file.fd()) {
        EXPECT_FALSE(isOpenDescriptor(first));
    }
}

// Failures keep errno for the caller's record, through the guard's own clean-up too.
TEST(TempFile, FailuresReportErrnoAndStillRemoveTheFile)
{
    TempDir dir;
    TempFile file;
    EXPECT_FALSE(file.createUnique(dir.file("missing/x.XXXXXX")));
    EXPECT_EQ(errno, ENOENT);
    // The name lacks the trailing XXXXXX, so it is rejected as invalid even though the directory
    // exists.
    EXPECT_FALSE(file.createUnique(dir.file("no-template")));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(file.create(dir.file("missing/x.tmp")));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(file.commit(dir.file("target")));
    EXPECT_EQ(errno, EBADF) << "nothing to commit";

    ASSERT_TRUE(file.create(dir.file("x.tmp")));
    // The rename fails because the target's directory is absent; the guard keeps its file, so the
    // caller can still retry or discard.
    EXPECT_FALSE(file.commit(dir.file("missing/target")));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{"x.tmp"}) << "still held after a failed commit";
    // A preset value that must survive the clean-up, so a caller can discard first and report the
    // original error afterwards.
    errno = ENOSPC;
    file.discard();
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(listDirectory(dir.path()), std::vector<std::string>{});
}

}  // namespace
