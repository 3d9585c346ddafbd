#include "net/DeviceIdentity.h"

#include "support/FileHandles.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/UniqueFd.h"
#include "support/Version.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// ---------------------------------------------------------------------------------------------
// Secret data layout and password alphabet of this device family. Servers of the family
// derive the same password from the same EEPROM content, so these values are fixed here,
// in this one place, and must never change.
//
// A secret data record is the first 21 bytes of an EEPROM data file. Bytes 16 to 20 of
// each record hold the board's hardware revision as five characters, "MM-mm". Boards of
// hardware revision 2.12 were shipped with a core EEPROM (the first record) that still
// says "01-01" while the second record says "02-12"; for them the last two characters of
// the first record's field are replaced by "12" before hashing, which gives the record
// the servers registered for those boards.
// The password takes each of the first 12 MD5 digest octets' low 6 bits as an index into
// the 64-character alphabet below (the URL-safe base64 alphabet).
constexpr std::size_t SECRET_RECORD_SIZE = 21;
constexpr std::size_t REVISION_FIELD_OFFSET = 16;
constexpr std::size_t REVISION_FIELD_SIZE = 5;
constexpr const char *WORKAROUND_SECOND_FIELD = "02-12";
constexpr const char *WORKAROUND_FIRST_FIELD = "01-01";
constexpr std::size_t WORKAROUND_REPLACED_OFFSET = 3;  // within the field
constexpr const char *WORKAROUND_REPLACEMENT = "12";   // two characters
// An array rather than a pointer, so that sizeof in the check below counts its characters, 64 plus
// the terminator.
constexpr char PASSWORD_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::size_t PASSWORD_LENGTH = 12;
// ---------------------------------------------------------------------------------------------

static_assert(sizeof(PASSWORD_ALPHABET) == 64 + 1, "the password alphabet has 64 characters");
// The field fills the record to its last byte, 16 + 5 = 21; moving or widening it would make the
// comparisons read beyond the record.
static_assert(REVISION_FIELD_OFFSET + REVISION_FIELD_SIZE <= SECRET_RECORD_SIZE);
static_assert(WORKAROUND_REPLACED_OFFSET + 2 <= REVISION_FIELD_SIZE);

// EVP_MD_fetch() returns a reference that the caller owns, so it has to be released, unlike the
// constant digests such as EVP_md5().
struct MdDeleter {
    void operator()(EVP_MD *md) const noexcept { EVP_MD_free(md); }
};
struct MdContextDeleter {
    void operator()(EVP_MD_CTX *context) const noexcept { EVP_MD_CTX_free(context); }
};

// A buffer of secret bytes, wiped when it goes out of scope.
template <std::size_t N>
struct SecretBuffer {
    std::array<unsigned char, N> bytes{};
    // Being a destructor, this also covers the early returns of the functions that hold such a
    // buffer.
    ~SecretBuffer() { explicit_bzero(bytes.data(), bytes.size()); }
};

// Maps the Hardware word of the CPU information to a platform constant; the comparison is exact,
// including upper and lower case.
struct Platform {
    const char *name;
    int value;
};
constexpr Platform PLATFORMS[] = {
    {"Tarvel", PLATFORM_TARVEL},
    {"Moriel", PLATFORM_MORIEL},
    {"ulmetra", PLATFORM_ULMETRA},
};

// Reads exactly size bytes from the start of the file; false when it has fewer or fails.
bool readRecord(const std::string &path, unsigned char *out, std::size_t size)
{
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen()) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed opening secret data file '%s': %s", path.c_str(), errnoText().c_str());
        return false;
    }
    // A file shorter than the record counts as unreadable. Bytes already written to out do no
    // harm, as the caller reuses the same slot for its next path.
    if (!readExactly(fd.get(), out, size)) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed reading data from '%s'", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

// The order is part of the password: records are hashed in the order in which their files are
// found here, and the first one read is treated as the core EEPROM. Reordering the list can change
// the password of a device.
const std::vector<std::string> &secretDataPaths()
{
    static const std::vector<std::string> paths = {
        "/sys/bus/i2c/drivers/Tarvel-EEPROM/0-0050/data", "/sys/bus/i2c/drivers/Tarvel-EEPROM/0-0052/data",
        "/sys/bus/i2c/drivers/Tarvel-EEPROM/0-0053/data", "/sys/bus/i2c/drivers/qel-eeprom/1-0052/data",
        "/sys/bus/i2c/drivers/qel-eeprom/1-001e/data",
    };
    return paths;
}

DeviceIdentity readCpuInfo(const std::string &path)
{
    DeviceIdentity identity;
    FilePtr file(fopen(path.c_str(), "rb"));
    if (!file) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed opening '%s' for initialization: '%s'", path.c_str(), errnoText().c_str());
        return identity;
    }
    char line[128];
    while (fgets(line, sizeof line, file.get())) {
        if (std::strncmp(line, "Serial", 6) == 0) {
            char value[64];
            if (sscanf(line, "%*s %*s %63s", value) == 1)
                identity.serial = value;
            else if (isLogged(DEBUG))
                logMessage(DEBUG, "malformed Serial line in '%s'", path.c_str());
        } else if (std::strncmp(line, "Revision", 8) == 0) {
            char value[9];
            if (sscanf(line, "%*s %*s %8s", value) == 1)
                identity.revision = value;
            else if (isLogged(DEBUG))
                logMessage(DEBUG, "malformed Revision line in '%s'", path.c_str());
        } else if (std::strncmp(line, "Hardware", 8) == 0) {
            char value[16];
            if (sscanf(line, "%*s %*s %15s", value) == 1) {
                identity.platform = PLATFORM_UNKNOWN;
                bool known = false;
                for (const Platform &platform : PLATFORMS) {
                    if (std::strcmp(value, platform.name) == 0) {
                        identity.platform = platform.value;
                        known = true;
                    }
                }
                if (!known && isLogged(WARNING))
                    logMessage(WARNING, "unknown hardware '%s'", value);
            } else if (isLogged(DEBUG)) {
                logMessage(DEBUG, "malformed Hardware line in '%s'", path.c_str());
            }
        }
    }
    if (ferror(file.get()) && isLogged(DEBUG))
        logMessage(DEBUG, "failed reading from '%s'", path.c_str());
    file.reset();
    // Hardware without the identity (a development board, a virtual machine) is common and
    // harmless until a server asks for the default credential, which is reported then.
    if (identity.serial.empty() && isLogged(DEBUG))
        logMessage(DEBUG, "no Serial in '%s'", path.c_str());
    if (identity.revision.empty() && isLogged(DEBUG))
        logMessage(DEBUG, "no Revision in '%s'", path.c_str());
    return identity;
}

// With base "Agent", product "P" and serial "42" the text is "Agent/", the updater version and "
// (P-42)"; without a serial the part in parentheses is left out.
std::string userAgentText(const std::string &base, const std::string &product, const std::string &serial)
{
    std::string text = base + "/" + UPDATER_VERSION;
    if (!serial.empty())
        text += " (" + product + "-" + serial + ")";
    return text;
}

std::string defaultUserName(const std::string &product, const std::string &revision)
{
    if (revision.empty()) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "no HW Revision");
        return std::string();
    }
    std::string name = product + "-" + revision;
    if (isLogged(DEBUG))
        logMessage(DEBUG, "default http user initialized to '%s'", name.c_str());
    return name;
}

// Returns the 12-character password, or an empty string when too few records can be read or the
// hash fails. The result depends only on the platform and the record bytes.
std::string deriveDefaultPassword(int platform, const std::vector<std::string> &dataPaths)
{
    // A Tarvel board hashes two records, 42 bytes, and other platforms one, 21 bytes. The buffer
    // is sized for the larger case.
    const std::size_t needed = platform == PLATFORM_TARVEL ? 2 : 1;
    SecretBuffer<2 * SECRET_RECORD_SIZE> records;
    std::size_t collected = 0;
    for (const std::string &path : dataPaths) {
        if (collected == needed)
            break;
        // The slot advances only on success, so records are packed without gaps. If the first path
        // fails and the next two can be read, those two land at offsets 0 and 21.
        if (readRecord(path, records.bytes.data() + collected * SECRET_RECORD_SIZE, SECRET_RECORD_SIZE))
            ++collected;
    }
    if (collected < needed) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed reading secret data");
        return std::string();
    }

    if (platform == PLATFORM_TARVEL) {
        unsigned char *first = records.bytes.data() + REVISION_FIELD_OFFSET;
        const unsigned char *second = records.bytes.data() + SECRET_RECORD_SIZE + REVISION_FIELD_OFFSET;
        // Both fields must match, since "01-01" alone may be a board's true revision; with any
        // other second record the data is hashed unchanged.
        if (std::memcmp(second, WORKAROUND_SECOND_FIELD, REVISION_FIELD_SIZE) == 0 &&
            std::memcmp(first, WORKAROUND_FIRST_FIELD, REVISION_FIELD_SIZE) == 0) {
            if (isLogged(TRACE))
                logMessage(TRACE, "bad core EEPROM data, using workaround for HW rev 2.12");
            // Offset 3 lies just behind "01-", so the field changes from "01-01" to "01-12". This
            // has to happen before hashing, because the servers' password is based on the changed
            // record.
            std::memcpy(first + WORKAROUND_REPLACED_OFFSET, WORKAROUND_REPLACEMENT, 2);
        }
    }

    // The fetch returns null when the loaded OpenSSL providers offer no MD5; the device then has
    // no default password.
    std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, "MD5", nullptr));
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    if (!md || !context || EVP_DigestInit_ex(context.get(), md.get(), nullptr) != 1) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed initializing hash function");
        return std::string();
    }
    SecretBuffer<EVP_MAX_MD_SIZE> digest;
    unsigned int digestSize = 0;
    // Only the bytes of the collected records are hashed, not the unused half of the buffer. MD5
    // yields 16 octets, of which the password uses the first 12.
    if (EVP_DigestUpdate(context.get(), records.bytes.data(), collected * SECRET_RECORD_SIZE) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.bytes.data(), &digestSize) != 1 || digestSize < PASSWORD_LENGTH) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed computing hash");
        return std::string();
    }
    std::string password(PASSWORD_LENGTH, '\0');
    // The mask limits the index to 0 to 63, so it stays within the alphabet. An octet of 0xC1
    // becomes 1 and gives 'B'; 0xFF becomes 63 and gives '_'.
    for (std::size_t i = 0; i < PASSWORD_LENGTH; ++i)
        password[i] = PASSWORD_ALPHABET[digest.bytes[i] & 0x3f];
    return password;
}

bool initDefaultCredentials(CredentialStore &store, const std::string &product, const DeviceIdentity &identity,
                            const std::vector<std::string> &dataPaths)
{
    store.clear();
    Credential credential;
    credential.path = "/";
    credential.password = deriveDefaultPassword(identity.platform, dataPaths);
    if (credential.password.empty()) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "cannot recover default password for authentication");
        return false;
    }
    credential.user = defaultUserName(product, identity.revision);
    if (credential.user.empty()) {
        explicit_bzero(credential.password.data(), credential.password.size());
        if (isLogged(DEBUG))
            logMessage(DEBUG, "cannot recover default user name for authentication");
        return false;
    }
    if (isLogged(TRACE))
        logMessage(TRACE, "default user '%s'", credential.user.c_str());
    store.append(std::move(credential));
    return true;
}
