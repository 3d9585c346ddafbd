/*
 * Checks how the install journal is written, read back, refused and removed, all beneath a
 * temporary root. The fixture prepares a journal of two packages; the tests store it through the
 * real writer, then read it back or tamper with the file on disk and look at the result and the
 * log. The root is process-wide state, so it is set before each test and reset afterwards. A
 * tampered file normally keeps the right mode, so that a refusal can be put down to the one thing
 * that was changed.
 */
#include "driver/InstallJournal.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A device root with the state directory, and a journal of two packages in its cache.
class Journal : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Parents stand before their children in the list, because mkdir makes one level at a
        // time.
        for (const char *dir : {"/var", "/var/lib", "/var/lib/updater"})
            ASSERT_EQ(mkdir((m_root.path() + dir).c_str(), 0755), 0);
        setInstallJournalRootForTests(m_root.path());
        for (const char *name : {"alpha", "beta"}) {
            // The two packages differ in epoch and checksum, so a mix-up shows: alpha gets epoch 0
            // and 64 times 'a', beta gets epoch 3 and 64 times 'b'.
            JournalPackage package;
            package.name = name;
            package.epoch = name[0] == 'b' ? 3 : 0;
            package.version = "2.0";
            package.release = "1";
            package.arch = "noarch";
            package.checksumType = "sha256";
            package.checksum = std::string(64, name[0]);
            package.path = std::string(CACHE) + name + "-2.0-1.noarch.rpm";
            m_journal.packages.push_back(package);
            m_files.push_back(package.path);
        }
        // Built only after the loop, from the complete file list: the reader refuses a journal
        // whose command does not match its packages.
        m_journal.argv = installArguments(m_files);
    }
    void TearDown() override { setInstallJournalRootForTests(""); }

    std::string path() const { return installJournalPath(); }
    JournalRead read(InstallJournal &journal) const { return readInstallJournal(journal, CACHE); }
    // The journal replaced by the text, root's and 0600 as the updater writes it.
    void replace(const std::string &text) const
    {
        // The mode is set after the write, so that a refusal is due to the text and not to the
        // permissions.
        writeFile(path(), text);
        ASSERT_EQ(chmod(path().c_str(), 0600), 0);
    }

    // Ends in a slash because file names are appended to it directly.
    static constexpr const char *CACHE = "/var/cache/updater/base/packages/";
    TempDir m_root;
    InstallJournal m_journal;
    std::vector<std::string> m_files;
};

TEST_F(Journal, WrittenJournalIsReadBackWithItsPackagesAndKeepsThemInTheCache)
{
    InstallJournal read;
    // A journal that does not exist is NONE, which callers can tell apart from REFUSED, and it
    // names no files to keep.
    EXPECT_EQ(readInstallJournal(read, CACHE), JournalRead::NONE);
    EXPECT_TRUE(journalPackageFiles().empty());

    ASSERT_TRUE(writeInstallJournal(m_journal));
    struct stat info {};
    ASSERT_EQ(stat(path().c_str(), &info), 0);
    // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // nothing but the journal in the directory: no temporary file is left
    EXPECT_EQ(listDirectory(m_root.path() + "/var/lib/updater"), std::vector<std::string>{"install-journal"});

    // The local variable hides the fixture's method of the same name, hence the explicit this.
    ASSERT_EQ(this->read(read), JournalRead::OK);
    ASSERT_EQ(read.packages.size(), 2u);
    EXPECT_EQ(read.packages[1].label(), "beta-3:2.0-1.noarch");
    EXPECT_EQ(read.packages[0].checksum, m_journal.packages[0].checksum);
    EXPECT_EQ(read.argv, m_journal.argv);
    EXPECT_EQ(journalPackageFiles(), std::set<std::string>(m_files.begin(), m_files.end()));

    ASSERT_TRUE(removeInstallJournal());
    EXPECT_FALSE(installJournalExists());
    // Removing a journal that is already gone counts as success.
    EXPECT_TRUE(removeInstallJournal());
}

TEST_F(Journal, JournalCutOffAnywhereIsRefused)
{
    ASSERT_TRUE(writeInstallJournal(m_journal));
    const std::string text = readFile(path());
    // Size 0 leaves an empty file, which is refused rather than taken as no journal; the last
    // round lacks just the final byte.
    for (std::size_t size = 0; size < text.size(); ++size) {
        replace(text.substr(0, size));
        InstallJournal read;
        EXPECT_EQ(this->read(read), JournalRead::REFUSED) << "cut after " << size << " bytes";
    }
    // even a damaged journal keeps the files it names in the cache
    replace(text.substr(0, text.find("arg\t")));
    // The text was cut before its first argument line, so command and end line are missing, yet
    // both package lines still count.
    EXPECT_EQ(journalPackageFiles().size(), 2u);
}

TEST_F(Journal, JournalThatIsNotTheUpdatersOwnIsRefused)
{
    ASSERT_TRUE(writeInstallJournal(m_journal));
    const std::string good = readFile(path());
    const std::string alpha = m_files[0];
    // Replaces the first match only. The package lines come before the arguments, so editing
    // alpha's bare path changes its package line, while a pattern starting with "arg" changes the
    // command. A pattern that is not found gives an empty text.
    const auto edited = [&good](const std::string &from, const std::string &to) {
        std::string text = good;
        const std::size_t at = text.find(from);
        return at == std::string::npos ? std::string() : text.replace(at, from.size(), to);
    };
    struct Case {
        const char *what;
        std::string text;
        mode_t mode;
        std::string record;
    };
    const std::string refusing = "ERROR: refusing install journal '" + path() + "': ";
    const std::vector<Case> cases = {
        {"file in a sub-directory", edited(alpha, std::string(CACHE) + "sub/alpha.rpm"), 0600,
         "it names a file outside the package cache: " + std::string(CACHE) + "sub/alpha.rpm"},
        {"file above the cache", edited(alpha, std::string(CACHE) + "../alpha.rpm"), 0600,
         "it names a file outside the package cache: " + std::string(CACHE) + "../alpha.rpm"},
        {"file elsewhere", edited(alpha, "/tmp/alpha.rpm"), 0600,
         "it names a file outside the package cache: /tmp/alpha.rpm"},
        {"the cache itself", edited(alpha, CACHE), 0600,
         "it names a file outside the package cache: " + std::string(CACHE)},
        {"an option added", edited("arg\t-U\n", "arg\t--nodeps\narg\t-U\n"), 0600,
         "its rpm command is not the updater's"},
        {"a file only rpm is given", edited("arg\t" + alpha + "\n", "arg\t/tmp/other.rpm\n"), 0600,
         "its rpm command is not the updater's"},
        {"a package count that disagrees", edited("end\t2\n", "end\t1\n"), 0600, "it is incomplete or damaged"},
        {"a line after the end", good + "arg\t--nodeps\n", 0600, "it is incomplete or damaged"},
        {"an epoch that is no number", edited("\t3\t", "\t-3\t"), 0600, "it is incomplete or damaged"},
        {"readable by others", good, 0644, "it is not root's own regular file with mode 0600"},
        {"executable", good, 0700, "it is not root's own regular file with mode 0600"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Catches an edit that matched nothing, for instance after a change of the journal's
        // format.
        ASSERT_FALSE(c.text.empty());
        replace(c.text);
        // Overrides the 0600 that replace() has set, for the two cases that are about the mode.
        ASSERT_EQ(chmod(path().c_str(), c.mode), 0);
        // A fresh capture for each case, so that the record of an earlier refusal cannot satisfy
        // this one.
        LogCapture log;
        InstallJournal read;
        EXPECT_EQ(this->read(read), JournalRead::REFUSED);
        EXPECT_TRUE(log.contains(refusing + c.record)) << log.text();
    }

    // a link in its place is never followed, whatever it points to
    ASSERT_EQ(unlink(path().c_str()), 0);
    const std::string target = m_root.file("elsewhere");
    // The target has good text and the right mode, which leaves the link itself as the only ground
    // for refusal.
    writeFile(target, good);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    ASSERT_EQ(symlink(target.c_str(), path().c_str()), 0);
    InstallJournal read;
    EXPECT_EQ(this->read(read), JournalRead::REFUSED);
    EXPECT_TRUE(installJournalExists());

    // nor is a FIFO waited on, neither by the reader nor by the digest of the failure count
    ASSERT_EQ(unlink(path().c_str()), 0);
    // Opening a FIFO for reading blocks until a writer comes, and none ever does here: a plain
    // open would hang the test.
    ASSERT_EQ(mkfifo(path().c_str(), 0600), 0);
    EXPECT_EQ(this->read(read), JournalRead::REFUSED);
    EXPECT_EQ(installJournalDigest(), "");
    EXPECT_TRUE(journalPackageFiles().empty());
}

TEST_F(Journal, FieldsThatCannotBeWrittenFailTheWriteAndKeepThePreviousJournal)
{
    ASSERT_TRUE(writeInstallJournal(m_journal));
    const std::string before = readFile(path());
    InstallJournal bad = m_journal;
    // Tabs separate the fields of a package line, so a tab inside a value would shift the fields
    // after it.
    bad.packages[0].release = "1\tinjected";
    LogCapture log;
    EXPECT_FALSE(writeInstallJournal(bad));
    EXPECT_EQ(readFile(path()), before);
    EXPECT_EQ(log.records().size(), 1u) << log.text();
}

}  // namespace
