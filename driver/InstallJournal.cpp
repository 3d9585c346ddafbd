/*
 * Keeps one rpm pass on disk as text: a header line, a line for each package, a line for each
 * argument and a closing count. writeInstallJournal composes the whole text before it touches the
 * disk, and readInstallJournal accepts it only after checking the file's owner and mode, its
 * records, its paths and its command. journalPackageFiles and installJournalDigest read the same
 * file with fewer checks, for its file names and its fingerprint. They share the path from
 * installJournalPath, so a test root has to be set before the first of these calls.
 */
#include "driver/InstallJournal.h"

#include "package/Checksum.h"
#include "package/Package.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// Writer and parser share this line, and the parser compares it whole: with a changed text,
// journals already on disk are refused as damaged.
constexpr const char *HEADER = "updater install journal 1";
// A journal names one pass's packages: far below this even for a whole firmware.
constexpr off_t MAX_JOURNAL_SIZE = off_t{16} * 1024 * 1024;

// Put before the journal's path as plain text: "/tmp/t" gives
// "/tmp/t/var/lib/updater/install-journal".
std::string s_sRoot;

std::string parentDir(const std::string &path)
{
    return path.substr(0, path.rfind('/'));
}

// A rename or removal is a change of the directory, which syncing the file itself does not cover;
// without this step a power loss could undo it.
bool syncDir(const std::string &dir)
{
    const UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd.get() >= 0 && fsync(fd.get()) == 0;
}

// Fields are separated by tabs and records by newlines: a field holding either cannot be
// written, and nothing the updater downloads has one in its name or version.
bool plainField(const std::string &field)
{
    return field.find_first_of("\t\n") == std::string::npos;
}

// Empty fields are kept, so two tabs in a row give an empty field between them, and even an empty
// line gives one field. Callers may therefore look at fields[0] unasked. The views point into the
// caller's text and must not outlive it.
std::vector<std::string_view> splitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

bool parseEpoch(std::string_view text, std::int32_t &epoch)
{
    // Nine digits give at most 999999999, which fits the 32-bit epoch, so the conversion cannot
    // overflow. Signs and blanks are refused here because strtol would accept them.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    epoch = static_cast<std::int32_t>(std::strtol(std::string(text).c_str(), nullptr, 10));
    return true;
}

// A file directly inside the package cache: the directory as prefix, then a plain name.
bool insideCache(const std::string &path, const std::string &packageDir)
{
    // The comparison is of text only and relies on packageDir ending in a slash: with "/cache/",
    // the path "/cache/a.rpm" leaves "a.rpm", while "/cache/x/a.rpm" leaves a name with a slash
    // and fails. The directory itself fails for having no name after it.
    if (packageDir.empty() || path.size() <= packageDir.size() || path.compare(0, packageDir.size(), packageDir) != 0)
        return false;
    const std::string name = path.substr(packageDir.size());
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

bool readAll(int fd, std::string &text)
{
    char block[65536];
    for (;;) {
        const ssize_t got = read(fd, block, sizeof(block));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        text.append(block, static_cast<std::size_t>(got));
    }
}

// Uses why before it returns, so callers may pass the characters of a temporary string.
JournalRead refuse(const char *why)
{
    if (isLogged(ERROR))
        logMessage(ERROR, "refusing install journal '%s': %s", installJournalPath().c_str(), why);
    return JournalRead::REFUSED;
}

// The journal's text into its records; false when it is not the complete journal of a pass.
bool parseJournal(const std::string &text, InstallJournal &journal)
{
    std::string_view rest(text);
    std::vector<std::string_view> lines;
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        if (newline == std::string_view::npos)
            return false;  // a last line without its newline was cut off
        lines.push_back(rest.substr(0, newline));
        rest.remove_prefix(newline + 1);
    }
    // The header alone is not a journal: at least the closing line must follow.
    if (lines.size() < 2 || lines.front() != HEADER)
        return false;
    bool ended = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // Nothing may follow the closing line, not even a second one.
        if (ended)
            return false;
        const std::vector<std::string_view> fields = splitFields(lines[i]);
        // The word and eight values make nine fields. The test on argv keeps the order of the
        // writer: once an argument has been read, a further package line is refused.
        if (fields[0] == "package" && fields.size() == 9 && journal.argv.empty()) {
            JournalPackage package;
            if (!parseEpoch(fields[2], package.epoch))
                return false;
            package.name = fields[1];
            package.version = fields[3];
            package.release = fields[4];
            package.arch = fields[5];
            package.checksumType = fields[6];
            package.checksum = fields[7];
            package.path = fields[8];
            // Release, arch and checksum type may be empty; without one of these four the package
            // could not be named, found or verified.
            if (package.name.empty() || package.version.empty() || package.checksum.empty() || package.path.empty())
                return false;
            journal.packages.push_back(std::move(package));
        } else if (fields[0] == "arg" && fields.size() == 2) {
            journal.argv.emplace_back(fields[1]);
        } else if (fields[0] == "end" && fields.size() == 2) {
            // The count closes the journal: a journal cut off anywhere lacks it or disagrees.
            if (fields[1] != std::to_string(journal.packages.size()))
                return false;
            ended = true;
        } else {
            return false;
        }
    }
    // A closing count of 0 agrees with a journal without packages, but such a journal is refused
    // because it describes no installation.
    return ended && !journal.packages.empty();
}

}  // namespace

// Name "foo", epoch 2, version "1.4", release "3" and arch "noarch" give "foo-2:1.4-3.noarch";
// with epoch 0 it is "foo-1.4-3.noarch".
std::string JournalPackage::label() const
{
    std::string text = name + "-";
    if (epoch != 0)
        text += std::to_string(epoch) + ":";
    text += version + "-" + release;
    if (!arch.empty())
        text += "." + arch;
    return text;
}

void setInstallJournalRootForTests(const std::string &root)
{
    s_sRoot = root;
}

std::string installJournalPath()
{
    return s_sRoot + INSTALL_JOURNAL_FILE;
}

JournalPackage journalPackage(const Package &package)
{
    JournalPackage entry;
    entry.name = package.m_sName.str();
    entry.epoch = package.m_evr.m_iEpoch;
    entry.version = package.m_evr.m_sVersion.str();
    entry.release = package.m_evr.m_sRelease.str();
    entry.arch = package.m_sArch.str();
    entry.checksumType = package.m_checksum.m_sType.str();
    entry.checksum = package.m_checksum.m_sValue.str();
    // Has to lie directly in the package cache, or readInstallJournal will refuse the journal
    // later.
    entry.path = package.localPath();
    return entry;
}

std::vector<std::string> installArguments(const std::vector<std::string> &files)
{
    // The define holds a space but is one argument, as this is a vector and not a shell line.
    // readInstallJournal rebuilds the vector to compare it, so a change of these options makes it
    // refuse journals written before.
    std::vector<std::string> argv{"rpm", "--define=__nofsync nofsync", "-v", "-U"};
    argv.insert(argv.end(), files.begin(), files.end());
    return argv;
}

bool writeInstallJournal(const InstallJournal &journal)
{
    const std::string path = installJournalPath();
    std::string text = std::string(HEADER) + "\n";
    bool plain = true;
    for (const JournalPackage &p : journal.packages) {
        for (const std::string *field :
             {&p.name, &p.version, &p.release, &p.arch, &p.checksumType, &p.checksum, &p.path})
            plain = plain && plainField(*field);
        text += "package\t" + p.name + "\t" + std::to_string(p.epoch) + "\t" + p.version + "\t" + p.release + "\t" +
                p.arch + "\t" + p.checksumType + "\t" + p.checksum + "\t" + p.path + "\n";
    }
    for (const std::string &arg : journal.argv) {
        plain = plain && plainField(arg);
        text += "arg\t" + arg + "\n";
    }
    text += "end\t" + std::to_string(journal.packages.size()) + "\n";
    // Decided before any file is made, so the previous journal is untouched. No system call has
    // failed here, so errno is set by hand for the record and the caller.
    if (!plain) {
        errno = EINVAL;
        if (isLogged(ERROR))
            logMessage(ERROR, "failed writing install journal '%s' (%s)", path.c_str(), errnoText().c_str());
        return false;
    }

    // Made 0600 by createUnique: the journal is root's alone, and a reader refuses any other.
    TempFile temp;
    // Made beside the journal, because a rename replaces the old file in one step only within the
    // same file system.
    bool ok = temp.createUnique(path + ".XXXXXX");
    std::size_t done = 0;
    // A write may take only part of the text, so done marks where the next one goes on.
    while (ok && done < text.size()) {
        const ssize_t written = write(temp.fd(), text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write of nothing sets no errno and would repeat forever; it is treated as a full
            // disk.
            if (written == 0)
                errno = ENOSPC;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    // The order matters: the content is synced before the rename, so that the journal's name never
    // leads to unwritten data after a power loss, and the directory last, so that the new name
    // lasts. The first step that fails skips the rest.
    ok = ok && fsync(temp.fd()) == 0 && temp.close() && temp.commit(path) && syncDir(parentDir(path));
    if (!ok && isLogged(ERROR))
        logMessage(ERROR, "failed writing install journal '%s' (%s)", path.c_str(), errnoText().c_str());
    return ok;
}

// The records in journal may be used only after OK: a refusal can come when some or all of them
// are already filled in.
JournalRead readInstallJournal(InstallJournal &journal, const std::string &packageDir)
{
    journal = InstallJournal();
    const std::string path = installJournalPath();
    // Never through a link, and never waiting on a FIFO put in its place.
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        // Only a missing file means no journal. Any other failure, such as a link at the path, is
        // a refusal, so that the caller does not mistake it for a finished pass.
        if (errno == ENOENT)
            return JournalRead::NONE;
        return refuse(("cannot open it (" + errnoText() + ")").c_str());
    }
    // These checks look at the open descriptor, so they hold for the file that is read. The mode
    // must match exactly, special bits included: 0640 and 04600 are both refused.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0)
        return refuse(("cannot examine it (" + errnoText() + ")").c_str());
    // Only the updater writes it, as root with mode 0600: anything else was made or changed
    // by someone else and names nothing that may be installed.
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 07777) != 0600)
        return refuse("it is not root's own regular file with mode 0600");
    if (st.st_size > MAX_JOURNAL_SIZE)
        return refuse("it is too large");
    std::string text;
    if (!readAll(fd.get(), text))
        return refuse(("cannot read it (" + errnoText() + ")").c_str());
    if (!parseJournal(text, journal))
        return refuse("it is incomplete or damaged");
    // Collected in the order of the package lines, which the command must repeat: the same files
    // in another order do not match.
    std::vector<std::string> files;
    for (const JournalPackage &package : journal.packages) {
        if (!insideCache(package.path, packageDir))
            return refuse(("it names a file outside the package cache: " + package.path).c_str());
        files.push_back(package.path);
    }
    // The command is the updater's own, never one taken from a file.
    if (journal.argv != installArguments(files))
        return refuse("its rpm command is not the updater's");
    return JournalRead::OK;
}

bool installJournalExists()
{
    struct stat st {};
    return lstat(installJournalPath().c_str(), &st) == 0;
}

bool removeInstallJournal()
{
    const std::string path = installJournalPath();
    // A missing journal still goes on to the sync below, as an earlier removal may not have
    // reached the disk.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed removing install journal '%s' (%s)", path.c_str(), errnoText().c_str());
        return false;
    }
    // The name is gone already, but without the sync it could return after a power loss, so this
    // counts as a failure.
    if (!syncDir(parentDir(path))) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed removing install journal '%s' (%s)", path.c_str(), errnoText().c_str());
        return false;
    }
    return true;
}

std::set<std::string> journalPackageFiles()
{
    std::set<std::string> files;
    const UniqueFd fd(open(installJournalPath().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    std::string text;
    struct stat st {};
    // Tested in this order because each step needs the one before. Any failure gives an empty set,
    // and owner and mode are not asked for here.
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MAX_JOURNAL_SIZE ||
        !readAll(fd.get(), text))
        return files;
    // Even a damaged journal keeps what it names: the recovery may fetch the rest.
    std::string_view rest(text);
    while (!rest.empty()) {
        // Unlike parseJournal, this also takes a last line without its newline; substr then yields
        // all that is left, and the loop ends after it.
        const std::size_t newline = rest.find('\n');
        const std::vector<std::string_view> fields = splitFields(rest.substr(0, newline));
        if (fields[0] == "package" && fields.size() == 9)
            files.emplace(fields[8]);
        if (newline == std::string_view::npos)
            break;
        rest.remove_prefix(newline + 1);
    }
    return files;
}

std::string installJournalDigest()
{
    Checksum sha256;
    sha256.m_sType = PoolString("sha256");
    std::vector<unsigned char> digest;
    // Only a regular file is read: a FIFO in its place would hold the start-up for good.
    struct stat st {};
    // The kind of file is settled before computeDigest gets the path. lstat does not follow a
    // link, so a link at the path gives no digest either.
    if (lstat(installJournalPath().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        !sha256.computeDigest(installJournalPath(), false, digest))
        return "";
    return toHex(digest);
}
