/*
 * Turns the XML package list of a repository into Package records. parsePrimary starts the walk,
 * whose handlers run in document order on the calling thread: the root is checked first, then each
 * package element goes through parsePackage, which relies on parseDependencies and parseVersion,
 * and is added to the repository when accepted. A malformed element ends the walk and fails the
 * list, while an unsuitable package is only skipped. The architecture scores and the last version
 * texts are file-wide state without a lock, cleared at the start of each list, so only one list
 * may be parsed at a time.
 */
#include "repo/Primary.h"

#include "repo/RepoXml.h"
#include "repo/Repository.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"

#include <rpm/rpmlib.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// The largest epoch a package or dependency may carry.
constexpr long long MAX_EPOCH = 2147483646;

// A complete decimal number (non-empty, nothing after the digits).
template <typename Int>
bool parseWhole(const char *text, Int &value)
{
    const char *end = text + std::strlen(text);
    if (text == end)
        return false;
    // from_chars skips no white space, takes no plus sign and reports a value too large for Int
    // through ec. For "12a" it stops at the 'a', so ptr differs from end and the text is refused.
    // A minus sign is accepted for a signed Int, so callers must check the sign themselves.
    auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end;
}

// Words match exactly, in upper case only. LE and GE combine two bits, so that a test for either
// part succeeds; -1 marks an unknown word, which makes parseDependencies fail.
int senseOf(std::string_view word)
{
    if (word.size() != 2)
        return -1;
    if (word == "EQ")
        return SENSE_EQUAL;
    if (word == "LE")
        return SENSE_LESS | SENSE_EQUAL;
    if (word == "GE")
        return SENSE_GREATER | SENSE_EQUAL;
    if (word == "LT")
        return SENSE_LESS;
    if (word == "GT")
        return SENSE_GREATER;
    return -1;
}

// Architecture scores of one list: a primary names only a handful of architectures (a list
// that names ever new ones is scored word by word beyond the first few).
constexpr std::size_t ARCH_CACHE_SIZE = 16;
std::vector<std::pair<std::string, int>> s_archScores;

// Searches the remembered words first and asks librpm only for a new one. A score of 0, which
// means that this machine cannot install the architecture, is remembered like any other.
int archScore(std::string_view arch)
{
    for (const auto &[word, score] : s_archScores)
        if (word == arch)
            return score;
    // librpm needs a NUL-terminated string, which a string_view does not promise.
    std::string word(arch);
    int score = rpmMachineScore(RPM_MACHTABLE_INSTARCH, word.c_str());
    if (s_archScores.size() < ARCH_CACHE_SIZE)
        s_archScores.emplace_back(std::move(word), score);
    return score;
}

// Consecutive entries mostly carry the version and release of the one before (a package's
// provides bear its own): the last text of each is remembered instead of interned again.
class RecentText {
public:
    // Only a change of text reaches the pool: the run "1.2", "1.2", "1.3" interns twice. In a
    // fresh or cleared object the empty text already matches and gives the default PoolString.
    PoolString get(std::string_view text)
    {
        if (text != m_sText) {
            m_sText = text;
            m_text = text;
        }
        return m_text;
    }
    // Both members are reset together, because m_text must stay the pooled form of m_sText.
    void clear()
    {
        m_sText.clear();
        m_text = PoolString();
    }

private:
    std::string m_sText;
    PoolString m_text;
};
RecentText s_lastVersion;
RecentText s_lastRelease;

// The cache file of a package is named after the last component of its location; a location
// whose last component is not a plain file name would name the package directory itself or
// its parent.
bool isSafeLocation(const std::string &location, const std::string &fileName)
{
    // The test for emptiness comes first, as back() must not be called on an empty string.
    // "Packages/" is refused for its final slash, and "Packages/.." for its last component.
    return !location.empty() && location.back() != '/' && !fileName.empty() && fileName != "." && fileName != "..";
}

// The package count the list announces is only a hint for the size table; a wrong one
// changes nothing but the time spent.
void reserveSizes(Repository &repository, const XmlElement &root)
{
    const char *count = root.attribute(std::string_view("packages"));
    std::size_t hint = 0;
    // The hint is unsigned, so a negative count does not parse and, like a missing one, leaves the
    // reservation out.
    if (count && parseWhole(count, hint))
        repository.reservePackages(hint);
}

}  // namespace

// Both epoch and ver are required, while a missing rel becomes an empty release. The result is
// written only after the checks, so a failure leaves evr as it was.
bool parseVersion(const XmlElement &node, EVR &evr)
{
    const char *epoch = node.attribute(std::string_view("epoch"));
    const char *ver = node.attribute(std::string_view("ver"));
    const char *rel = node.attribute(std::string_view("rel"));
    if (!ver || !epoch) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed parsing 'version' element");
        return false;
    }
    long long value = 0;
    // Parsing into the wider type first lets a text such as "2147483647" be read and then refused
    // by the bound, so the cast to int below cannot lose anything.
    if (!parseWhole(epoch, value) || value < 0 || value > MAX_EPOCH)
        return false;
    evr.m_iEpoch = static_cast<int>(value);
    evr.m_sVersion = s_lastVersion.get(ver);
    evr.m_sRelease = s_lastRelease.get(rel ? rel : "");
    return true;
}

// The set is touched only after every entry has been read, so a failure leaves it unchanged.
// Elements that are not entries of the given namespace are ignored, and a null firstChild simply
// means no entries.
bool parseDependencies(const XmlElement *firstChild, const char *nsUri, DependencySet &set)
{
    // Entries are gathered in one reused buffer and sorted once into an exactly sized set; a
    // set that already holds entries (a second element of the same kind) takes them one by one.
    static thread_local std::vector<Dependency> entries;
    // The buffer keeps its capacity between calls, but also the entries of a call that failed
    // halfway, so it must be emptied first.
    entries.clear();
    for (const XmlElement *node = firstChild; node; node = node->next()) {
        if (!node->is("entry") || !node->sameNamespace(nsUri))
            continue;
        const char *name = node->attribute(std::string_view("name"));
        if (!name) {
            if (isLogged(DEBUG))
                logMessage(DEBUG, "failed getting 'name' from 'entry'");
            return false;
        }
        // These names stand for features of rpm itself, not for anything a package in the list
        // could provide.
        if (std::strncmp(name, "rpmlib(", 7) == 0)
            continue;
        Dependency dependency;
        dependency.m_sName = std::string_view(name);

        // The name already accounts for one attribute, so an entry with a single attribute can be
        // spared the search. hasAnyAttribute ignores namespaces while attribute() finds only those
        // without one, so a missingok that exists solely with a namespace fails below.
        if (node->attributeCount() > 1 && node->hasAnyAttribute("missingok")) {
            const char *missingOk = node->attribute(std::string_view("missingok"));
            if (!missingOk) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "failed parsing '%s' property '%s'", "missingok", "");
                return false;
            }
            long long value = 0;
            if (!parseWhole(missingOk, value))
                return false;
            // Any value but 0 drops the dependency; "0" keeps it as if the attribute were absent.
            if (value != 0) {
                if (isLogged(TRACE))
                    logMessage(TRACE, "skipping missingok dep '%s'", name);
                continue;
            }
        }

        // An entry without ver keeps the default version and flags, and its flags attribute is not
        // looked at. Once ver is present, epoch and valid flags are required too.
        if (node->attribute(std::string_view("ver"))) {
            if (!parseVersion(*node, dependency.m_evr)) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "failed parsing EVR in entry");
                return false;
            }
            const char *flags = node->attribute(std::string_view("flags"));
            if (!flags) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "failed parsing 'flags' in 'entry'");
                return false;
            }
            int sense = senseOf(flags);
            if (sense < 0) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "invalid flags '%s' in 'entry'", flags);
                return false;
            }
            dependency.m_iFlags = sense;
        }
        if (isLogged(TRACE))
            logMessage(TRACE, "%s", dependency.toString().c_str());
        entries.push_back(dependency);
    }
    if (set.empty()) {
        set.assignFrom(entries);
    } else {
        for (const Dependency &dependency : entries)
            set.insert(dependency);
    }
    return true;
}

// Fields are filled as the children arrive, in whatever order, so after 0 or -1 the package may be
// half filled and must be dropped.
int parsePackage(const Repository &repository, const XmlElement &node, Package &package, std::uint64_t *announcedSize)
{
    const char *type = node.attribute(std::string_view("type"));
    if (!type || std::strcmp(type, "rpm") != 0)
        return 0;
    if (!node.hasChildNodes())
        return -1;

    // These flags serve twice: a second element of the same kind fails the list at once, and a
    // missing required one is noticed after the loop.
    bool haveName = false, haveArch = false, haveVersion = false, haveLocation = false, haveChecksum = false;
    bool haveSize = false;
    std::uint64_t packageSize = 0;
    // Both views point into memory of the node, which the walker reuses after the handler returns,
    // so they must not outlive this call. arch is kept apart because text is overwritten by later
    // children.
    std::string_view arch;
    std::string_view text;
    std::string location;
    for (const XmlElement *child = node.firstChild(); child; child = child->next()) {
        if (!child->sameNamespace(node))
            continue;
        if (child->is("name")) {
            if (haveName || !child->text(text))
                return -1;
            package.m_sName = text;
            haveName = true;
        } else if (child->is("arch")) {
            if (haveArch || !child->text(text))
                return -1;
            arch = text;
            package.m_sArch = text;
            haveArch = true;
        } else if (child->is("version")) {
            if (haveVersion || !parseVersion(*child, package.m_evr))
                return -1;
            haveVersion = true;
        } else if (child->is("location")) {
            if (haveLocation || !child->attribute("href", location))
                return -1;
            // A list made with a base URL names where its packages lie.
            if (const char *base = child->attribute("base", XML_NAMESPACE_URI))
                package.m_sBaseURL = base;
            haveLocation = true;
        } else if (child->is("checksum")) {
            if (haveChecksum || !Repository::parseChecksum(*child, package.m_checksum))
                return -1;
            haveChecksum = true;
        } else if (child->is("size")) {
            // The announced size of the package file bounds its download.
            const char *size = child->attribute(std::string_view("package"));
            // A size element without this attribute is ignored and does not count as the single
            // one allowed.
            if (!size)
                continue;
            std::uint64_t value = 0;
            if (haveSize || !parseWhole(size, value)) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "invalid 'size' of package");
                return -1;
            }
            packageSize = value;
            haveSize = true;
        } else if (child->is("format")) {
            // Without the rpm namespace in scope the element is ignored rather than refused, so
            // the package can still be accepted, lacking what this element would have given.
            if (!child->namespaceInScope(RPM_NS_URI)) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "no rpm specific data in XML doc");
                continue;
            }
            for (const XmlElement *item = child->firstChild(); item; item = item->next()) {
                // The paths a package lists in the primary (programs, /etc) answer file requirements.
                if (item->is("file") && item->sameNamespace(node)) {
                    if (!item->text(text))
                        return -1;
                    package.m_vFiles.emplaceBack(text);
                    continue;
                }
                if (!item->sameNamespace(RPM_NS_URI))
                    continue;
                if (item->is("group")) {
                    // The stored text itself marks a group as seen, so a second one is refused
                    // only if the first was not empty.
                    if (!package.m_sGroup.empty() || !item->text(text))
                        return -1;
                    package.m_sGroup = text;
                } else if (item->is("provides")) {
                    if (isLogged(TRACE))
                        logMessage(TRACE, "parsing rpm provides for '%s'", package.m_sName.c_str());
                    // The entries must share the namespace of the list element they stand in,
                    // whatever prefix the file uses for it.
                    if (!parseDependencies(item->firstChild(), item->namespaceUri(), package.m_provides))
                        return -1;
                } else if (item->is("requires")) {
                    if (isLogged(TRACE))
                        logMessage(TRACE, "parsing rpm requires for '%s'", package.m_sName.c_str());
                    if (!parseDependencies(item->firstChild(), item->namespaceUri(), package.m_requires))
                        return -1;
                } else if (item->is("obsoletes")) {
                    if (isLogged(TRACE))
                        logMessage(TRACE, "parsing rpm obsoletes for '%s'", package.m_sName.c_str());
                    if (!parseDependencies(item->firstChild(), item->namespaceUri(), package.m_obsoletes))
                        return -1;
                } else if (item->is("conflicts")) {
                    // What the resolver's choice among alternatives must keep apart.
                    if (!parseDependencies(item->firstChild(), item->namespaceUri(), package.m_conflicts))
                        return -1;
                }
            }
        }
    }
    // Past this point the element counts as well formed and the remaining checks only skip the
    // package. A foreign package that is also malformed therefore still fails the whole list.
    if (!haveName || !haveVersion || !haveLocation || !haveChecksum)
        return -1;

    package.setLocation(location);
    package.m_sPackageDir = repository.packageDir();
    const std::string fileName = baseName(location);
    if (!isSafeLocation(location, fileName)) {
        if (isLogged(WARNING))
            logMessage(WARNING, "skipping package '%s' with unsafe location '%s'", package.m_sName.c_str(),
                       location.c_str());
        return 0;
    }
    // An empty base means that the package lies below the repository itself, so there is nothing
    // to check.
    if (!package.m_sBaseURL.empty() && !isAllowedBaseURL(package.m_sBaseURL, repository.isFileURI())) {
        if (isLogged(WARNING))
            logMessage(WARNING, "skipping package '%s' with unsafe location '%s'", package.m_sName.c_str(),
                       packageURL(package).c_str());
        return 0;
    }
    if (archScore(arch) == 0) {
        if (isLogged(WARNING))
            logMessage(WARNING, "skipping package '%s' of non-compatible arch '%.*s'", fileName.c_str(),
                       static_cast<int>(arch.size()), arch.data());
        return 0;
    }
    // Written only for an accepted package. An announced size of 0 cannot be told from a missing
    // one.
    if (announcedSize)
        *announcedSize = haveSize ? packageSize : 0;
    return 1;
}

// False comes from a file that cannot be opened or read, from broken XML or from a refusing
// handler. Packages added before the failure are not taken back here, so the caller must not take
// the collection for a complete list.
bool parsePrimary(Repository &repository, const std::string &path, std::uint64_t maxContent)
{
    RepoXmlWalker walker(path, maxContent);
    if (!walker.isOpen()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "could not open primary file '%s' for parsing", path.c_str());
        return false;
    }
    s_archScores.clear();
    s_lastVersion.clear();
    s_lastRelease.clear();
    // Only this thread interns while the list is read.
    PoolString::Batch batch;
    RepoXmlHandler handler;
    handler.onRoot = [&repository](const XmlElement &root) {
        if (!root.sameNamespace(COMMON_NS_URI) || !root.is("metadata")) {
            if (isLogged(ERROR))
                logMessage(ERROR, "bad top-level element, '%.*s' instead of 'metadata'",
                           static_cast<int>(root.name().size()), root.name().data());
            return false;
        }
        // The root is handed over before any package, so the reservation comes ahead of the first
        // addPackage call.
        reserveSizes(repository, root);
        return true;
    };
    handler.itemName = "package";
    // The walker compares the passOver names below with local names alone, at any depth inside a
    // package, and drops the whole subtree. A name that parsePackage is to read must therefore be
    // taken off that list first.
    handler.itemNamespace = COMMON_NS_URI;
    // The long texts of a package that parsePackage never reads.
    handler.passOver = {"summary", "description", "packager",  "url",       "time",
                        "license", "vendor",      "buildhost", "sourcerpm", "header-range"};
    handler.onItem = [&repository](const XmlElement &node) {
        Package package;
        std::uint64_t size = 0;
        int result = parsePackage(repository, node, package, &size);
        if (result > 0)
            repository.addPackage(std::move(package), size);
        // Both 0 and 1 let the walk go on; only -1 stops it and makes walk() return false.
        return result >= 0;
    };
    return walker.walk(handler);
}
