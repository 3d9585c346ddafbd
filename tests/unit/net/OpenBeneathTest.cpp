/*
 * Checks that openBeneath() opens paths that stay within a directory and refuses those that leave
 * it, by dot-dot, by an absolute path or through a symbolic link. The fixture builds a small tree
 * with files outside it and holds a descriptor of the inner directory. The single test runs one
 * table of paths through each way of walking, so that all of them must agree on both the content
 * and the errno. The kernel's own walk joins in only where kernelHasOpenat2() finds the system
 * call.
 */
#include "net/OpenBeneath.h"

#include "support/UniqueFd.h"
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Only ENOSYS means that the call does not exist. A failure with another errno still counts as
// support, since the kernel then knew the call.
bool kernelHasOpenat2()
{
    open_how how{};
    how.flags = O_RDONLY;
    // The size argument tells the kernel which layout of open_how the caller uses.
    const long fd = syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
    if (fd >= 0)
        close(static_cast<int>(fd));
    return fd >= 0 || errno != ENOSYS;
}

std::string contentOf(int fd)
{
    std::string text;
    char block[256];
    // The loop ends at end of file and on a read error alike. A FIFO without a writer gives end of
    // file at once, hence the empty content expected for it.
    for (ssize_t got; (got = read(fd, block, sizeof block)) > 0;)
        text.append(block, static_cast<std::size_t>(got));
    return text;
}

class OpenBeneathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // base/repo is the directory; base/outside.txt and base/repo-evil lie beside it, the
        // second with a name that starts like the repository's.
        const std::string repo = m_base.file("repo");
        // The links in sub are relative to sub, not to the repository: sub/inner points to
        // ../a.txt, which is repo/a.txt, and sub/again leaves sub and comes back into it.
        ASSERT_EQ(runShell("mkdir -p " + repo + "/sub " + m_base.file("repo-evil") + " && cd " + repo +
                           " && echo A > a.txt && echo B > sub/b.txt && ln -s ../a.txt sub/inner"
                           " && ln -s ../sub/b.txt sub/again && ln -s sub dirlink && ln -s /etc/passwd abs"
                           " && ln -s ../outside.txt up && ln -s ../repo-evil/secret evil"
                           " && ln -s loop2 loop1 && ln -s loop1 loop2 && mkfifo fifo"
                           " && echo secret > ../outside.txt && echo secret > ../repo-evil/secret"),
                  0);
        // O_PATH gives a descriptor that serves as the starting point of lookups but cannot itself
        // be read.
        m_dir.reset(open(repo.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(m_dir.isOpen());
    }

    TempDir m_base;
    UniqueFd m_dir;
};

TEST_F(OpenBeneathTest, BothWalksOpenWhatLiesInsideAndRefuseTheRest)
{
    struct Case {
        const char *path;
        const char *content;  // null: the open fails with error
        int error;
    };
    // clang-format off
    const Case cases[] = {
        {"a.txt",                  "A\n", 0},
        {"./a.txt",                "A\n", 0},
        {"sub//b.txt",             "B\n", 0},
        {"sub/../a.txt",           "A\n", 0},
        {"sub/inner",              "A\n", 0},   // links that stay inside are followed
        {"sub/again",              "B\n", 0},
        {"dirlink/b.txt",          "B\n", 0},
        {"dirlink/inner",          "A\n", 0},
        {"fifo",                   "",    0},   // opened without waiting; the copy refuses it
        {"../outside.txt",         nullptr, EXDEV},
        {"sub/../../outside.txt",  nullptr, EXDEV},
        {"/etc/passwd",            nullptr, EXDEV},
        {"abs",                    nullptr, EXDEV},
        {"up",                     nullptr, EXDEV},
        {"evil",                   nullptr, EXDEV},  // the sibling whose name starts alike
        {"dirlink/../../outside.txt", nullptr, EXDEV},
        {"loop1",                  nullptr, ELOOP},
        {"missing",                nullptr, ENOENT},
        {"a.txt/x",                nullptr, ENOTDIR},
    };
    // clang-format on
    std::vector<BeneathWalk> walks = {BeneathWalk::COMPONENTS, BeneathWalk::AUTOMATIC};
    if (kernelHasOpenat2())
        walks.push_back(BeneathWalk::KERNEL);
    for (const BeneathWalk walk : walks) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.path) + " walk " + std::to_string(static_cast<int>(walk)));
            // Cleared so that an errno left by an earlier row cannot pass for the expected one.
            errno = 0;
            // Opening a FIFO for reading would wait for a writer; O_NONBLOCK makes it return at
            // once.
            const UniqueFd fd(openBeneath(m_dir.get(), c.path, O_RDONLY | O_NONBLOCK | O_NOCTTY, walk));
            if (c.content) {
                ASSERT_TRUE(fd.isOpen()) << std::strerror(errno);
                EXPECT_EQ(contentOf(fd.get()), c.content);
                // The flags passed above do not contain O_CLOEXEC, so openBeneath() has to add it
                // by itself in each walk.
                EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
            } else {
                EXPECT_FALSE(fd.isOpen());
                EXPECT_EQ(errno, c.error) << std::strerror(errno);
            }
        }
    }
}

}  // namespace
