/*
 * Checks helpers for paths, directories and raw descriptors against real files, FIFOs and pipes.
 * writeAll() and readExactly() are tested as a pair, with a thread on one side of a pipe, since a
 * single thread would block on itself. Their result is a bool plus errno: after a false from
 * readExactly(), errno 0 means the data ended early and another value names the error. UniqueFd
 * owns the descriptors in these tests, and resetting the write end is what gives the reader its
 * end of file.
 */
#include "support/FileHelpers.h"

#include "support/UniqueFd.h"
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Trailing slashes are dropped before the last component is taken, so "dir/sub//" gives "sub". A
// path of slashes alone gives an empty string, where the basename function of POSIX would return
// "/".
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

// Readable means that the path can be opened for reading, so a directory passes too. Success logs
// nothing; a failure leaves one DEBUG record with the system's reason.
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
        // A new capture for each case, so the comparison sees the records of this call alone.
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
    // The umask belongs to the whole process. Setting it to 022 makes the expected 0755
    // independent of the environment, and it is put back before an assertion can leave the test.
    mode_t old = umask(022);
    LogCapture log;
    bool made = createDir(dir.file("new"));
    umask(old);
    ASSERT_TRUE(made);
    struct stat info;
    ASSERT_EQ(stat(dir.file("new").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask 07777 removes the file type and keeps the setuid, setgid and sticky bits, which
    // must be clear as well.
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(log.records(), std::vector<std::string>{"DEBUG: successfully created dir '" + dir.file("new") + "'"});
}

// A directory that is already there counts as success and logs the same record as a new one, while
// a plain file of that name is an error.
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

// More than a pipe holds, so the writer sees short writes and the reader short reads.
TEST(WriteAllReadExactly, WholeBlocksThroughAPipe)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);
    // 1 << 20 is 1048576 bytes, sixteen times the 64 KiB a Linux pipe holds by default.
    std::string sent(1 << 20, '\0');
    // The pattern repeats every 251 bytes. As 251 is prime, a repeat does not line up with blocks
    // of a power of two, so a block that is lost, doubled or moved changes the data.
    for (std::size_t i = 0; i < sent.size(); ++i)
        sent[i] = static_cast<char>(i * 7 % 251);
    bool written = false;
    std::thread writer([&]() {
        written = writeAll(writeEnd.get(), sent.data(), sent.size());
        // Closes the last write end. Without this the read of one extra byte below would block
        // instead of finding the end.
        writeEnd.reset();
    });
    std::string received(sent.size(), 'x');
    // Two uneven pieces: the second read starts in the middle of what the pipe holds.
    const bool first = readExactly(readEnd.get(), received.data(), 1000);
    const bool rest = readExactly(readEnd.get(), received.data() + 1000, received.size() - 1000);
    // written is set by the other thread and may be read only after the join.
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_TRUE(first);
    EXPECT_TRUE(rest);
    // Compared inside EXPECT_TRUE so that a failure does not print both strings of a megabyte.
    EXPECT_TRUE(received == sent);
    char extra;
    // Set to a real error first, so the 0 found afterwards must come from readExactly() itself.
    errno = EINVAL;
    EXPECT_FALSE(readExactly(readEnd.get(), &extra, 1)) << "the writer is gone";
    EXPECT_EQ(errno, 0) << "the end of the file is no read error";
}

TEST(WriteAllReadExactly, ErrorsAndAnEarlyEndGiveFalse)
{
    TempDir dir;
    writeFile(dir.file("short"), "abc");
    const UniqueFd shortFile(open(dir.file("short").c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[8];
    // The file has 3 of the 8 bytes asked for. The call fails, yet the bytes it did get are in the
    // buffer.
    EXPECT_FALSE(readExactly(shortFile.get(), buffer, sizeof buffer));
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(std::string(buffer, 3), "abc");

    EXPECT_FALSE(readExactly(-1, buffer, 1));
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(writeAll(shortFile.get(), "x", 1)) << "opened read-only";
    EXPECT_EQ(errno, EBADF);
    // Linux answers each nonempty write to this device with ENOSPC, which stands for a full disk.
    const UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.isOpen());
    EXPECT_FALSE(writeAll(full.get(), "x", 1));
    EXPECT_EQ(errno, ENOSPC);
    // The file is already at its end and the device refuses data, so both calls with length 0
    // succeed only because they ask for nothing.
    EXPECT_TRUE(readExactly(shortFile.get(), buffer, 0)) << "nothing asked, nothing to fail";
    EXPECT_TRUE(writeAll(full.get(), "", 0));
}

// An empty handler is needed in place of SIG_IGN: an ignored signal does not interrupt a blocked
// read.
void ignoreSignal(int) {}

// A signal that interrupts a blocked read (a handler without SA_RESTART) is no failure.
TEST(WriteAllReadExactly, InterruptedReadGoesOn)
{
    struct sigaction action = {};
    struct sigaction previous = {};
    // sa_flags stays 0 from the initializer. With SA_RESTART the kernel would resume the read by
    // itself and the retry would go untested.
    action.sa_handler = ignoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const UniqueFd readEnd(pipeFds[0]);
    const UniqueFd writeEnd(pipeFds[1]);
    char buffer[4] = {};
    bool ok = false;
    std::thread reader([&]() { ok = readExactly(readEnd.get(), buffer, sizeof buffer); });
    // Give the reader time to block; a signal that comes too early only makes the case weaker.
    usleep(100 * 1000);
    // Aimed at the reader's thread; a signal sent to the process could be delivered to the main
    // thread and leave the read undisturbed.
    pthread_kill(reader.native_handle(), SIGUSR1);
    usleep(50 * 1000);
    ASSERT_TRUE(writeAll(writeEnd.get(), "ab", 2));
    usleep(50 * 1000);
    // Now 2 of the 4 bytes have arrived, so the interrupted read must go on after "ab" and not
    // start over.
    pthread_kill(reader.native_handle(), SIGUSR1);
    ASSERT_TRUE(writeAll(writeEnd.get(), "cd", 2));
    reader.join();
    // Restored after the join, because the default action of SIGUSR1 would end the process if a
    // signal were still on its way.
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

// The plain numbers are kept beside the owners so that fcntl can ask whether each is open: F_GETFD
// gives -1 for a closed descriptor.
TEST(UniqueFd, MoveAndResetCloseEachDescriptorOnce)
{
    const int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int second = open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        UniqueFd a(first);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.isOpen());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_EQ(b.get(), first);
        UniqueFd c(second);
        // Move assignment has two duties: close the descriptor c held, and take over the one from
        // b, leaving b empty.
        c = std::move(b);
        EXPECT_EQ(fcntl(second, F_GETFD), -1) << "the assigned-over descriptor is closed";
        EXPECT_EQ(c.get(), first);
        // Closing the old descriptor without comparing would leave c holding a number that is no
        // longer open.
        c.reset(c.get());
        EXPECT_NE(fcntl(first, F_GETFD), -1) << "resetting to the same descriptor keeps it";
    }
    // Of the three owners just c still held the descriptor at the end of the block, so its
    // destructor closed it.
    EXPECT_EQ(fcntl(first, F_GETFD), -1);
}

}  // namespace
