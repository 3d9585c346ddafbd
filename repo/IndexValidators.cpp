/*
 * Keeps the server's ETag and Last-Modified values in a small text record of key=value lines
 * beside the index, tied to the cached files by their SHA-256 digests. recordFields computes the
 * fields that fit the files as they are now; saving writes these out, and loading compares them
 * with what it read. Saving therefore has to come after the index and its signature are in place.
 * copyWholeFile stands apart and copies a file by way of a temporary one.
 */
#include "repo/IndexValidators.h"

#include "package/Checksum.h"
#include "repo/Repository.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <vector>

namespace {

// The size is compared with this before the text is allocated, so an oversized file costs no
// memory: 16384 bytes are still read, 16385 are refused.
constexpr std::size_t MAX_RECORD_SIZE = std::size_t{16} * 1024;

// The digest that ties the record to the file it describes; empty when it cannot be read.
std::string fileDigest(const std::string &path)
{
    Checksum sha256;
    sha256.m_sType = "sha256";
    std::vector<unsigned char> digest;
    // An unreadable file gives an empty digest, which loading has to refuse explicitly: two failed
    // reads would otherwise compare as equal.
    if (!sha256.computeDigest(path, false, digest))
        return {};
    return toHex(digest);
}

// The digests are computed afresh from the cached files on each call and are not taken from
// validators, so every save reads those files through.
std::map<std::string, std::string> recordFields(const std::string &cacheDir, bool withSignature,
                                                const IndexValidators &validators)
{
    std::map<std::string, std::string> fields{{"index-etag", validators.indexEtag},
                                              {"index-modified", validators.indexModified},
                                              {"index-sha256", fileDigest(cacheDir + baseName(REPO_INDEX_PATH))}};
    if (withSignature) {
        fields["signature-etag"] = validators.signatureEtag;
        fields["signature-modified"] = validators.signatureModified;
        fields["signature-sha256"] = fileDigest(cacheDir + baseName(REPO_INDEX_SIG_PATH));
    }
    return fields;
}

}  // namespace

bool loadIndexValidators(const std::string &cacheDir, bool withSignature, IndexValidators &validators)
{
    const std::string path = cacheDir + INDEX_VALIDATORS_NAME;
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW refuses a symbolic link as
    // the last part of the path. The checks below use the descriptor, so they concern the very
    // file that is read.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isOpen())
        return false;
    struct stat info {};
    std::string text;
    bool sound = fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
                 static_cast<std::size_t>(info.st_size) <= MAX_RECORD_SIZE;
    if (sound) {
        text.resize(static_cast<std::size_t>(info.st_size));
        sound = readExactly(fd.get(), text.data(), text.size());
    }
    std::map<std::string, std::string> fields;
    // Each line is split at its first '=', so a value may contain more of them. For
    // index-etag="x=1" at the start of the text, equals is 10 and end is 16, which gives a value
    // of 5 characters, and the next line starts at 17.
    for (std::size_t start = 0; sound && start < text.size();) {
        const std::size_t end = text.find('\n', start);
        const std::size_t equals = text.find('=', start);
        // A line without '=' finds that of a later line, hence the test equals > end. A last line
        // without its newline is refused too, which catches a record cut off in mid-line.
        if (end == std::string::npos || equals == std::string::npos || equals > end) {
            sound = false;
            break;
        }
        fields[text.substr(start, equals - start)] = text.substr(equals + 1, end - equals - 1);
        start = end + 1;
    }
    IndexValidators read{fields["index-etag"], fields["index-modified"], fields["signature-etag"],
                         fields["signature-modified"]};
    // The digests of the pair as it is now must be the ones the record was written for.
    sound = sound && !read.empty() && fields == recordFields(cacheDir, withSignature, read) &&
            !fields["index-sha256"].empty() && (!withSignature || !fields["signature-sha256"].empty());
    if (!sound) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "validators '%s' do not describe the accepted index; fetching it whole", path.c_str());
        return false;
    }
    // The caller's validators are changed here and nowhere earlier, so a refused record leaves
    // them as they were.
    validators = std::move(read);
    return true;
}

void saveIndexValidators(const std::string &cacheDir, bool withSignature, const IndexValidators &validators)
{
    const std::string path = cacheDir + INDEX_VALIDATORS_NAME;
    std::string text;
    bool keepable = !validators.empty();
    for (const auto &[key, value] : recordFields(cacheDir, withSignature, validators)) {
        // A server's header with a line break cannot be kept (the record's lines must stay lines).
        keepable = keepable && value.find('\n') == std::string::npos && value.find('\r') == std::string::npos;
        text.append(key).append("=").append(value).append("\n");
    }
    // An earlier record is removed as well, so that none stays behind for an index it was not
    // written for.
    if (!keepable) {
        ::unlink(path.c_str());
        return;
    }
    // The text is synced before it takes the record's name, so that a crash cannot leave the name
    // on unwritten data.
    TempFile file;
    if (!file.create(path + ".tmp") || !writeAll(file.fd(), text.data(), text.size()) || fsync(file.fd()) != 0 ||
        !file.commit(path)) {
        if (isLogged(WARNING))
            logMessage(WARNING, "failed saving '%s' (%s)", path.c_str(), errnoText().c_str());
        ::unlink(path.c_str());
    }
}

bool copyWholeFile(const std::string &from, const std::string &to)
{
    const UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    TempFile copy;
    bool copied = source.isOpen() && copy.create(to + ".tmp");
    char block[65536];
    while (copied) {
        const ssize_t got = ::read(source.get(), block, sizeof(block));
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the end of the file and a whole copy; a negative count is a read error, as
        // interrupted reads were already repeated above.
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        copied = writeAll(copy.fd(), block, static_cast<std::size_t>(got));
    }
    // After a failed read or write commit is not called, so an existing file at the target keeps
    // its content.
    if (!copied || !copy.commit(to)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed copying '%s' to '%s' (%s)", from.c_str(), to.c_str(), errnoText().c_str());
        return false;
    }
    return true;
}
