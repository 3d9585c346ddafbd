/*
 * Checks checksum verification on real files in a temporary directory, by return value, by digest
 * bytes and by the exact log records left behind. Reference digests come from the coreutils
 * programs run through the shell, or stand in the tests as constants. The file tests build a
 * Checksum from an expected text and a type name, then call verify for the stored bytes or
 * verifyUncompressed for the content after decompression. The MD5 warning state outlives a single
 * Checksum, so the fixture resets it before each test. The closing tests need no files and cover
 * the text forms of digests.
 */
#include "package/Checksum.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Digests from coreutils, independent of the code under test.
std::string toolDigest(const std::string &tool, const std::string &path, const TempDir &dir)
{
    // Calls with the same directory share this one output file. The redirect truncates it and the
    // text is read back before returning, so calls made one after the other do not mix.
    std::string out = dir.file("digest.out");
    // The tools print the digest, blanks and the file name; cut keeps the first field and tr drops
    // the newline, which leaves the bare digest. The path stands in single quotes and so must not
    // contain one.
    if (runShell(tool + " '" + path + "' | cut -d' ' -f1 | tr -d '\\n' > '" + out + "'") != 0)
        return "tool failed";
    return readFile(out);
}

// Byte i is (i * 131 + 7) mod 256, so the content starts 7, 138, 13. As 131 is odd, each run of
// 256 bytes holds every byte value once, zero bytes and bytes above 127 included.
std::string pattern(std::size_t size)
{
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        content[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return content;
}

// googletest builds a new fixture object for each test, so file names such as "data" can be used
// again in another test without meeting the earlier file.
class ChecksumFiles : public ::testing::Test {
protected:
    // The warning is logged once and then stays quiet across Checksum objects. Without the reset,
    // Md5WarnsOnceAndAlwaysFails would depend on which tests ran before it in the same process.
    void SetUp() override { Checksum::resetMd5Warning(); }
    std::string make(const std::string &name, const std::string &content)
    {
        std::string path = m_dir.file(name);
        writeFile(path, content);
        return path;
    }
    TempDir m_dir;
};

TEST_F(ChecksumFiles, PlainDigestsOfBlockBoundarySizes)
{
    // Sizes around the 1024-byte reads and around the larger internal read block.
    const std::vector<std::size_t> sizes = {
        0, 1, 1023, 1024, 1025, std::size_t{128} * 1024, std::size_t{128} * 1024 + 1, 1000000};
    // The last size is a multiple of neither block: 1000000 is 976 reads of 1024 bytes and a rest
    // of 576.
    for (std::size_t size : sizes) {
        std::string path = make("f" + std::to_string(size), pattern(size));
        // The first pair spells out its type because the element type of the list is deduced from
        // it; the nested braces of the second are then converted to that type.
        for (const auto &[type, tool] :
             {std::pair<std::string, std::string>{"sha", "sha1sum"}, {"sha256", "sha256sum"}}) {
            Checksum checksum{toolDigest(tool, path, m_dir), type};
            LogCapture log;
            EXPECT_TRUE(checksum.verify(path)) << type << " " << size;
            // Comparing the whole list also proves that nothing else was logged. The computed
            // digest stands in the parentheses and the expected one at the end; on a match both
            // are the same text, so m_sValue serves for both.
            EXPECT_EQ(log.records(),
                      (std::vector<std::string>{"DEBUG: '" + type + "' checksum of '" + path + "' (" +
                                                checksum.m_sValue + ") checks against " + checksum.m_sValue}));
        }
    }
}

TEST_F(ChecksumFiles, EmptyFileGivesTheDigestOfEmptyInput)
{
    std::string path = make("empty", "");
    std::vector<unsigned char> digest;
    // The extra parentheses are needed: the preprocessor does not group by braces, so the comma
    // inside them would split the macro argument. The expected value "x" plays no part, as
    // computeDigest only fills in the digest.
    ASSERT_TRUE((Checksum{"x", "sha"}.computeDigest(path, false, digest)));
    EXPECT_EQ(toHex(digest), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // The vector still holds the 20 bytes of the first digest. The call has to replace them;
    // appending would give 104 hex digits instead of 64.
    ASSERT_TRUE((Checksum{"x", "sha256"}.computeDigest(path, true, digest)));
    EXPECT_EQ(toHex(digest), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(ChecksumFiles, MismatchAndUpperCaseFail)
{
    std::string path = make("data", "hello\n");
    std::string right = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
    std::string upper = "5891B5B522D5DF086D0FF0B110FBD9D21BB4FC7163AF34D08286A2E846F6BE03";
    const std::vector<std::pair<std::string, bool>> table = {
        {right, true}, {upper, false}, {right.substr(0, 63), false}, {right + "0", false}};
    // The expected text must match in case and in length: neither 63 leading digits nor a 65th
    // digit pass. The record shows the computed digest in lower case in every row, and the
    // expected text just as it was given.
    for (const auto &[expected, result] : table) {
        LogCapture log;
        EXPECT_EQ((Checksum{expected, "sha256"}.verify(path)), result) << expected;
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{"DEBUG: 'sha256' checksum of '" + path + "' (" + right + ") " +
                                            (result ? "checks" : "FAILS") + " against " + expected}));
    }
}

TEST_F(ChecksumFiles, RefusedTypes)
{
    std::string path = make("data", "hello\n");
    // The file exists and is readable, so the type name alone causes the failure. Names are
    // matched exactly, down to case, hyphen and trailing blank, and "md5sum" gets the error for
    // unknown types rather than the MD5 warning.
    for (const char *type : {"SHA", "SHA1", "SHA256", "sha-256", "sha512 ", "sha3-256", "", "md5sum"}) {
        LogCapture log;
        EXPECT_FALSE((Checksum{"00", type}.verify(path))) << type;
        EXPECT_EQ(log.records(),
                  (std::vector<std::string>{std::string("ERROR: unsupported checksum type '") + type + "'"}));
    }
}

TEST_F(ChecksumFiles, Md5WarnsOnceAndAlwaysFails)
{
    std::string a = make("a", "a");
    std::string b = make("b", "b");
    LogCapture log;
    // Both expected values are the correct MD5 digests of the one-letter files, so the failure
    // comes from the type and not from a mismatch. The single record covers two objects and both
    // verify methods.
    EXPECT_FALSE((Checksum{"0cc175b9c0f1b6a831c399e269772661", "md5"}.verify(a)));
    EXPECT_FALSE((Checksum{"92eb5ffee6ae2fec3ad71c777531578f", "md5"}.verifyUncompressed(b)));
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"WARNING: encountered insecure MD5 checksums: discarding them"}));
}

TEST_F(ChecksumFiles, EmptyExpectedValueFailsBeforeOpening)
{
    LogCapture log;
    // The file was never created, so an attempt to open it would add an open error to the records.
    // The second call shows that the empty value is also noticed before the type, as no MD5
    // warning appears.
    EXPECT_FALSE((Checksum{"", "sha256"}.verify(m_dir.file("missing"))));
    EXPECT_FALSE((Checksum{"", "md5"}.verifyUncompressed(m_dir.file("missing"))));
    EXPECT_EQ(log.records(), (std::vector<std::string>(2, "ERROR: attempted to check an empty checksum")));
}

TEST_F(ChecksumFiles, MissingFileAndReadErrors)
{
    std::string missing = m_dir.file("missing");
    // A gzip header followed by bytes that are no deflate data.
    std::string corrupt =
        make("corrupt.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + std::string(64, '\xff'));
    struct Case {
        std::string path;
        bool decompress;
        std::string record;
    };
    // The explicit length 5 keeps the leading zero byte; taken as a plain C string, the literal
    // would end before its first character. The gzip header above is given its length 10 for the
    // same reason.
    const std::string zchunk = make("primary.xml.zck", std::string("\0ZCK1", 5) + std::string(64, 'x'));
    // A missing file gives the same record on both paths. A directory can be opened but not read,
    // so it ends in the read error instead of the open error.
    const std::vector<Case> table = {
        {missing, false, "ERROR: failed opening '" + missing + "' for checksumming (No such file or directory)"},
        {missing, true, "ERROR: failed opening '" + missing + "' for checksumming (No such file or directory)"},
        {m_dir.path(), false, "ERROR: failed while reading from '" + m_dir.path() + "'"},
        {corrupt, true, "ERROR: failed while reading from '" + corrupt + "'"},
        {zchunk, true, "ERROR: unsupported compression of '" + zchunk + "'"},
    };
    for (const Case &c : table) {
        LogCapture log(1 /* DEBUG */);
        // "00" can never equal a 64-digit digest, so a false result alone would prove little; the
        // last record tells which failure it was.
        Checksum checksum{"00", "sha256"};
        EXPECT_FALSE(c.decompress ? checksum.verifyUncompressed(c.path) : checksum.verify(c.path)) << c.path;
        // The reader's DEBUG record with the cause may come first.
        ASSERT_FALSE(log.records().empty());
        EXPECT_EQ(log.records().back(), c.record);
        EXPECT_LE(log.records().size(), 2u);
    }
}

TEST_F(ChecksumFiles, DecompressingPath)
{
    // Large enough that gzip's output spans several read blocks.
    std::string content = pattern(700000) + std::string(300000, 'z');
    std::string plain = make("primary.xml", content);
    std::string gz = m_dir.file("primary.xml.gz");
    // With -n gzip stores neither name nor time, so the packed bytes depend on the content alone.
    // With -c the plain file stays in place for the later checks.
    ASSERT_EQ(runShell("gzip -n -c '" + plain + "' > '" + gz + "'"), 0);
    std::string contentDigest = toolDigest("sha256sum", plain, m_dir);
    std::string fileDigest = toolDigest("sha256sum", gz, m_dir);

    // Each digest is tried on both paths and must pass on exactly one, which shows that verify
    // sees the stored bytes and verifyUncompressed the content.
    EXPECT_TRUE((Checksum{contentDigest, "sha256"}.verifyUncompressed(gz)));
    EXPECT_FALSE((Checksum{fileDigest, "sha256"}.verifyUncompressed(gz)));
    EXPECT_TRUE((Checksum{fileDigest, "sha256"}.verify(gz)));
    EXPECT_FALSE((Checksum{contentDigest, "sha256"}.verify(gz)));
    // A file that is not compressed reads unchanged through the decompressing path.
    EXPECT_TRUE((Checksum{contentDigest, "sha256"}.verifyUncompressed(plain)));
    // A truncated download is a read error, never the digest of a shorter content.
    ASSERT_EQ(
        runShell("head -c $(($(stat -c %s '" + gz + "') / 2)) '" + gz + "' > '" + m_dir.file("truncated.gz") + "'"), 0);
    {
        LogCapture log;
        EXPECT_FALSE((Checksum{contentDigest, "sha256"}.verifyUncompressed(m_dir.file("truncated.gz"))));
        EXPECT_TRUE(log.contains("ERROR: failed while reading from '" + m_dir.file("truncated.gz") + "'"))
            << log.text();
    }
    // One byte is too short for the magic number of a compressed format, yet the decompressing
    // path must still read it as plain content.
    std::string small = make("small", "x");
    EXPECT_TRUE((Checksum{toolDigest("sha1sum", small, m_dir), "sha"}.verifyUncompressed(small)));
}

TEST_F(ChecksumFiles, EveryTypeRepositoryToolsWrite)
{
    // Each type against the coreutils digest, of the stored bytes and of the open content of
    // each compression (the same content digest whatever the compression).
    const std::string plain = make("primary.xml", pattern(300000));
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> types = {
        {"sha", "sha1sum"}, {"sha1", "sha1sum"}, {"sha224", "sha224sum"},
        {"sha256", "sha256sum"}, {"sha384", "sha384sum"}, {"sha512", "sha512sum"},
    };
    // clang-format on
    std::vector<std::string> packed = {plain};
    for (const char *tool : {"gzip -n", "xz", "bzip2", "zstd -q"}) {
        // The name is built before the entry is added, so the files are "packed1" to "packed4".
        // They carry no suffix, which leaves only their content to tell the compression.
        packed.push_back(m_dir.file("packed" + std::to_string(packed.size())));
        ASSERT_EQ(runShell(std::string(tool) + " -c '" + plain + "' > '" + packed.back() + "'"), 0) << tool;
    }
    for (const auto &[type, tool] : types) {
        const std::string open = toolDigest(tool, plain, m_dir);
        for (const std::string &file : packed) {
            // The stored bytes differ from file to file and need a tool run each, while the
            // content digest is taken once per type and must hold for all five files.
            EXPECT_TRUE((Checksum{toolDigest(tool, file, m_dir), type}.verify(file))) << type << " " << file;
            EXPECT_TRUE((Checksum{open, type}.verifyUncompressed(file))) << type << " " << file;
        }
        std::vector<unsigned char> digest;
        ASSERT_TRUE((Checksum{"x", type}.computeDigest(plain, false, digest)));
        // Two hex digits stand for one byte: 20 bytes for "sha" against 40 digits, 64 bytes for
        // "sha512" against 128.
        EXPECT_EQ(digest.size() * 2, open.size()) << type;
    }
}

TEST(ChecksumHex, Text)
{
    EXPECT_EQ(toHex(std::vector<unsigned char>{}), "");
    // 0x00 and 0x0f must keep their leading zero digit, and bytes above 127 must not be widened as
    // negative numbers.
    EXPECT_EQ(toHex(std::vector<unsigned char>{0x00, 0x0f, 0xf0, 0xff, 0xa5, 0x5a}), "000ff0ffa55a");
}

}  // namespace

namespace {

// A digest kept as bytes gives back its text exactly, case and all; texts that are not one
// case of hexadecimal digits stay as they are; the two cases of one digest differ.
TEST(ChecksumDigestText, TextExactlyAsGiven)
{
    // "abc" and "7" have an odd number of digits and cannot be packed two to a byte, "AbC1" mixes
    // the cases, and others hold characters that are no hex digits. All must come back unchanged.
    for (const char *text :
         {"", "00", "abc123", "ABC123", "0123456789abcdef", "AbC1", "abc", "0x12", "zz", "ab cd", "\xff\xfe", "7"}) {
        EXPECT_EQ(DigestText(text).str(), text);
        EXPECT_EQ(DigestText(text), DigestText(std::string(text)));
    }
    EXPECT_FALSE(DigestText("ab") == DigestText("AB"));
    // The length counts: a trailing zero byte is part of the digest, not padding.
    EXPECT_FALSE(DigestText("ab") == DigestText("ab00"));
    EXPECT_TRUE(DigestText("").empty());
}

}  // namespace
