/*
 * Lets a package be rebuilt from a small delta and the installed files instead of being downloaded
 * whole. DeltaIndex::read turns the delta list into a map from package key to its deltas, and
 * forPackage picks those worth trying for one package. rebuildFromDelta takes such a selection,
 * asks the external program which delta the installed files allow, then fetches, checks, applies
 * and checks again before the result gets its final name. Any outcome other than REBUILT leaves
 * the whole package to be fetched. The bytes saved add up in one counter for the process.
 */
#include "repo/DeltaPackages.h"

#include "net/Downloader.h"
#include "package/Package.h"
#include "repo/RepoXml.h"
#include "repo/Repository.h"
#include "support/ChildProcess.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"

#include <unistd.h>

#include <charconv>
#include <string_view>

std::string DeltaRebuilder::s_sApplyProgram = "/usr/bin/applydeltarpm";
std::string DeltaRebuilder::s_sHeaderProgram = "/usr/bin/rpmdumpheader";

namespace {

// Atomic, so additions made from several threads at once are not lost.
std::atomic<std::uint64_t> s_iSavedBytes{0};

// Both the reader and the lookup build their keys here, so they must agree on a missing epoch: it
// becomes "0". Name "foo", no epoch, version "1.2", release "3" and arch "noarch" give "foo
// 0:1.2-3.noarch".
std::string packageKey(std::string_view name, std::string_view epoch, std::string_view version,
                       std::string_view release, std::string_view arch)
{
    std::string key;
    key.append(name).append(" ").append(epoch.empty() ? "0" : epoch).append(":").append(version);
    key.append("-").append(release).append(".").append(arch);
    return key;
}

// The first child of that name decides, even when a later one has the same name.
bool childText(const XmlElement &node, std::string_view name, std::string &out)
{
    for (const XmlElement *child = node.firstChild(); child; child = child->next()) {
        if (child->is(name))
            return child->text(out);
    }
    return false;
}

// Fills delta as it goes, so after false it may be half filled and must be dropped, as the caller
// does.
bool readDelta(const XmlElement &node, DeltaEntry &delta)
{
    const char *epoch = node.attribute("oldepoch");
    const char *version = node.attribute("oldversion");
    const char *release = node.attribute("oldrelease");
    std::string size;
    if (!version || !release || !childText(node, "filename", delta.location) ||
        !childText(node, "sequence", delta.sequence) || !childText(node, "size", size))
        return false;
    // The number must take up the whole text: "1200" is read, while "1200k" leaves ptr short of
    // the end and is refused, as are an overflowing value and 0.
    const char *end = size.data() + size.size();
    auto [ptr, ec] = std::from_chars(size.data(), end, delta.size);
    if (ec != std::errc() || ptr != end || delta.size == 0)
        return false;
    bool haveChecksum = false;
    for (const XmlElement *child = node.firstChild(); child; child = child->next()) {
        if (child->is("checksum"))
            haveChecksum = Repository::parseChecksum(*child, delta.checksum);
    }
    delta.oldEpoch = epoch ? epoch : "";
    delta.oldVersion = version;
    delta.oldRelease = release;
    return haveChecksum && !delta.location.empty() && !delta.sequence.empty();
}

void runFailed(const ChildProcess &child)
{
    if (isLogged(DEBUG))
        logMessage(DEBUG, "'%s' ended with status %d", child.program().c_str(), child.exitCode());
}

// Only a normal exit with status 0 counts as success. Everything else is a DEBUG record here,
// because the callers decide whether it matters to the user.
bool runQuietly(ChildProcess &child)
{
    if (!child.run() || !child.exited() || child.exitCode() != 0) {
        runFailed(child);
        return false;
    }
    return true;
}

}  // namespace

bool DeltaIndex::read(const std::string &path)
{
    // Emptied before anything can fail, so a failed read never leaves the deltas of an earlier
    // list. This also ends the life of the pointers forPackage handed out.
    m_mDeltas.clear();
    RepoXmlWalker walker(path);
    if (!walker.isOpen()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "could not open delta list '%s' for parsing", path.c_str());
        return false;
    }
    RepoXmlHandler handler;
    handler.onRoot = [](const XmlElement &root) {
        if (!root.is("prestodelta")) {
            if (isLogged(ERROR))
                logMessage(ERROR, "bad top-level element, '%.*s' instead of 'prestodelta'",
                           static_cast<int>(root.name().size()), root.name().data());
            return false;
        }
        return true;
    };
    handler.itemName = "newpackage";
    handler.onItem = [this](const XmlElement &node) {
        const char *name = node.attribute("name");
        const char *epoch = node.attribute("epoch");
        const char *version = node.attribute("version");
        const char *release = node.attribute("release");
        const char *arch = node.attribute("arch");
        if (!name || !version || !release || !arch) {
            if (isLogged(DEBUG))
                logMessage(DEBUG, "passing over a delta list entry without name, version, release or arch");
            // True despite the bad entry: one faulty element costs only its own deltas, not the
            // whole list.
            return true;
        }
        // A package listed twice gathers its deltas under one key. One without a readable delta
        // gets an empty vector, which forPackage treats like an absent package.
        std::vector<DeltaEntry> &deltas = m_mDeltas[packageKey(name, epoch ? epoch : "", version, release, arch)];
        for (const XmlElement *child = node.firstChild(); child; child = child->next()) {
            if (!child->is("delta"))
                continue;
            DeltaEntry delta;
            if (readDelta(*child, delta))
                deltas.push_back(std::move(delta));
            else if (isLogged(DEBUG))
                logMessage(DEBUG, "passing over an incomplete delta of '%s'", name);
        }
        return true;
    };
    if (!walker.walk(handler)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed parsing delta list '%s'", path.c_str());
        // Entries stored before the error are dropped too, so the index is either complete or
        // empty.
        m_mDeltas.clear();
        return false;
    }
    return true;
}

// A delta may be at most half the package: for 1000 bytes, 500 passes and 501 does not. An unknown
// size of 0 rules out every delta.
bool DeltaIndex::usable(const Package &package, std::uint64_t packageSize, const DeltaEntry &delta)
{
    if (packageSize == 0 || delta.size > packageSize / 2)
        return false;
    // The sequence begins with the old package's name, version and release, then its digest.
    const std::string prefix = package.m_sName.str() + "-" + delta.oldVersion + "-" + delta.oldRelease + "-";
    // The digest must be present and in lower-case hexadecimal. With the prefix "foo-1.0-1-", the
    // sequence "foo-1.0-1-ab12" passes, while the bare prefix or "foo-1.0-1-AB12" fails. The
    // sequence later becomes an argument of the external program.
    return delta.sequence.size() > prefix.size() && delta.sequence.compare(0, prefix.size(), prefix) == 0 &&
           delta.sequence.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos;
}

// The pointers lead into this index and keep the order of the list; they hold only until the next
// read or the end of the index.
std::vector<const DeltaEntry *> DeltaIndex::forPackage(const Package &package, std::uint64_t packageSize) const
{
    std::vector<const DeltaEntry *> found;
    const auto deltas = m_mDeltas.find(packageKey(package.m_sName.str(), std::to_string(package.m_evr.m_iEpoch),
                                                  package.m_evr.m_sVersion.str(), package.m_evr.m_sRelease.str(),
                                                  package.m_sArch.str()));
    if (deltas == m_mDeltas.end())
        return found;
    for (const DeltaEntry &delta : deltas->second) {
        if (usable(package, packageSize, delta))
            found.push_back(&delta);
        else if (isLogged(DEBUG))
            logMessage(DEBUG, "not using delta '%s' for '%s'", delta.location.c_str(), package.location().c_str());
    }
    return found;
}

bool DeltaRebuilder::available()
{
    return access(s_sApplyProgram.c_str(), X_OK) == 0 && access(s_sHeaderProgram.c_str(), X_OK) == 0;
}

// Needs only the sequence from the list, not the delta file, so an unsuitable delta is found out
// before anything is downloaded.
bool DeltaRebuilder::installedFilesAllow(const DeltaEntry &delta, const std::string &arch)
{
    ChildProcess check(s_sApplyProgram);
    if (!arch.empty() && arch != "noarch") {
        check.addArg("-a");
        check.addArg(arch);
    }
    check.addArg("-c");
    check.addArg("-s");
    check.addArg(delta.sequence);
    return runQuietly(check);
}

// Success means only that the program ended with status 0; the caller still has to verify output
// against the package's checksum.
bool DeltaRebuilder::rebuild(const std::string &deltaPath, const std::string &arch, const std::string &output)
{
    ChildProcess apply(s_sApplyProgram);
    if (!arch.empty() && arch != "noarch") {
        apply.addArg("-a");
        apply.addArg(arch);
    }
    apply.addArg(deltaPath);
    apply.addArg(output);
    return runQuietly(apply);
}

DeltaOutcome rebuildFromDelta(Downloader &downloader, const Package &package, std::uint64_t packageSize,
                              const std::string &localPath, const std::vector<const DeltaEntry *> &deltas,
                              const std::string &deltaDir)
{
    const std::string arch = package.m_sArch.str();
    const DeltaEntry *chosen = nullptr;
    // The first delta that fits wins, since each test starts a process.
    for (const DeltaEntry *delta : deltas) {
        if (DeltaRebuilder::installedFilesAllow(*delta, arch)) {
            chosen = delta;
            break;
        }
    }
    if (!chosen) {
        if (isLogged(INFO))
            logMessage(INFO, "installed files do not allow a delta for '%s'; fetching the whole package",
                       package.location().c_str());
        return DeltaOutcome::NOT_APPLIED;
    }
    if (!createDir(deltaDir))
        return DeltaOutcome::NOT_APPLIED;
    // The two parts are joined as they are, so deltaDir must end in a slash. Only the last part of
    // the location is used, which keeps the file directly in that directory.
    const std::string deltaPath = deltaDir + baseName(chosen->location);
    // Beside the final file, so that the rename stays within one directory and replaces localPath
    // in a single step.
    const std::string rebuilt = localPath + ".delta";
    // Shared exit for every failure after this point. Either file may not exist yet, so the
    // results of the removals are ignored.
    const auto warn = [&](const char *what) {
        if (isLogged(WARNING))
            logMessage(WARNING, "delta '%s' %s; fetching the whole package '%s'", chosen->location.c_str(), what,
                       package.location().c_str());
        (void)::unlink(deltaPath.c_str());
        (void)::unlink(rebuilt.c_str());
        return DeltaOutcome::FAILED;
    };
    if (!downloader.get(chosen->location, deltaPath, false, chosen->size))
        return warn("could not be fetched");
    if (!chosen->checksum.verify(deltaPath))
        return warn("does not match its checksum");
    if (!DeltaRebuilder::rebuild(deltaPath, arch, rebuilt))
        return warn("did not apply");
    // Checked under the temporary name, so localPath never receives a rebuilt file that fails the
    // package's own checksum.
    if (!package.m_checksum.verify(rebuilt))
        return warn("rebuilt a file that does not match the package's checksum");
    if (::rename(rebuilt.c_str(), localPath.c_str()) != 0)
        return warn("rebuilt a file that could not be put in place");
    (void)::unlink(deltaPath.c_str());
    // A 300-byte delta for a 1000-byte package counts 700. The subtraction cannot wrap for deltas
    // that passed usable, which are at most half the package size.
    noteDeltaSaved(packageSize - chosen->size);
    if (isLogged(INFO))
        logMessage(INFO, "rebuilt '%s' from delta '%s' (%llu bytes)", package.location().c_str(),
                   chosen->location.c_str(), static_cast<unsigned long long>(chosen->size));
    return DeltaOutcome::REBUILT;
}

std::uint64_t deltaSavedBytes()
{
    return s_iSavedBytes.load();
}

void noteDeltaSaved(std::uint64_t bytes)
{
    s_iSavedBytes += bytes;
}
