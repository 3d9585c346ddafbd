#include "package/Checksum.h"

#include "package/Decompressor.h"
#include "support/Logger.h"

// The hash functions' own entry points (see HashFunction below), which OpenSSL 3 marks as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace {

// Whether the MD5 warning has been given in this process.
bool s_bMd5Warned = false;

// Files are read in large blocks: one system call and one digest update per block keeps
// the digest at the speed of the hash itself rather than of the calls around it.
constexpr std::size_t READ_BLOCK = std::size_t{128} * 1024;

std::string systemErrorText(int error)
{
    char buffer[256];
    // GNU strerror_r returns the text, which may or may not be the buffer.
    const char *text = strerror_r(error, buffer, sizeof(buffer));
    return text ? text : "";
}

// A hash function's own entry points. A digest fetched by name through EVP would start
// OpenSSL's provider machinery and read its configuration first: some 2 MB of the library
// stay resident for the rest of the run then, on a device whose run otherwise needs OpenSSL
// for nothing but these digests (TLS starts it only for an https repository). These are the
// same assembler code that EVP's providers call.
template <class Context>
struct HashFunction {
    const char *name;  // for the records
    int (*init)(Context *);
    int (*update)(Context *, const void *, std::size_t);
    int (*final)(unsigned char *, Context *);
    std::size_t size;
};

constexpr HashFunction<SHA_CTX> SHA1_HASH{"SHA-1", SHA1_Init, SHA1_Update, SHA1_Final, SHA_DIGEST_LENGTH};
constexpr HashFunction<SHA256_CTX> SHA224_HASH{"SHA-224", SHA224_Init, SHA224_Update, SHA224_Final,
                                               SHA224_DIGEST_LENGTH};
constexpr HashFunction<SHA256_CTX> SHA256_HASH{"SHA-256", SHA256_Init, SHA256_Update, SHA256_Final,
                                               SHA256_DIGEST_LENGTH};
constexpr HashFunction<SHA512_CTX> SHA384_HASH{"SHA-384", SHA384_Init, SHA384_Update, SHA384_Final,
                                               SHA384_DIGEST_LENGTH};
constexpr HashFunction<SHA512_CTX> SHA512_HASH{"SHA-512", SHA512_Init, SHA512_Update, SHA512_Final,
                                               SHA512_DIGEST_LENGTH};

// The hash functions of the checksum types, as repository tools name them.
enum class HashType { NONE, SHA1, SHA224, SHA256, SHA384, SHA512 };

// NONE for any other type (compared exactly) and for MD5, which is no longer safe against a
// forger.
HashType hashTypeOf(std::string_view type)
{
    // clang-format off
    static constexpr std::pair<std::string_view, HashType> TYPES[] = {
        {"sha", HashType::SHA1}, {"sha1", HashType::SHA1}, {"sha224", HashType::SHA224},
        {"sha256", HashType::SHA256}, {"sha384", HashType::SHA384}, {"sha512", HashType::SHA512},
    };
    // clang-format on
    for (const auto &[name, hash] : TYPES)
        if (name == type)
            return hash;
    return HashType::NONE;
}

bool hashFailed(const std::string &path)
{
    if (isLogged(ERROR))
        logMessage(ERROR, "failed computing hash for '%s'", path.c_str());
    return false;
}

// The digest of the file's stored bytes, or of the open content of a compressed file (a plain
// one reads unchanged).
template <class Context>
bool hashFile(const HashFunction<Context> &hash, const std::string &path, bool decompress,
              std::vector<unsigned char> &digest, std::uint64_t maxContent)
{
    Context context;
    if (hash.init(&context) != 1) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed initializing hash function '%s'", hash.name);
        return false;
    }
    digest.assign(hash.size, 0);

    Decompressor file(path, decompress, maxContent);
    if (!file.isOpen()) {
        // An unsupported compression has been reported by the reader.
        if (file.openError() != 0 && isLogged(ERROR))
            logMessage(ERROR, "failed opening '%s' for checksumming (%s)", path.c_str(),
                       systemErrorText(file.openError()).c_str());
        return false;
    }

    std::unique_ptr<unsigned char[]> buffer = std::make_unique_for_overwrite<unsigned char[]>(READ_BLOCK);
    for (;;) {
        const ssize_t got = file.read(buffer.get(), READ_BLOCK);
        // The reader has written the read error.
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (hash.update(&context, buffer.get(), static_cast<std::size_t>(got)) != 1)
            return hashFailed(path);
    }
    if (hash.final(digest.data(), &context) != 1)
        return hashFailed(path);
    return true;
}

// The forms of a stored digest: its bytes from lower-case or upper-case digits, or the text.
constexpr char DIGEST_LOWER = 'l';
constexpr char DIGEST_UPPER = 'u';
constexpr char DIGEST_TEXT = 't';

int hexValue(char c, char ten)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= ten && c <= ten + 5)
        return c - ten + 10;
    return -1;
}

}  // namespace

DigestText::DigestText(std::string_view text)
{
    if (text.empty())
        return;
    std::string stored;
    // One case throughout: letters of the other case make it a text to keep as it is.
    const bool upper = text.find_first_of("ABCDEF") != std::string_view::npos;
    const char ten = upper ? 'A' : 'a';
    if (text.size() % 2 == 0) {
        stored.reserve(1 + text.size() / 2);
        stored += upper ? DIGEST_UPPER : DIGEST_LOWER;
        for (std::size_t i = 0; i < text.size(); i += 2) {
            const int high = hexValue(text[i], ten);
            const int low = hexValue(text[i + 1], ten);
            if (high < 0 || low < 0) {
                stored.clear();
                break;
            }
            stored += static_cast<char>(high << 4 | low);
        }
    }
    if (stored.empty()) {
        stored = DIGEST_TEXT;
        stored += text;
    }
    m_stored = stored;
}

std::string DigestText::str() const
{
    const std::string_view stored = m_stored.view();
    if (stored.empty())
        return {};
    if (stored[0] == DIGEST_TEXT)
        return std::string(stored.substr(1));
    const char *digits = stored[0] == DIGEST_UPPER ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text;
    text.reserve(2 * (stored.size() - 1));
    for (char byte : stored.substr(1)) {
        const auto value = static_cast<unsigned char>(byte);
        text += digits[value >> 4];
        text += digits[value & 0x0f];
    }
    return text;
}

void Checksum::resetMd5Warning()
{
    s_bMd5Warned = false;
}

std::string toHex(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string toHex(const std::vector<unsigned char> &bytes)
{
    return toHex(bytes.data(), bytes.size());
}

bool Checksum::computeDigest(const std::string &path, bool decompress, std::vector<unsigned char> &digest,
                             std::uint64_t maxContent) const
{
    const HashType hashType = hashTypeOf(m_sType);
    if (hashType == HashType::NONE) {
        if (m_sType == "md5") {
            if (!s_bMd5Warned) {
                s_bMd5Warned = true;
                if (isLogged(WARNING))
                    logMessage(WARNING, "encountered insecure MD5 checksums: discarding them");
            }
        } else if (isLogged(ERROR)) {
            logMessage(ERROR, "unsupported checksum type '%s'", m_sType.c_str());
        }
        return false;
    }

    switch (hashType) {
    case HashType::SHA1:
        return hashFile(SHA1_HASH, path, decompress, digest, maxContent);
    case HashType::SHA224:
        return hashFile(SHA224_HASH, path, decompress, digest, maxContent);
    case HashType::SHA256:
        return hashFile(SHA256_HASH, path, decompress, digest, maxContent);
    case HashType::SHA384:
        return hashFile(SHA384_HASH, path, decompress, digest, maxContent);
    case HashType::SHA512:
        return hashFile(SHA512_HASH, path, decompress, digest, maxContent);
    case HashType::NONE:
        break;
    }
    return false;
}

namespace {

bool verifyDigest(const Checksum &checksum, const std::string &path, bool decompress,
                  std::uint64_t maxContent = Decompressor::MAX_CONTENT)
{
    if (checksum.m_sValue.empty()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "attempted to check an empty checksum");
        return false;
    }
    std::vector<unsigned char> digest;
    if (!checksum.computeDigest(path, decompress, digest, maxContent))
        return false;
    std::string computed = toHex(digest);
    bool match = computed == checksum.m_sValue;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "'%s' checksum of '%s' (%s) %s against %s", checksum.m_sType.c_str(), path.c_str(),
                   computed.c_str(), match ? "checks" : "FAILS", checksum.m_sValue.str().c_str());
    return match;
}

}  // namespace

bool Checksum::verify(const std::string &path) const
{
    return verifyDigest(*this, path, false);
}

bool Checksum::verifyUncompressed(const std::string &path, std::uint64_t maxContent) const
{
    return verifyDigest(*this, path, true, maxContent);
}
