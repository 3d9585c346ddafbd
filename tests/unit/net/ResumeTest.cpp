/*
 * Drives interrupted downloads against the test server and checks that a transfer is continued
 * from the bytes already on disk only when the answer is shown to continue the same file. The
 * fixture starts the server, then sets up the fetcher class. Each download works through its own
 * PartialDownloads and Downloader, so what carries over between two downloads is what lies in the
 * partial directory. The server's request and sent-body logs and the captured log records then
 * show which route a transfer took. Two further tests check the pruning of the partial directory
 * and closed range requests written at a file position.
 */
#include "NetTestSupport.h"
#include "net/Downloader.h"
#include "net/PartialDownloads.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <optional>
#include <regex>

using namespace nettest;

namespace {

// The odd 123 bytes keep the size off any block boundary. The numbers used below follow from it:
// SIZE is 3145851, 80 % of it is 2516680 in integer arithmetic, and 629171 bytes remain.
constexpr std::size_t SIZE = 3 * 1024 * 1024 + 123;
const std::string KEY = "sha256:feed";

// The page number i / 4096 is added because i * 7919 alone repeats every 256 bytes. Offset 0 holds
// 0 and offset 4096 holds 1, so a body spliced in at a shifted place gives different contents; the
// data repeats only after 1 MiB.
std::string pattern(std::size_t size)
{
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7919 + i / 4096) & 0xff);
    return data;
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The bytes the server sent for each body, in order.
std::vector<std::uint64_t> sentBodies(const TestServer &server)
{
    std::vector<std::uint64_t> sent;
    std::istringstream in(readFile(server.sentLogPath()));
    const std::regex field("\"sent\": ([0-9]+)");
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_search(line, match, field))
            sent.push_back(std::stoull(match[1]));
    }
    return sent;
}

// Each test gets a fresh server, device directory and partial directory. The server member comes
// after the directories, so it is destroyed before the files it serves are removed.
class ResumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bindTestHosts();
        m_data = pattern(SIZE);
        writeFile(m_files.file("big.bin"), m_data);
        ASSERT_TRUE(m_server.start(m_files.path()));
        initFetcherClass(m_device);
        // A directory that is already there is fine; other failures end the set-up, since the
        // tests write records and data straight into it.
        ASSERT_EQ(mkdir(m_partial.path().c_str(), 0700) == 0 || errno == EEXIST, true);
    }
    void TearDown() override { NetParameters::reset(); }

    std::string base() const { return "http://local.test:" + std::to_string(m_server.port()) + "/"; }
    std::string partialDir() const { return m_partial.path() + "/"; }

    // Builds both objects anew on each call, as a new run of the program would, so a test can
    // plant files in the partial directory beforehand and have them found. The store is declared
    // before the downloader that points to it and so outlives it.
    bool download(bool bypass = false)
    {
        PartialDownloads partials(partialDir());
        Downloader downloader;
        EXPECT_TRUE(downloader.open(base()));
        downloader.setPartialDownloads(&partials);
        return downloader.get(m_sName, m_out.file(m_sName), bypass, SIZE, KEY);
    }

    TempDir m_device;
    TempDir m_files;
    TempDir m_out;
    TempDir m_partial;
    TestServer m_server;
    std::string m_data;
    std::string m_sName = "big.bin";
};

// Each case breaks the first transfer at 80 % and varies how the server answers the ranged retry.
// The output must be the whole file in each case; what differs is whether the second body holds
// the remaining 629171 bytes or the last body is the full file.
TEST_F(ResumeTest, BrokenTransferContinuesOnlyWhereTheServerProvablyContinuesTheFile)
{
    struct Case {
        const char *name;
        const char *config;   // besides the stall at 80 % of the first transfer
        bool resumed;         // the second body continued the first
        std::string refused;  // the partial answer the fetcher does not splice, or empty
    };
    // The texts for the first offset asked for and the last byte's index, here 2516680 and
    // 3145850. The wrong-start case therefore expects "bytes 2516679-3145850/3145851" to be
    // refused, being one byte too early.
    const std::string at = std::to_string(SIZE * 8 / 10), last = std::to_string(SIZE - 1);
    // clang-format off
    const Case cases[] = {
        {"plain server",             "",                              true,  ""},
        {"server ignoring Range",    R"("range": "ignore",)",         false, ""},
        {"validator changed",        R"("etag": "changing",)",        false, ""},
        {"206 starting elsewhere",   R"("bad_range": "start",)",      false,
         "bytes " + std::to_string(SIZE * 8 / 10 - 1) + "-" + last + "/" + std::to_string(SIZE)},
        {"206 of another total",     R"("bad_range": "total",)",      false,
         "bytes " + at + "-" + last + "/" + std::to_string(SIZE + 1)},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file name for each case: the server counts a fault's times per path.
        m_sName = std::string("big-") + std::to_string(&c - cases) + ".bin";
        writeFile(m_files.file(m_sName), m_data);
        // The case's own settings end in a comma so that the faults object can follow them. The
        // fault has "times" 1: it spoils the first transfer and leaves the retry alone.
        m_server.configure(std::string("{") + c.config + R"("faults": {"/)" + m_sName +
                           R"(": {"mode": "cut", "at": 0.8, "then": "hang", "times": 1}}})");
        // Both logs are emptied so that index 0 below is this case's first request and first body.
        writeFile(m_server.logPath(), "");
        writeFile(m_server.sentLogPath(), "");
        LogCapture log(DEBUG);
        ASSERT_TRUE(download()) << log.text();
        EXPECT_TRUE(fileContainsExactly(m_out.file(m_sName), m_data));
        // The server stalls at 80 %: the read timeout ends the attempt with every byte written.
        const std::vector<std::string> requests = m_server.requests();
        // A lower bound, because a refused partial answer is followed by another request for the
        // whole file.
        ASSERT_GE(requests.size(), 2u);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(requests[1], match, std::regex("\"Range\": \"bytes=([0-9]+)-\""))) << requests[1];
        const std::uint64_t offset = std::stoull(match[1]);
        EXPECT_EQ(offset, SIZE * 8 / 10);
        // One broken attempt, the retry that asks for the rest, and the whole file again where
        // the answer does not provably continue it.
        std::vector<std::string> expected = {"WARNING: failed fetching '" + m_sName +
                                                 "' (Could not read response body: connection timed out); retrying",
                                             "DEBUG: resuming '" + m_sName + "' at " + at + " bytes"};
        // Goes between the resuming record and the final one, since the comparison below also
        // checks the order in which the records were written.
        if (!c.refused.empty())
            expected.push_back("DEBUG: partial answer '" + c.refused + "' does not continue at " + at +
                               " bytes; starting from zero");
        expected.push_back("INFO: fetched '" + m_sName + "' in retry 1");
        EXPECT_EQ(recordsStartingWith(log.records(),
                                      {"DEBUG: resuming ", "DEBUG: partial answer ", "INFO: ", "WARNING: ", "ERROR: "}),
                  expected)
            << log.text();
        const std::vector<std::uint64_t> sent = sentBodies(m_server);
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0], SIZE * 8 / 10);
        // For a continued file the two bodies add up to the size exactly, 2516680 + 629171 =
        // 3145851, so no byte was sent twice.
        if (c.resumed) {
            EXPECT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[1], SIZE - offset);
        } else {
            EXPECT_EQ(sent.back(), SIZE);  // the last body is the whole file, never a splice
        }
        // Nothing is left behind once the file is complete.
        EXPECT_FALSE(exists(partialDir() + m_sName + ".resume"));
        EXPECT_FALSE(exists(PartialDownloads(partialDir()).dataPath(m_sName)));
    }
}

// Plants a data file and a record by hand, then downloads once. The size of the single body sent
// tells whether the planted bytes were used: 629171 when continued, 3145851 when fetched from
// zero.
TEST_F(ResumeTest, BytesOfAnEarlierRunAreContinuedUnlessTheirRecordIsDamagedOrTheCachesAreBypassed)
{
    // What a run killed at 80 % leaves: the bytes and their record, with the server's validator.
    const std::uint64_t kept = SIZE * 8 / 10;
    // The validator is rebuilt from the served file's size and modification time, so big.bin must
    // not be written again after this point.
    struct stat info {};
    ASSERT_EQ(stat(m_files.file("big.bin").c_str(), &info), 0);
    char etag[64];
    // Size and modification time in nanoseconds, both in hex and inside quotes; the size 3145851
    // gives "30007b-" at the start. The text has to equal the server's own validator, or the first
    // case would start from zero.
    std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(info.st_size),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ULL +
                      static_cast<unsigned long long>(info.st_mtim.tv_nsec));
    const std::string good = "url=" + base() + "big.bin\nchecksum=" + KEY + "\nvalidator=" + etag + "\nfile=big.bin\n";
    struct Case {
        const char *name;
        std::optional<std::string> record;  // none: no record at all
        std::string data;
        bool bypass;
        std::uint64_t firstSent;  // bytes of the first body
        const char *warning;      // the start of the one warning before the record's path; null: none
    };
    const std::vector<Case> cases = {
        {"earlier run", good, m_data.substr(0, kept), false, SIZE - kept, nullptr},
        {"cache bypass starts from zero", good, m_data.substr(0, kept), true, SIZE, nullptr},
        {"another file", "url=" + base() + "other.bin\nchecksum=" + KEY + "\nvalidator=" + etag + "\nfile=big.bin\n",
         m_data.substr(0, kept), false, SIZE, nullptr},
        {"damaged record", "url=" + base() + "big.bin\nvalidator", m_data.substr(0, kept), false, SIZE,
         "WARNING: removing damaged partial download record '"},
        {"record naming a file outside",
         "url=" + base() + "big.bin\nchecksum=" + KEY + "\nvalidator=" + etag + "\nfile=../big.bin\n",
         m_data.substr(0, kept), false, SIZE, "WARNING: removing damaged partial download record '"},
        // records are written unsynced: what a power cut may leave of one is refused
        {"record emptied by a power cut", std::string(), m_data.substr(0, kept), false, SIZE,
         "WARNING: removing damaged partial download record '"},
        {"record of zeros", std::string(good.size(), '\0'), m_data.substr(0, kept), false, SIZE,
         "WARNING: removing damaged partial download record '"},
        {"record cut at a line", good.substr(0, good.find("validator=")), m_data.substr(0, kept), false, SIZE,
         "WARNING: removing damaged partial download record '"},
        // bytes of no record (the run ended before the server's answer) are written over
        {"no record", std::nullopt, m_data.substr(0, kept) + "tail beyond the file", false, SIZE, nullptr},
        // corrupted bytes under a sound record: the checksum at the end decides, and the
        // caller's bypass retry then fetches the whole file (the case above)
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An absent record and an empty one are different cases: no value removes the file, while
        // an empty string leaves a record of zero bytes, which is reported as damaged.
        if (c.record)
            writeFile(partialDir() + "big.bin.resume", *c.record);
        else
            (void)::unlink((partialDir() + "big.bin.resume").c_str());
        writeFile(PartialDownloads(partialDir()).dataPath("big.bin"), c.data);
        writeFile(m_server.sentLogPath(), "");
        LogCapture log(DEBUG);
        ASSERT_TRUE(download(c.bypass)) << log.text();
        EXPECT_TRUE(fileContainsExactly(m_out.file("big.bin"), m_data));
        const std::vector<std::uint64_t> sent = sentBodies(m_server);
        // Exactly one body, so a wrong start cannot hide behind a later retry that repairs the
        // file.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], c.firstSent);
        std::vector<std::string> warnings;
        if (c.warning)
            warnings.push_back(c.warning + partialDir() + "big.bin.resume'");
        EXPECT_EQ(recordsStartingWith(log.records(), {"WARNING: ", "ERROR: "}), warnings) << log.text();
        EXPECT_FALSE(exists(partialDir() + "big.bin.resume"));
        EXPECT_FALSE(exists(PartialDownloads(partialDir()).dataPath("big.bin")));
    }
}

// Plants downloads of differing checksum, age and record, prunes once and looks at what is left. A
// download survives when it has a record, its checksum is in the given set and the record is
// younger than the maximum age; data and record stay or go together.
TEST(PartialDownloads, PruneKeepsOnlyWhatTheIndexStillNamesForAWeek)
{
    TempDir dir;
    const std::string d = dir.path() + "/";
    PartialDownloads partials(d);
    // A fixed time, passed to prune as well, makes the ages independent of the clock of the
    // machine.
    const std::time_t now = 1700000000;
    struct Case {
        const char *name;
        const char *checksum;
        std::time_t age;  // seconds before now
        bool record;
        bool kept;
    };
    // clang-format off
    const Case cases[] = {
        {"named.rpm",    "sha256:aa", 60,                              true,  true},
        {"week.rpm",     "sha256:aa", PartialDownloads::MAX_AGE - 60,  true,  true},
        {"stale.rpm",    "sha256:aa", PartialDownloads::MAX_AGE + 60,  true,  false},
        {"gone.rpm",     "sha256:bb", 60,                              true,  false},
        {"orphan.rpm",   "sha256:aa", 60,                              false, false},
    };
    // clang-format on
    for (const Case &c : cases) {
        writeFile(partials.dataPath(c.name), "bytes");
        if (c.record) {
            ASSERT_TRUE(partials.save({"http://h/" + std::string(c.name), c.checksum, "\"v\"", c.name}));
            // Only the record is dated back. The data file keeps the time it was written, so
            // stale.rpm goes because of its record's age.
            const utimbuf times{now - c.age, now - c.age};
            ASSERT_EQ(utime(partials.recordPath(c.name).c_str(), &times), 0);
        }
    }
    // Stands for a record whose writing was cut short. It belongs to none of the cases, and
    // pruning has to remove it too.
    writeFile(d + "killed.rpm.resume.tmp", "half a record");
    LogCapture log(WARNING);
    partials.prune({"sha256:aa"}, now);
    EXPECT_TRUE(log.records().empty()) << log.text();
    for (const Case &c : cases) {
        EXPECT_EQ(exists(partials.dataPath(c.name)), c.kept) << c.name;
        EXPECT_EQ(exists(partials.recordPath(c.name)), c.kept) << c.name;
    }
    EXPECT_FALSE(exists(d + "killed.rpm.resume.tmp"));
}

}  // namespace

namespace {

// Checks the returned result, the flag for a server that sends whole files, and the output file. A
// total that differs from the server's, or a last index equal to the size, fails without setting
// that flag.
TEST_F(ResumeTest, RangeRequestsWriteExactlyTheRangeOrSayTheServerSendsWholeFiles)
{
    // What a chunked download asks for: closed ranges, written where the file is positioned.
    struct Case {
        const char *name;
        const char *config;
        std::uint64_t first;
        std::uint64_t last;
        std::uint64_t total;  // what the caller believes the file's size is
        bool ok;
        bool whole;
    };
    // clang-format off
    const Case cases[] = {
        {"a range in the middle", "{}",                   1000, 1999,     SIZE,     true,  false},
        {"the last byte",         "{}",                   SIZE - 1, SIZE - 1, SIZE, true,  false},
        {"server ignoring Range", R"({"range": "ignore"})", 1000, 1999,   SIZE,     false, true},
        {"another total",         "{}",                   1000, 1999,     SIZE + 1, false, false},
        {"a range past the size", "{}",                   10, SIZE,       SIZE,     false, false},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_server.configure(c.config);
        Downloader downloader;
        ASSERT_TRUE(downloader.open(base()));
        const std::string path = m_out.file("range");
        // The 100 bytes in front show that the range is written at the file's current position and
        // that nothing before it is touched. For 1000 to 1999, both ends included, the file ends
        // up with 1100 bytes.
        writeFile(path, std::string(100, '-'));
        const UniqueFd fd(::open(path.c_str(), O_WRONLY));
        ASSERT_EQ(lseek(fd.get(), 100, SEEK_SET), 100);
        // Starts as true so that the cases expecting false prove that the call sets it.
        bool whole = true;
        EXPECT_EQ(downloader.getRange("big.bin", fd.get(), c.first, c.last, c.total, whole), c.ok);
        EXPECT_EQ(whole, c.whole);
        if (c.ok)
            EXPECT_EQ(readFile(path), std::string(100, '-') + m_data.substr(c.first, c.last - c.first + 1));
        else
            EXPECT_EQ(readFile(path).size(), 100u) << "nothing of the answer is written";
    }
}

}  // namespace
