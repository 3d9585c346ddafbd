#include "support/UnsharedFile.h"

#include "support/TempFile.h"
#include "support/UniqueFd.h"
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

// What may be found at the name of a file that root writes (with hard links allowed to
// anyone, a second name of a file elsewhere among them), and whether its bytes are kept.
struct Found {
    const char *what;
    std::function<void(const std::string &name, const std::string &victim)> make;
    bool kept;
};

TEST(UnsharedFile, WritesOnlyAFileOfItsOwn)
{
    // clang-format off
    const std::vector<Found> cases = {
        {"nothing", [](const std::string &, const std::string &) {}, false},
        {"a file of one name", [](const std::string &name, const std::string &) { writeFile(name, "earlier "); }, true},
        {"a second name of another file", [](const std::string &name, const std::string &victim) { ASSERT_EQ(link(victim.c_str(), name.c_str()), 0); }, false},
        {"a link to another file", [](const std::string &name, const std::string &victim) { ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0); }, false},
        {"a dangling link", [](const std::string &name, const std::string &) { ASSERT_EQ(symlink("/nonexistent/x", name.c_str()), 0); }, false},
        {"a FIFO", [](const std::string &name, const std::string &) { ASSERT_EQ(mkfifo(name.c_str(), 0666), 0); }, false},
    };
    // clang-format on
    for (const Found &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string name = dir.file("partial.tmp");
        const std::string victim = dir.file("shadow");
        writeFile(victim, "precious\n");
        c.make(name, victim);
        {
            UniqueFd fd(openUnsharedFile(name, 0600));
            ASSERT_TRUE(fd.isOpen()) << errno;
            ASSERT_GE(lseek(fd.get(), 0, SEEK_END), 0);
            ASSERT_EQ(write(fd.get(), "server bytes", 12), 12);
        }
        EXPECT_TRUE(fileContainsExactly(victim, "precious\n"));
        EXPECT_TRUE(fileContainsExactly(name, c.kept ? "earlier server bytes" : "server bytes"));
        struct stat info {};
        ASSERT_EQ(lstat(name.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_nlink, 1U);
        // The named temporary file is a new one every time, never the file at the name.
        TempFile file;
        ASSERT_TRUE(file.create(name));
        ASSERT_EQ(write(file.fd(), "x", 1), 1);
        EXPECT_TRUE(fileContainsExactly(victim, "precious\n"));
    }
}

TEST(UnsharedFile, ADirectoryAtTheNameIsAFailure)
{
    TempDir dir;
    const std::string name = dir.file("partial.tmp");
    ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
    EXPECT_EQ(openUnsharedFile(name, 0600), -1);
}

}  // namespace
