#pragma once

#include "package/Decompressor.h"
#include "package/PoolString.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The expected digest of a checksum, as the metadata gives it. A text of hexadecimal digits of
// one case (what repository tools write) is kept as its bytes, half the size of the text, with
// its case; any other text as it is. str() gives back the text exactly as given either way.
class DigestText {
public:
    DigestText() = default;
    DigestText(std::string_view text);
    DigestText(const std::string &text) : DigestText(std::string_view(text)) {}
    DigestText(const char *text) : DigestText(std::string_view(text ? text : "")) {}

    bool empty() const { return m_stored.empty(); }
    std::string str() const;
    operator std::string() const { return str(); }

    // Equal texts are stored alike.
    friend bool operator==(const DigestText &a, const DigestText &b) { return a.m_stored == b.m_stored; }
    friend bool operator==(const DigestText &a, std::string_view b) { return a.str() == b; }
    friend bool operator==(const DigestText &a, const std::string &b) { return a.str() == b; }
    friend bool operator==(const DigestText &a, const char *b) { return a.str() == std::string_view(b ? b : ""); }
    friend std::string operator+(const std::string &a, const DigestText &b) { return a + b.str(); }
    friend std::string operator+(const DigestText &a, const char *b) { return a.str() + b; }

private:
    PoolText m_stored;  // a form byte (see Checksum.cpp), then the digest's bytes or the text
};

// A checksum type and the expected digest of a file, as repository metadata gives them.
// Accepted types, compared exactly: "sha" and "sha1" (SHA-1), "sha224", "sha256", "sha384" and
// "sha512"; "md5" is refused with a one-time WARNING, anything else with an ERROR.
struct Checksum {
    DigestText m_sValue;  // expected digest, hexadecimal text exactly as given
    PoolString m_sType;   // checksum type name exactly as given

    // True when the digest of the file's stored bytes equals m_sValue.
    [[nodiscard]] bool verify(const std::string &path) const;
    // The same for the file's open content: gzip, xz, bzip2 or zstd data is decompressed, a
    // file that is not compressed is read unchanged (see Decompressor). Content beyond
    // maxContent bytes fails the check as soon as it is decoded.
    [[nodiscard]] bool verifyUncompressed(const std::string &path,
                                          std::uint64_t maxContent = Decompressor::MAX_CONTENT) const;
    // The digest of the file with the hash function of m_sType; true on success.
    [[nodiscard]] bool computeDigest(const std::string &path, bool decompress, std::vector<unsigned char> &digest,
                                     std::uint64_t maxContent = Decompressor::MAX_CONTENT) const;

    // Forgets that the MD5 warning was given (tests only).
    static void resetMd5Warning();

    bool operator==(const Checksum &other) const = default;
};

// Lower-case hexadecimal text, two characters per byte, high nibble first.
std::string toHex(const unsigned char *bytes, std::size_t size);
std::string toHex(const std::vector<unsigned char> &bytes);
