#pragma once

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Reads the open content of a repository file as a stream: gzip, xz, bzip2 and zstd data is
// decompressed, anything else is read as it is. The format is taken from the first bytes of
// the content, never from the file name, since a mirror may serve any name.
//
// A file in a compression that is recognised but not supported (zchunk, lz4, ...) cannot be
// read: the constructor writes ERROR "unsupported compression of '%s'" and the reader stays
// closed. Damaged or truncated compressed data is a read error, never a shorter content.
//
// A few KiB of compressed data can stand for any amount of content, and a decoder's memory is
// what the data asks for: the decoded content is bounded (maxContent bytes), and so is the
// memory of the xz and zstd decoders (DECODER_MEMORY_LIMIT); going beyond is a read error.
class Decompressor {
public:
    enum class Format { PLAIN, GZIP, XZ, BZIP2, ZSTD };

    // The most decoded content of any one repository file: many times what the package list of
    // a device's repository holds decompressed.
    static constexpr std::uint64_t MAX_CONTENT = std::uint64_t{1} << 30;
    // The most memory the xz or zstd decoder of one file may take: enough for the presets of
    // the usual tools (xz up to -8, 33 MiB; zstd up to level 19 and a 32 MiB window).
    static constexpr std::uint64_t DECODER_MEMORY_LIMIT = std::uint64_t{48} * 1024 * 1024;

    // decode false reads the stored bytes unchanged, whatever they hold. maxContent bounds the
    // decoded content (not the stored bytes of a plain file, which the download bounded).
    explicit Decompressor(const std::string &path, bool decode = true, std::uint64_t maxContent = MAX_CONTENT);
    ~Decompressor();
    Decompressor(const Decompressor &) = delete;
    Decompressor &operator=(const Decompressor &) = delete;

    // False when the file could not be opened (see openError) or its compression is not supported.
    bool isOpen() const { return m_fd.isOpen(); }
    // The errno of a failed open; 0 when the file was opened (or refused for its compression).
    int openError() const { return m_iOpenError; }
    Format format() const { return m_format; }
    // True once a read failed.
    bool failed() const { return m_bFailed; }

    // Up to size bytes of the open content: the number read, 0 at the end of the content, or -1
    // after ERROR "failed while reading from '%s'" (the file, its data, a bound or a closed reader).
    // Once an error was reported every later read fails without a record.
    ssize_t read(void *buffer, std::size_t size);

    // "plain", "gzip", "xz", "bzip2", "zstd".
    static const char *formatName(Format format);

    // The decoder of one format; defined with the compression libraries.
    class Codec;

private:
    bool fill();
    ssize_t fail(const char *detail);

    std::string m_sPath;
    UniqueFd m_fd;
    int m_iOpenError = 0;
    Format m_format = Format::PLAIN;
    bool m_bFailed = false;
    bool m_bEndOfFile = false;
    bool m_bStreamEnded = false;  // the codec finished a stream; another may follow
    std::uint64_t m_iMaxContent;
    std::uint64_t m_iProduced = 0;  // decoded bytes handed out so far
    // Compressed input read from the file and not yet consumed by the codec.
    std::unique_ptr<unsigned char[]> m_pInput;
    std::size_t m_iInputStart = 0;
    std::size_t m_iInputEnd = 0;
    std::unique_ptr<Codec> m_pCodec;
};
