#include "package/Decompressor.h"

#include "support/Logger.h"

#define ZLIB_CONST
#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Compressed input is taken from the file in large blocks: one system call per block.
constexpr std::size_t INPUT_BLOCK = std::size_t{128} * 1024;
// Enough leading bytes to tell every format below apart.
constexpr std::size_t MAGIC_SIZE = 6;
// A zstd frame names its window, which the decoder allocates: 2^25 bytes are within the limit.
constexpr int ZSTD_WINDOW_LOG_MAX = 25;
static_assert((std::uint64_t{1} << ZSTD_WINDOW_LOG_MAX) <= Decompressor::DECODER_MEMORY_LIMIT);

bool startsWith(const unsigned char *data, std::size_t size, const char *magic, std::size_t magicSize)
{
    return size >= magicSize && std::memcmp(data, magic, magicSize) == 0;
}

bool isGzip(const unsigned char *data, std::size_t size)
{
    return startsWith(data, size, "\x1f\x8b", 2);
}

bool isBzip2(const unsigned char *data, std::size_t size)
{
    return startsWith(data, size, "BZh", 3);
}

bool isXz(const unsigned char *data, std::size_t size)
{
    return startsWith(data, size,
                      "\xfd"
                      "7zXZ\0",
                      6);
}

// A zstd frame, or a skippable frame (magic 0x184D2A50 to 0x184D2A5F, little-endian).
bool isZstd(const unsigned char *data, std::size_t size)
{
    return startsWith(data, size, "\x28\xb5\x2f\xfd", 4) ||
           (size >= 4 && (data[0] & 0xf0) == 0x50 && startsWith(data + 1, size - 1, "\x2a\x4d\x18", 3));
}

// Compressions that repository tools write but this reader does not decode: zchunk, lz4 frames,
// lzip, Unix compress and the legacy lzma format.
bool isUnsupported(const unsigned char *data, std::size_t size)
{
    return startsWith(data, size, "\0ZCK1", 5) || startsWith(data, size, "\x04\x22\x4d\x18", 4) ||
           startsWith(data, size, "LZIP", 4) || startsWith(data, size, "\x1f\x9d", 2) ||
           startsWith(data, size, "\x5d\0\0", 3);
}

}  // namespace

// One decoder. decode() consumes from the input and produces into the output, advancing both;
// it tells whether the current stream ended. atEnd says that no more input follows, so the
// decoder may finish. restart() starts a further stream when the input begins with one, as
// gzip and bzip2 files may hold several streams one after the other.
class Decompressor::Codec {
public:
    enum class Step { MORE, END, ERROR };

    virtual ~Codec() = default;
    virtual bool isReady() const = 0;
    virtual Step decode(const unsigned char *&in, std::size_t &inSize, bool atEnd, unsigned char *&out,
                        std::size_t &outSize) = 0;
    virtual bool restart(const unsigned char *in, std::size_t inSize) = 0;
    virtual const char *errorText() const = 0;
};

namespace {

using Step = Decompressor::Codec::Step;

// The libraries count in unsigned int; the buffers here never exceed it, but a caller's may.
unsigned int clampToUInt(std::size_t size)
{
    return static_cast<unsigned int>(std::min<std::size_t>(size, UINT_MAX));
}

class GzipCodec final : public Decompressor::Codec {
public:
    // 16 + MAX_WBITS: a gzip wrapper, not a bare zlib stream.
    GzipCodec() { m_bReady = inflateInit2(&m_stream, 16 + MAX_WBITS) == Z_OK; }
    ~GzipCodec() override
    {
        if (m_bReady)
            inflateEnd(&m_stream);
    }
    bool isReady() const override { return m_bReady; }

    Step decode(const unsigned char *&in, std::size_t &inSize, bool, unsigned char *&out, std::size_t &outSize) override
    {
        m_stream.next_in = in;
        m_stream.avail_in = clampToUInt(inSize);
        m_stream.next_out = out;
        m_stream.avail_out = clampToUInt(outSize);
        const unsigned int inBefore = m_stream.avail_in;
        const unsigned int outBefore = m_stream.avail_out;
        const int result = inflate(&m_stream, Z_NO_FLUSH);
        in += inBefore - m_stream.avail_in;
        inSize -= inBefore - m_stream.avail_in;
        out += outBefore - m_stream.avail_out;
        outSize -= outBefore - m_stream.avail_out;
        if (result == Z_STREAM_END)
            return Step::END;
        if (result == Z_OK || result == Z_BUF_ERROR)
            return Step::MORE;
        m_sError = m_stream.msg ? m_stream.msg : zError(result);
        return Step::ERROR;
    }

    bool restart(const unsigned char *in, std::size_t inSize) override
    {
        return isGzip(in, inSize) && inflateReset(&m_stream) == Z_OK;
    }
    const char *errorText() const override { return m_sError; }

private:
    z_stream m_stream{};
    bool m_bReady = false;
    const char *m_sError = "";
};

class XzCodec final : public Decompressor::Codec {
public:
    // Concatenated streams and their padding are handled by liblzma itself.
    XzCodec()
    {
        m_bReady = lzma_stream_decoder(&m_stream, Decompressor::DECODER_MEMORY_LIMIT, LZMA_CONCATENATED) == LZMA_OK;
    }
    ~XzCodec() override { lzma_end(&m_stream); }
    bool isReady() const override { return m_bReady; }

    Step decode(const unsigned char *&in, std::size_t &inSize, bool atEnd, unsigned char *&out,
                std::size_t &outSize) override
    {
        m_stream.next_in = in;
        m_stream.avail_in = inSize;
        m_stream.next_out = out;
        m_stream.avail_out = outSize;
        const lzma_ret result = lzma_code(&m_stream, atEnd ? LZMA_FINISH : LZMA_RUN);
        in = m_stream.next_in;
        inSize = m_stream.avail_in;
        out = m_stream.next_out;
        outSize = m_stream.avail_out;
        switch (result) {
        case LZMA_STREAM_END:
            return Step::END;
        case LZMA_OK:
        case LZMA_BUF_ERROR:
            return Step::MORE;
        case LZMA_MEMLIMIT_ERROR:
            m_sError = "needs more memory than allowed";
            break;
        case LZMA_FORMAT_ERROR:
            m_sError = "not in xz format";
            break;
        case LZMA_OPTIONS_ERROR:
            m_sError = "unsupported options";
            break;
        case LZMA_DATA_ERROR:
            m_sError = "corrupt data";
            break;
        case LZMA_MEM_ERROR:
            m_sError = "out of memory";
            break;
        default:
            m_sError = "decoder error";
            break;
        }
        return Step::ERROR;
    }

    // liblzma reads every further stream itself and ends only with the input.
    bool restart(const unsigned char *, std::size_t) override { return false; }
    const char *errorText() const override { return m_sError; }

private:
    lzma_stream m_stream = LZMA_STREAM_INIT;
    bool m_bReady = false;
    const char *m_sError = "";
};

class Bzip2Codec final : public Decompressor::Codec {
public:
    Bzip2Codec() { m_bReady = BZ2_bzDecompressInit(&m_stream, 0, 0) == BZ_OK; }
    ~Bzip2Codec() override
    {
        if (m_bReady)
            BZ2_bzDecompressEnd(&m_stream);
    }
    bool isReady() const override { return m_bReady; }

    Step decode(const unsigned char *&in, std::size_t &inSize, bool, unsigned char *&out, std::size_t &outSize) override
    {
        // libbz2 takes char pointers but only reads the input.
        m_stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(in));
        m_stream.avail_in = clampToUInt(inSize);
        m_stream.next_out = reinterpret_cast<char *>(out);
        m_stream.avail_out = clampToUInt(outSize);
        const unsigned int inBefore = m_stream.avail_in;
        const unsigned int outBefore = m_stream.avail_out;
        const int result = BZ2_bzDecompress(&m_stream);
        in += inBefore - m_stream.avail_in;
        inSize -= inBefore - m_stream.avail_in;
        out += outBefore - m_stream.avail_out;
        outSize -= outBefore - m_stream.avail_out;
        if (result == BZ_STREAM_END)
            return Step::END;
        if (result == BZ_OK)
            return Step::MORE;
        m_sError = result == BZ_MEM_ERROR ? "out of memory" : "corrupt data";
        return Step::ERROR;
    }

    bool restart(const unsigned char *in, std::size_t inSize) override
    {
        if (!isBzip2(in, inSize))
            return false;
        BZ2_bzDecompressEnd(&m_stream);
        m_stream = bz_stream{};
        m_bReady = BZ2_bzDecompressInit(&m_stream, 0, 0) == BZ_OK;
        return m_bReady;
    }
    const char *errorText() const override { return m_sError; }

private:
    bz_stream m_stream{};
    bool m_bReady = false;
    const char *m_sError = "";
};

class ZstdCodec final : public Decompressor::Codec {
public:
    ZstdCodec() : m_pStream(ZSTD_createDStream())
    {
        if (m_pStream &&
            ZSTD_isError(ZSTD_DCtx_setParameter(m_pStream, ZSTD_d_windowLogMax, ZSTD_WINDOW_LOG_MAX)) != 0) {
            ZSTD_freeDStream(m_pStream);
            m_pStream = nullptr;
        }
    }
    ~ZstdCodec() override { ZSTD_freeDStream(m_pStream); }
    bool isReady() const override { return m_pStream != nullptr; }

    Step decode(const unsigned char *&in, std::size_t &inSize, bool, unsigned char *&out, std::size_t &outSize) override
    {
        ZSTD_inBuffer input{in, inSize, 0};
        ZSTD_outBuffer output{out, outSize, 0};
        const std::size_t result = ZSTD_decompressStream(m_pStream, &output, &input);
        in += input.pos;
        inSize -= input.pos;
        out += output.pos;
        outSize -= output.pos;
        if (ZSTD_isError(result)) {
            m_sError = ZSTD_getErrorName(result);
            return Step::ERROR;
        }
        // 0: a frame is complete and all of its content has been handed out.
        return result == 0 ? Step::END : Step::MORE;
    }

    // The stream decoder starts the next frame by itself once one is complete.
    bool restart(const unsigned char *in, std::size_t inSize) override { return isZstd(in, inSize); }
    const char *errorText() const override { return m_sError; }

private:
    ZSTD_DStream *m_pStream;
    const char *m_sError = "";
};

}  // namespace

Decompressor::Decompressor(const std::string &path, bool decode, std::uint64_t maxContent)
    : m_sPath(path), m_iMaxContent(maxContent), m_pInput(std::make_unique_for_overwrite<unsigned char[]>(INPUT_BLOCK))
{
    m_fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!m_fd.isOpen()) {
        m_iOpenError = errno;
        return;
    }
    if (!decode)
        return;
    // The leading bytes stay in the input buffer: they are the start of the content either way.
    // A read error here is reported by the first read.
    while (m_iInputEnd < MAGIC_SIZE && !m_bEndOfFile && fill()) {
    }
    const unsigned char *head = m_pInput.get();
    if (isGzip(head, m_iInputEnd)) {
        m_format = Format::GZIP;
        m_pCodec = std::make_unique<GzipCodec>();
    } else if (isXz(head, m_iInputEnd)) {
        m_format = Format::XZ;
        m_pCodec = std::make_unique<XzCodec>();
    } else if (isBzip2(head, m_iInputEnd)) {
        m_format = Format::BZIP2;
        m_pCodec = std::make_unique<Bzip2Codec>();
    } else if (isZstd(head, m_iInputEnd)) {
        m_format = Format::ZSTD;
        m_pCodec = std::make_unique<ZstdCodec>();
    } else if (isUnsupported(head, m_iInputEnd)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "unsupported compression of '%s'", m_sPath.c_str());
        m_fd.reset();
    }
}

Decompressor::~Decompressor() = default;

const char *Decompressor::formatName(Format format)
{
    switch (format) {
    case Format::GZIP:
        return "gzip";
    case Format::XZ:
        return "xz";
    case Format::BZIP2:
        return "bzip2";
    case Format::ZSTD:
        return "zstd";
    case Format::PLAIN:
        break;
    }
    return "plain";
}

bool Decompressor::fill()
{
    if (m_iInputStart == m_iInputEnd)
        m_iInputStart = m_iInputEnd = 0;
    if (m_iInputEnd == INPUT_BLOCK) {
        // Keep what is left at the front; the codecs consume whole blocks, so this moves little.
        std::memmove(m_pInput.get(), m_pInput.get() + m_iInputStart, m_iInputEnd - m_iInputStart);
        m_iInputEnd -= m_iInputStart;
        m_iInputStart = 0;
        if (m_iInputEnd == INPUT_BLOCK)
            return true;
    }
    for (;;) {
        const ssize_t got = ::read(m_fd.get(), m_pInput.get() + m_iInputEnd, INPUT_BLOCK - m_iInputEnd);
        if (got > 0) {
            m_iInputEnd += static_cast<std::size_t>(got);
            return true;
        }
        if (got == 0) {
            m_bEndOfFile = true;
            return true;
        }
        if (errno != EINTR)
            return false;
    }
}

ssize_t Decompressor::fail(const char *detail)
{
    m_bFailed = true;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "reading '%s' as %s data: %s", m_sPath.c_str(), formatName(m_format), detail);
    if (isLogged(ERROR))
        logMessage(ERROR, "failed while reading from '%s'", m_sPath.c_str());
    return -1;
}

ssize_t Decompressor::read(void *buffer, std::size_t size)
{
    if (m_bFailed)
        return -1;
    if (!m_fd.isOpen())
        return fail("not open");
    if (size == 0)
        return 0;
    // Reads larger than this gain nothing and would not fit the result type.
    size = std::min<std::size_t>(size, SSIZE_MAX);
    unsigned char *out = static_cast<unsigned char *>(buffer);

    if (!m_pCodec) {
        // Plain content: the bytes looked at for the format first, then the file itself.
        if (m_iInputStart < m_iInputEnd) {
            const std::size_t count = std::min(size, m_iInputEnd - m_iInputStart);
            std::memcpy(out, m_pInput.get() + m_iInputStart, count);
            m_iInputStart += count;
            return static_cast<ssize_t>(count);
        }
        for (;;) {
            const ssize_t got = ::read(m_fd.get(), out, size);
            if (got >= 0)
                return got;
            if (errno != EINTR)
                return fail(errnoText().c_str());
        }
    }

    if (!m_pCodec->isReady())
        return fail("cannot set up the decoder");
    for (;;) {
        if (m_iInputStart == m_iInputEnd && !m_bEndOfFile && !fill())
            return fail(errnoText().c_str());
        if (m_bStreamEnded) {
            // Only another stream of the same format may follow one: anything else is not the
            // content the checksums speak of.
            while (m_iInputEnd - m_iInputStart < MAGIC_SIZE && !m_bEndOfFile) {
                if (!fill())
                    return fail(errnoText().c_str());
            }
            if (m_iInputStart == m_iInputEnd)
                return 0;
            if (!m_pCodec->restart(m_pInput.get() + m_iInputStart, m_iInputEnd - m_iInputStart))
                return fail("data after the end of the compressed stream");
            m_bStreamEnded = false;
        }
        const unsigned char *in = m_pInput.get() + m_iInputStart;
        std::size_t inSize = m_iInputEnd - m_iInputStart;
        unsigned char *next = out;
        // One byte beyond the bound is room enough to tell content that goes beyond it.
        const std::uint64_t remaining = m_iMaxContent - m_iProduced;
        const std::size_t offered = remaining < size ? static_cast<std::size_t>(remaining) + 1 : size;
        std::size_t room = offered;
        const Codec::Step step = m_pCodec->decode(in, inSize, m_bEndOfFile, next, room);
        const std::size_t consumed = (m_iInputEnd - m_iInputStart) - inSize;
        m_iInputStart += consumed;
        const std::size_t produced = offered - room;
        if (step == Codec::Step::ERROR)
            return fail(m_pCodec->errorText());
        m_iProduced += produced;
        if (m_iProduced > m_iMaxContent)
            return fail("more content than the bound allows");
        if (step == Codec::Step::END)
            m_bStreamEnded = true;
        if (produced > 0)
            return static_cast<ssize_t>(produced);
        if (step != Codec::Step::MORE || consumed > 0)
            continue;
        // The decoder took nothing and gave nothing: it waits for input that never comes.
        if (m_bEndOfFile)
            return fail("truncated");
        if (m_iInputStart == 0 && m_iInputEnd == INPUT_BLOCK)
            return fail("no progress");
        if (!fill())
            return fail(errnoText().c_str());
    }
}
