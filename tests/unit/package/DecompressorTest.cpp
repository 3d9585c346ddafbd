/*
 * Reads files through Decompressor and compares what comes out with the known content, byte for
 * byte. The packed files come from the real gzip, xz, bzip2 and zstd programs, and damaged or
 * unsupported ones are put together by hand. Most tests open a reader, check the detected format,
 * drain it with readAll and then look at the captured log. Together they fix the contract of read:
 * a positive count for data, 0 at the end, and -1 for an error that stays. They also cover the
 * limits on content size and decoder memory, and the raw mode that hands out the stored bytes.
 */
#include "package/Decompressor.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Format = Decompressor::Format;

// Content that compresses, yet spans several input and output blocks of the reader.
std::string content(std::size_t size, unsigned seed)
{
    std::string text;
    text.reserve(size);
    unsigned state = seed;
    while (text.size() < size) {
        // Unsigned arithmetic wraps by definition, so a seed gives the same text on each run. Seed
        // 1 leads to the state 1103527590, whose remainder by 5000 is 2590, so the text starts
        // with the package name p2590.
        state = state * 1103515245u + 12345u;
        text += "<package name=\"p" + std::to_string(state % 5000) + "\"/>\n";
    }
    // The last line usually overshoots and is cut here, so the length is exactly the size asked
    // for. The test of the content bound relies on that.
    text.resize(size);
    return text;
}

// Everything the reader gives, read in small pieces so that results split across calls.
struct ReadResult {
    // After a failure this holds whatever was delivered before the error.
    std::string data;
    bool failed = false;
};

// The default of 4093 is a prime, so the reads do not line up with block sizes that are powers of
// two and results get split at changing places.
ReadResult readAll(Decompressor &reader, std::size_t piece = 4093)
{
    ReadResult result;
    std::vector<char> buffer(piece);
    for (;;) {
        const ssize_t got = reader.read(buffer.data(), buffer.size());
        if (got < 0) {
            result.failed = true;
            return result;
        }
        if (got == 0)
            return result;
        // A read may return fewer bytes than asked for, so only the first got bytes of the buffer
        // are valid.
        result.data.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

class DecompressorFiles : public ::testing::Test {
protected:
    std::string make(const std::string &name, const std::string &data)
    {
        std::string path = m_dir.file(name);
        writeFile(path, data);
        return path;
    }
    // The file compressed by the real tool, under a name that says nothing of the format.
    std::string compress(const std::string &tool, const std::string &plain, const std::string &name)
    {
        std::string path = m_dir.file(name);
        // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
        // function that returns a string.
        EXPECT_EQ(runShell(tool + " -c '" + plain + "' > '" + path + "'"), 0) << tool;
        return path;
    }
    TempDir m_dir;
};

// Ties a command line to the format the reader must detect in its output. The command leaves out
// -c, which compress appends.
struct Tool {
    const char *command;
    Format format;
};
// clang-format off
const std::vector<Tool> TOOLS = {
    {"gzip -n", Format::GZIP},
    {"xz", Format::XZ},
    {"bzip2", Format::BZIP2},
    {"zstd -q", Format::ZSTD},
};
// clang-format on

TEST_F(DecompressorFiles, EveryFormatReadsBackTheOpenContentWhateverTheName)
{
    // The second content differs in seed and length, so a joined read that repeats, drops or swaps
    // a stream cannot pass.
    const std::string first = content(900000, 1);
    const std::string second = content(70000, 2);
    const std::string plainFirst = make("first.xml", first);
    const std::string plainSecond = make("second.xml", second);
    for (const Tool &tool : TOOLS) {
        SCOPED_TRACE(tool.command);
        // A name of another format, or none, changes nothing: the content decides.
        const std::string one = compress(tool.command, plainFirst, "primary.xml.gz.zst");
        Decompressor reader(one);
        ASSERT_TRUE(reader.isOpen());
        EXPECT_EQ(reader.format(), tool.format);
        LogCapture log;
        const ReadResult result = readAll(reader);
        EXPECT_FALSE(result.failed);
        // The comparison is done inside EXPECT_TRUE so that a failure prints the length and not
        // 900000 bytes of text.
        EXPECT_TRUE(result.data == first) << result.data.size();
        // At the end of the content a request for zero bytes is no error, even with a null buffer.
        EXPECT_EQ(reader.read(nullptr, 0), 0);
        EXPECT_TRUE(log.records().empty()) << log.text();

        // Streams written one after the other read as one content, as the tools read them.
        const std::string two = compress(tool.command, plainSecond, "second");
        const std::string both = make("both", readFile(one) + readFile(two));
        Decompressor joined(both);
        // The buffer of 1048576 bytes is larger than the 970000 bytes of both contents, so a
        // single call may run across the point where the streams meet.
        const ReadResult all = readAll(joined, 1 << 20);
        EXPECT_FALSE(all.failed);
        EXPECT_TRUE(all.data == first + second) << all.data.size();

        // The stored bytes, when asked for.
        Decompressor raw(one, false);
        // With false as the second argument the content is not examined for a format, so even a
        // packed file counts as plain.
        EXPECT_EQ(raw.format(), Format::PLAIN);
        EXPECT_TRUE(readAll(raw).data == readFile(one));
    }
}

TEST_F(DecompressorFiles, PlainFilesReadUnchanged)
{
    // Shorter and longer than the bytes looked at for the format, and one that resembles none.
    for (const std::string &data : {std::string(), std::string("<"), std::string("\x1f"), content(300000, 3),
                                    std::string("BZ") + content(10, 4)}) {
        const std::string path = make("plain", data);
        Decompressor reader(path);
        ASSERT_TRUE(reader.isOpen());
        EXPECT_EQ(reader.format(), Format::PLAIN);
        // Pieces of 3 bytes are shorter than a magic number such as the 6 bytes of xz, so bytes
        // already taken in to detect the format must be handed out over several calls. "BZ" here
        // is followed by "<" and not by the "h" of bzip2.
        const ReadResult result = readAll(reader, 3);
        EXPECT_FALSE(result.failed);
        EXPECT_TRUE(result.data == data) << data.size();
    }
}

TEST_F(DecompressorFiles, DamagedDataIsAReadErrorNeverAShorterContent)
{
    const std::string plain = make("plain", content(400000, 5));
    for (const Tool &tool : TOOLS) {
        SCOPED_TRACE(tool.command);
        const std::string packed = readFile(compress(tool.command, plain, "packed"));
        // The pointers can be compared because tool refers to an element of TOOLS itself. gzip is
        // thus paired with an xz body and the other formats with a gzip body, so the body is
        // always of another format.
        const std::string other = readFile(compress(tool.command == TOOLS[0].command ? "xz" : "gzip -n", plain, "o"));
        std::string flipped = packed;
        // XOR with a nonzero value always changes the byte, whatever it was.
        flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x55);
        struct Case {
            const char *what;
            std::string data;
        };
        // The rows range from a missing body to a missing last byte. In a gzip file that byte
        // belongs to the length field of the trailer, so the whole content may already be decoded
        // and the read must still end in an error.
        const std::vector<Case> cases = {
            {"truncated in the middle", packed.substr(0, packed.size() / 2)},
            {"truncated by one byte", packed.substr(0, packed.size() - 1)},
            {"header only", packed.substr(0, 6)},
            {"this magic, the body of another format", packed.substr(0, 6) + other.substr(6)},
            {"a damaged byte", flipped},
            {"something else after the stream", packed + "<metadata/>"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            const std::string path = make("damaged", c.data);
            Decompressor reader(path);
            // Each row keeps the first 6 bytes, which cover the magic numbers of all four formats,
            // so the format is still recognised and the failure shows up while reading.
            EXPECT_EQ(reader.format(), tool.format);
            LogCapture log;
            const ReadResult result = readAll(reader);
            EXPECT_TRUE(result.failed) << result.data.size();
            EXPECT_TRUE(reader.failed());
            const std::vector<std::string> records = log.records();
            ASSERT_FALSE(records.empty());
            EXPECT_EQ(records.back(), "ERROR: failed while reading from '" + path + "'");
            // rfind with position 0 can match only at the start, so a result of 0 means that the
            // record begins with this text. The cause that follows differs between rows and is
            // left open.
            EXPECT_EQ(records.front().rfind(std::string("DEBUG: reading '") + path + "' as " +
                                                Decompressor::formatName(tool.format) + " data: ",
                                            0),
                      0u)
                << records.front();
            // Later reads fail without repeating the records.
            log.clear();
            char byte;
            // The error is sticky: the reader does not try again and does not present the failure
            // as an end of the content.
            EXPECT_EQ(reader.read(&byte, 1), -1);
            EXPECT_TRUE(log.records().empty());
        }
    }
}

TEST_F(DecompressorFiles, ContentAndDecoderMemoryAreBounded)
{
    // A few KiB of compressed zeros stand for 64 MiB: reading stops one byte past the bound.
    constexpr std::uint64_t BOUND = 1 << 20;
    const std::string exact = make("exact", content(BOUND, 6));
    ASSERT_EQ(runShell("head -c 67108864 /dev/zero > '" + m_dir.file("zeros") + "'"), 0);
    for (const Tool &tool : TOOLS) {
        SCOPED_TRACE(tool.command);
        struct Case {
            const char *what;
            std::string path;
            std::uint64_t bound;
            bool fails;
        };
        // The first two rows use the same content of 1048576 bytes. With that bound it must read
        // to the end, while with 1048575 the last byte is one too many.
        const std::vector<Case> cases = {
            {"content of exactly the bound", compress(tool.command, exact, "exact.packed"), BOUND, false},
            {"one byte beyond the bound", compress(tool.command, exact, "exact.packed"), BOUND - 1, true},
            {"a bomb", compress(tool.command, m_dir.file("zeros"), "bomb"), BOUND, true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            Decompressor reader(c.path, true, c.bound);
            LogCapture log;
            std::uint64_t total = 0;
            std::vector<char> buffer(1 << 16);
            ssize_t got = 0;
            while ((got = reader.read(buffer.data(), buffer.size())) > 0)
                total += static_cast<std::uint64_t>(got);
            // The loop ends on 0 or on a negative value, so got now tells a normal end from an
            // error.
            EXPECT_EQ(got < 0, c.fails);
            // This holds for failing rows too: content beyond the bound is never handed to the
            // caller.
            EXPECT_LE(total, c.bound);
            if (c.fails) {
                EXPECT_TRUE(log.contains("DEBUG: reading '" + c.path + "' as " + Decompressor::formatName(tool.format) +
                                         " data: more content than the bound allows"))
                    << log.text();
            }
        }
    }
    // Data that asks for more decoder memory than a device gives (an xz dictionary and a zstd
    // window of 128 MiB, written through a pipe so that the tools cannot shrink them).
    const std::string plain = make("plain", content(100000, 7));
    // The 27 is a power of two: 2 to the 27th is 134217728 bytes, the same 128 MiB as the xz
    // dictionary.
    const struct {
        const char *tool;
        Format format;
    } greedy[] = {{"xz --lzma2=dict=128MiB", Format::XZ}, {"zstd -q --long=27", Format::ZSTD}};
    for (const auto &row : greedy) {
        SCOPED_TRACE(row.tool);
        const std::string path = m_dir.file("greedy");
        ASSERT_EQ(runShell("cat '" + plain + "' | " + row.tool + " -c > '" + path + "'"), 0);
        Decompressor reader(path);
        EXPECT_EQ(reader.format(), row.format);
        LogCapture log;
        // The content has only 100000 bytes and no bound is passed, so the refusal comes from the
        // memory the packed data asks for and not from its size.
        const ReadResult result = readAll(reader);
        EXPECT_TRUE(result.failed);
        EXPECT_EQ(log.records().back(), "ERROR: failed while reading from '" + path + "'");
    }
}

TEST_F(DecompressorFiles, UnsupportedCompressionsAreRefusedAtOpen)
{
    // clang-format off
    const std::vector<std::pair<const char *, std::string>> table = {
        {"zchunk", std::string("\0ZCK1", 5) + content(40, 6)},
        {"lz4", std::string("\x04\x22\x4d\x18", 4) + content(40, 6)},
        {"lzip", "LZIP" + content(40, 6)},
        {"compress", "\x1f\x9d" + content(40, 6)},
        {"lzma", std::string("\x5d\0\0\x80\0", 5) + content(40, 6)},
    };
    // clang-format on
    for (const auto &[name, data] : table) {
        // Rows with zero bytes give the length of the literal, which would otherwise end at the
        // first of them. The "compress" row shares its first byte 0x1f with gzip, so one byte is
        // not enough to tell the formats apart.
        const std::string path = make(std::string("primary.xml.") + name, data);
        LogCapture log;
        Decompressor reader(path);
        EXPECT_FALSE(reader.isOpen()) << name;
        // The file itself opened without trouble; 0 tells a refused compression from a system
        // error such as ENOENT.
        EXPECT_EQ(reader.openError(), 0);
        char byte;
        EXPECT_EQ(reader.read(&byte, 1), -1);
        // The refusal is logged when the reader is built. The other two records come from the
        // read, which fails on a reader that is not open.
        EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: unsupported compression of '" + path + "'",
                                                           "DEBUG: reading '" + path + "' as plain data: not open",
                                                           "ERROR: failed while reading from '" + path + "'"}))
            << name;
        // The stored bytes can still be read, for the checksum of the file as fetched.
        Decompressor raw(path, false);
        EXPECT_TRUE(readAll(raw).data == data);
    }
}

TEST_F(DecompressorFiles, OpenAndReadErrorsOfTheFile)
{
    // One capture spans both readers. The missing file logs nothing and leaves its report to the
    // caller through openError, so both records at the end belong to the directory.
    LogCapture log;
    Decompressor missing(m_dir.file("missing"));
    EXPECT_FALSE(missing.isOpen());
    EXPECT_EQ(missing.openError(), ENOENT);
    EXPECT_TRUE(log.records().empty());

    // A directory opens but cannot be read.
    Decompressor directory(m_dir.path());
    ASSERT_TRUE(directory.isOpen());
    EXPECT_TRUE(readAll(directory).failed);
    EXPECT_EQ(log.records(),
              (std::vector<std::string>{"DEBUG: reading '" + m_dir.path() + "' as plain data: " + "Is a directory",
                                        "ERROR: failed while reading from '" + m_dir.path() + "'"}));
}

}  // namespace
