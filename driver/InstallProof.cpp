#include "driver/InstallProof.h"

#include "rpmdb/RpmDB.h"
#include "support/Logger.h"

#include <fcntl.h>
#include <rpm/rpmver.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// Negative when the build is older than the package, 0 when it is the same, positive when newer.
int compareBuild(const RpmDB::InstalledBuild &build, const JournalPackage &package)
{
    if (build.epoch != package.epoch)
        return build.epoch < package.epoch ? -1 : 1;
    const int version = rpmvercmp(build.version.c_str(), package.version.c_str());
    if (version != 0)
        return version;
    return rpmvercmp(build.release.c_str(), package.release.c_str());
}

std::string buildLabel(const std::string &name, const RpmDB::InstalledBuild &build)
{
    JournalPackage package;
    package.name = name;
    package.epoch = build.epoch;
    package.version = build.version;
    package.release = build.release;
    package.arch = build.arch;
    return package.label();
}

// What the database shows wrong about the package; empty when it shows the installation.
// found tells whether the package's own build is installed, searched whether the database
// could be searched at all.
std::string difference(RpmDB &db, const JournalPackage &package, bool &found, bool &searched)
{
    std::vector<RpmDB::InstalledBuild> builds;
    found = false;
    searched = db.installedBuilds(package.name, builds);
    if (!searched)
        return "the database cannot be searched";
    std::string older;
    for (const RpmDB::InstalledBuild &build : builds) {
        // A package that names no architecture matches a build of any.
        if (!package.arch.empty() && build.arch != package.arch)
            continue;
        const int order = compareBuild(build, package);
        if (order == 0)
            found = true;
        else if (order < 0)
            older += (older.empty() ? "" : ", ") + buildLabel(package.name, build);
    }
    std::string text;
    if (!found)
        text = "not installed";
    if (!older.empty())
        text += (text.empty() ? "" : ", ") + std::string("older build left beside it: ") + older;
    return text;
}

// The proof itself; the differences, if any, in failed.
Proof readBack(const std::vector<JournalPackage> &packages, bool skipHeaderChecks, std::string &failed)
{
    bool anyFound = false;
    bool readable = true;
    RpmDB db;
    const bool opened = db.open(skipHeaderChecks);
    for (const JournalPackage &package : packages) {
        bool found = false;
        bool searched = opened;
        const std::string wrong = opened ? difference(db, package, found, searched) : "the database cannot be opened";
        anyFound = anyFound || found;
        readable = readable && searched;
        if (!wrong.empty())
            failed += (failed.empty() ? "" : "; ") + package.label() + " (" + wrong + ")";
    }
    if (failed.empty())
        return Proof::PROVEN;
    if (!readable)
        return Proof::UNREADABLE;
    return anyFound ? Proof::PARTIAL : Proof::UNCHANGED;
}

bool writeAll(int fd, const std::string &text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool answerInChild(const std::function<std::string()> &job, std::string &answer)
{
    answer.clear();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        answer = errnoText();
        return false;
    }
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        answer = errnoText();
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        close(fds[0]);
        _exit(writeAll(fds[1], "=" + job()) ? 0 : 1);
    }
    close(fds[1]);
    char block[4096];
    for (ssize_t got; (got = read(fds[0], block, sizeof(block))) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            break;
        answer.append(block, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The answer is marked, so that a child that died before it wrote anything is told
    // from one whose answer is empty.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !answer.empty() && answer[0] == '=') {
        answer.erase(0, 1);
        return true;
    }
    answer = WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "no answer";
    return false;
}

// The database is read in a child process: right after rpm failed on a full disk, the
// database library can die of SIGBUS on its memory-mapped index, and that must end the
// proof, not the updater. The child sends the proof's value and its differences back.
Proof proveInstalled(const std::vector<JournalPackage> &packages, bool skipHeaderChecks, bool report)
{
    std::string answer;
    const bool answered = answerInChild(
        [&] {
            std::string failed;
            const Proof proof = readBack(packages, skipHeaderChecks, failed);
            return std::string(1, static_cast<char>('0' + static_cast<int>(proof))) + failed;
        },
        answer);
    if (!answered || answer.empty() || answer[0] < '0' || answer[0] > '0' + static_cast<int>(Proof::UNREADABLE)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed reading the rpm database back (%s)", answer.c_str());
        return Proof::UNREADABLE;
    }
    const auto proof = static_cast<Proof>(answer[0] - '0');
    if (proof != Proof::PROVEN && report && isLogged(ERROR))
        logMessage(ERROR, "rpm database does not show the installation of: %s", answer.c_str() + 1);
    return proof;
}

bool verifyLineShowsDamage(const std::string &line)
{
    // "SM5DLUGTP  c /path", or "missing   c /path": the result, the file's kind, its path.
    const bool missing = line.rfind("missing ", 0) == 0;
    const std::size_t kindAt = missing ? 10 : 11;
    if (line.size() < kindAt + 3 || line[kindAt + 1] != ' ' || line[kindAt + 2] != '/')
        return false;
    // A configuration file may have been changed on purpose, and a %ghost file's content
    // is not the package's: rpm documents both as not judged by their content.
    const char kind = line[kindAt];
    if (kind == 'c' || kind == 'g')
        return false;
    const std::string result = line.substr(0, 9);
    return missing || result.find('5') != std::string::npos || result.find('S') != std::string::npos;
}
