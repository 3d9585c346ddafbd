/*
 * Finds which packages of a repository contain given paths. Repository::findFileHolders obtains
 * the list, turns the paths into a set and passes both to parseFileLists, which walks the XML one
 * package element at a time and calls back for each match. The callback looks the package up among
 * those loaded into m_mPackages and records its address under the path's pool id. The views it
 * receives last no longer than the call, so it stores none of them.
 */
#include "repo/FileLists.h"

#include "net/Downloader.h"
#include "repo/RepoXml.h"
#include "repo/Repository.h"
#include "support/Logger.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace {

// The version element of a listed package, read without the string pool: the texts are only
// compared with the packages of the primary list.
bool readVersion(const XmlElement &node, ListedFile &file)
{
    const char *epoch = node.attribute(std::string_view("epoch"));
    const char *ver = node.attribute(std::string_view("ver"));
    const char *rel = node.attribute(std::string_view("rel"));
    if (!epoch || !ver) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed parsing 'version' element");
        return false;
    }
    const char *end = epoch + std::strlen(epoch);
    // The epoch has to be a whole, non-negative decimal number that fits an int: "2" gives 2,
    // while an empty text, "2a" and "-1" are refused. Comparing ptr with end catches trailing
    // characters, which from_chars by itself accepts.
    auto [ptr, ec] = std::from_chars(epoch, end, file.epoch);
    if (epoch == end || ec != std::errc() || ptr != end || file.epoch < 0)
        return false;
    file.version = ver;
    // A missing release becomes an empty text, since a string_view must not be made from a null
    // pointer.
    file.release = rel ? rel : "";
    return true;
}

}  // namespace

bool parseFileLists(const std::string &path, const std::unordered_set<std::string_view> &wanted,
                    const std::function<void(const ListedFile &file)> &found, std::uint64_t maxContent)
{
    RepoXmlWalker walker(path, maxContent);
    if (!walker.isOpen()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "could not open file lists '%s' for parsing", path.c_str());
        return false;
    }
    RepoXmlHandler handler;
    handler.onRoot = [](const XmlElement &root) {
        if (!root.sameNamespace(FILELISTS_NS_URI) || !root.is("filelists")) {
            if (isLogged(ERROR))
                logMessage(ERROR, "bad top-level element, '%.*s' instead of 'filelists'",
                           static_cast<int>(root.name().size()), root.name().data());
            return false;
        }
        return true;
    };
    handler.itemName = "package";
    handler.itemNamespace = FILELISTS_NS_URI;
    std::vector<std::string_view> paths;
    handler.onItem = [&](const XmlElement &node) {
        paths.clear();
        const XmlElement *version = nullptr;
        for (const XmlElement *child = node.firstChild(); child; child = child->next()) {
            if (!child->sameNamespace(node))
                continue;
            std::string_view text;
            if (child->is("file")) {
                if (!child->text(text))
                    return false;
                if (wanted.contains(text))
                    paths.push_back(text);
            } else if (child->is("version")) {
                // A second version element fails the package, as it would be unclear which of the
                // two names it.
                if (version)
                    return false;
                version = child;
            }
        }
        // Leaving before the name and version are checked spares the work for packages of no
        // interest; it also means that attributes missing there do not fail the list.
        if (paths.empty())
            return true;
        ListedFile file;
        const char *name = node.attribute(std::string_view("name"));
        const char *arch = node.attribute(std::string_view("arch"));
        if (!name || !version || !readVersion(*version, file)) {
            if (isLogged(DEBUG))
                logMessage(DEBUG, "file lists name a package without name or version");
            return false;
        }
        file.name = name;
        file.arch = arch ? arch : "";
        // One ListedFile serves all matches of the package, with just the path changing between
        // calls. A path listed twice in the element is reported twice.
        for (std::string_view listed : paths) {
            file.path = listed;
            found(file);
        }
        return true;
    };
    return walker.walk(handler);
}

bool Repository::findFileHolders(const std::vector<PoolString> &paths, bool fetch, FileHolders &holders)
{
    auto entry = m_mDataFiles.find("filelists");
    // Metadata without file lists is not a failure: holders is left as it was.
    if (entry == m_mDataFiles.end()) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "no 'filelists' entry in repository metadata");
        return true;
    }
    const RepoDataEntry &lists = entry->second;
    // Without fetch the downloader stays closed, so only a valid cached copy passes.
    Downloader downloader;
    if (fetch && !downloader.open(m_sURI)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed creating repository downloder from '%s'", m_sURI.c_str());
        return false;
    }
    if (isLogged(INFO))
        logMessage(INFO, "reading file lists for %u file requirement(s)", static_cast<unsigned>(paths.size()));
    if (!fetchResource(downloader, lists)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed getting repository resource '%s'", lists.href.c_str());
        return false;
    }
    std::unordered_set<std::string_view> wanted;
    for (PoolString path : paths)
        wanted.insert(path.view());
    const bool parsed = parseFileLists(
        lists.localPath, wanted,
        [&](const ListedFile &file) {
            // The list names its packages by name, architecture and version, as the primary does.
            for (const Package &pkg : m_mPackages.equalRange(PoolString(file.name))) {
                // Several versions and architectures may share the name, so the other parts have
                // to agree too.
                if (pkg.m_sArch.view() != file.arch || pkg.m_evr.m_iEpoch != file.epoch ||
                    pkg.m_evr.m_sVersion.view() != file.version || pkg.m_evr.m_sRelease.view() != file.release)
                    continue;
                // The entry is made at the first match, so a path that no known package lists gets
                // none. The addresses stored are those of the packages in m_mPackages and must not
                // be used after these are gone.
                std::vector<const Package *> &found = holders[PoolString(file.path).id()];
                // A list that repeats a path or a package would otherwise enter the same holder
                // twice.
                if (std::find(found.begin(), found.end(), &pkg) == found.end())
                    found.push_back(&pkg);
            }
        },
        contentBound(lists));
    // The callback may already have run for packages ahead of the failure, so holders can be
    // partly filled. It is emptied entirely, including anything the caller had put there before.
    if (!parsed) {
        holders.clear();
        if (isLogged(ERROR))
            logMessage(ERROR, "failed parsing repository resource '%s'", lists.href.c_str());
        return false;
    }
    return true;
}
