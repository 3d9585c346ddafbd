#include "net/PartialDownloads.h"

#include "support/FileHandles.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

constexpr const char *RECORD_SUFFIX = ".resume";
constexpr std::size_t MAX_RECORD_SIZE = std::size_t{16} * 1024;

// The size test comes first, since the subtraction would wrap around for a text shorter than the
// ending.
bool endsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A record may only name a plain file of its own directory.
bool plainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

std::optional<PartialRecord> PartialDownloads::load(const std::string &name, bool *absent)
{
    const std::string path = recordPath(name);
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (absent)
        *absent = !fd.isOpen() && errno == ENOENT;
    if (!fd.isOpen() && errno == ENOENT)
        return std::nullopt;
    std::string text;
    struct stat info {};
    bool sound = fd.isOpen() && fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
                 static_cast<std::size_t>(info.st_size) <= MAX_RECORD_SIZE;
    if (sound) {
        text.resize(static_cast<std::size_t>(info.st_size));
        sound = readExactly(fd.get(), text.data(), text.size());
    }
    PartialRecord record;
    std::size_t fields = 0;
    for (std::size_t start = 0; sound && start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            sound = false;
            break;
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const std::size_t equals = line.find('=');
        const std::string key = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : line.substr(equals + 1);
        std::string *field = key == "url"         ? &record.url
                             : key == "checksum"  ? &record.checksum
                             : key == "validator" ? &record.validator
                             : key == "file"      ? &record.file
                                                  : nullptr;
        if (!field || equals == std::string::npos || !field->empty()) {
            sound = false;
            break;
        }
        *field = value;
        ++fields;
    }
    // The bytes must be a regular file of this directory, as the record says.
    struct stat data {};
    sound = sound && fields == 4 && !record.url.empty() && !record.checksum.empty() && !record.validator.empty() &&
            record.file == name && plainName(record.file) &&
            fstatat(AT_FDCWD, dataPath(name).c_str(), &data, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(data.st_mode);
    if (!sound) {
        if (isLogged(WARNING))
            logMessage(WARNING, "removing damaged partial download record '%s'", path.c_str());
        remove(name);
        return std::nullopt;
    }
    return record;
}

std::optional<PartialRecord> PartialDownloads::take(const std::string &name, const std::string &url,
                                                    const std::string &checksum)
{
    bool absent = false;
    std::optional<PartialRecord> record = load(name, &absent);
    if (record && (record->url != url || record->checksum != checksum)) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "removing partial download '%s' of another file", dataPath(name).c_str());
        record.reset();
    }
    // Without a record there is nothing to remove: bytes left without one are never continued
    // (the caller truncates them to zero, or prune removes them).
    if (!record && !absent)
        remove(name);
    return record;
}

std::uint64_t PartialDownloads::keptBytes(const std::string &name, const std::string &checksum)
{
    const std::optional<PartialRecord> record = load(name);
    struct stat data {};
    if (!record || record->checksum != checksum || lstat(dataPath(name).c_str(), &data) != 0)
        return 0;
    return static_cast<std::uint64_t>(data.st_size);
}

bool PartialDownloads::save(const PartialRecord &record)
{
    const std::string text = "url=" + record.url + "\nchecksum=" + record.checksum + "\nvalidator=" + record.validator +
                             "\nfile=" + record.file + "\n";
    // A server's validator with a line break cannot be kept (neon never gives one, but the
    // record's lines must stay lines).
    if ((record.url + record.checksum + record.validator + record.file).find('\n') != std::string::npos)
        return false;
    // Not synced: a record lost or torn by a power cut costs only a fetch from zero (load refuses
    // a torn one), and the bytes it describes are never synced either; every package is proven
    // by its checksum and signature whatever the record said.
    TempFile file;
    if (!file.create(recordPath(record.file) + ".tmp") || !writeAll(file.fd(), text.data(), text.size()) ||
        !file.commit(recordPath(record.file))) {
        if (isLogged(WARNING))
            logMessage(WARNING, "failed saving partial download record '%s' (%s)", recordPath(record.file).c_str(),
                       errnoText().c_str());
        return false;
    }
    return true;
}

// The record goes first. A run killed between the two calls leaves bytes without a record, which
// prune clears silently, and not a record without bytes, which load would report as damaged. Files
// that do not exist are no error.
void PartialDownloads::remove(const std::string &name)
{
    ::unlink(recordPath(name).c_str());
    ::unlink(dataPath(name).c_str());
}

void PartialDownloads::prune(const std::set<std::string> &checksums, std::time_t now)
{
    DirPtr dir(opendir(m_sDir.c_str()));
    if (!dir)
        return;
    // The names are collected before anything is removed, because load and remove delete entries
    // of the directory being listed.
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir.get())) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    dir.reset();
    std::set<std::string> kept;
    for (const std::string &entry : names) {
        if (!endsWith(entry, RECORD_SUFFIX))
            continue;
        const std::string name = entry.substr(0, entry.size() - std::strlen(RECORD_SUFFIX));
        const std::optional<PartialRecord> record = load(name);
        if (!record)
            continue;
        struct stat info {};
        // The age is that of the record's last save, not of the bytes. A record that can no longer
        // be examined counts as old.
        const bool old = stat(recordPath(name).c_str(), &info) != 0 || info.st_mtime + MAX_AGE < now;
        if (old || checksums.count(record->checksum) == 0) {
            if (isLogged(DEBUG))
                logMessage(DEBUG, "removing partial download '%s' (%s)", dataPath(name).c_str(),
                           old ? "older than 7 days" : "no longer in the repository");
            remove(name);
            continue;
        }
        kept.insert(dataPath(name));
    }
    // Bytes without a record, and temporary records of a run that was killed.
    for (const std::string &entry : names) {
        // Records were dealt with in the first loop. Of the rest, only the data files of kept
        // records stay: with "a.resume" kept, "a.tmp" is spared and "b.tmp" goes.
        if (!endsWith(entry, RECORD_SUFFIX) && kept.count(m_sDir + entry) == 0)
            ::unlink((m_sDir + entry).c_str());
    }
}
