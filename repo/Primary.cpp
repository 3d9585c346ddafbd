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

// The element's text: a view into the node where it is one text node, else joined into scratch.
bool elementText(xmlNode *node, std::string_view &out, std::string &scratch)
{
    const xmlNode *child = node->children;
    if (child && !child->next && (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
        child->content) {
        out = reinterpret_cast<const char *>(child->content);
        return true;
    }
    if (!nodeText(node, scratch))
        return false;
    out = scratch;
    return true;
}

// A complete decimal number (non-empty, nothing after the digits).
template <typename Int>
bool parseWhole(const char *text, Int &value)
{
    const char *end = text + std::strlen(text);
    if (text == end)
        return false;
    auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end;
}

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

int archScore(std::string_view arch)
{
    for (const auto &[word, score] : s_archScores)
        if (word == arch)
            return score;
    std::string word(arch);
    int score = rpmMachineScore(RPM_MACHTABLE_INSTARCH, word.c_str());
    if (s_archScores.size() < ARCH_CACHE_SIZE)
        s_archScores.emplace_back(std::move(word), score);
    return score;
}

// The cache file of a package is named after the last component of its location; a location
// whose last component is not a plain file name would name the package directory itself or
// its parent.
bool isSafeLocation(const std::string &location, const std::string &fileName)
{
    return !location.empty() && location.back() != '/' && !fileName.empty() && fileName != "." && fileName != "..";
}

// The package count the list announces is only a hint for the size table; a wrong one
// changes nothing but the time spent.
void reserveSizes(Repository &repository, xmlTextReaderPtr reader)
{
    xmlChar *count = xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar *>("packages"));
    std::size_t hint = 0;
    if (count && parseWhole(reinterpret_cast<const char *>(count), hint))
        repository.m_vPackageSizes.reserve(repository.m_vPackageSizes.size() + std::min<std::size_t>(hint, 200000));
    xmlFree(count);
}

}  // namespace

bool parseVersion(xmlNode *node, EVR &evr)
{
    std::string epochScratch, verScratch, relScratch;
    const char *epoch = plainAttribute(node, "epoch", epochScratch);
    const char *ver = plainAttribute(node, "ver", verScratch);
    const char *rel = plainAttribute(node, "rel", relScratch);
    if (!ver || !epoch) {
        if (isLogged(DEBUG))
            logMessage(DEBUG, "failed parsing 'version' element");
        return false;
    }
    long long value = 0;
    if (!parseWhole(epoch, value) || value < 0 || value > MAX_EPOCH)
        return false;
    evr.m_iEpoch = static_cast<int>(value);
    evr.m_sVersion = std::string_view(ver);
    evr.m_sRelease = std::string_view(rel ? rel : "");
    return true;
}

bool parseDependencies(xmlNode *firstChild, const xmlNs *ns, DependencySet &set)
{
    // Entries are gathered in one reused buffer and sorted once into an exactly sized set; a
    // set that already holds entries (a second element of the same kind) takes them one by one.
    static thread_local std::vector<Dependency> entries;
    entries.clear();
    std::string scratch;
    for (xmlNode *node = firstChild; node; node = node->next) {
        if (!isElement(node, "entry") || !sameNamespace(node->ns, ns))
            continue;
        const char *name = plainAttribute(node, "name", scratch);
        if (!name) {
            if (isLogged(DEBUG))
                logMessage(DEBUG, "failed getting 'name' from 'entry'");
            return false;
        }
        if (std::strncmp(name, "rpmlib(", 7) == 0)
            continue;
        Dependency dependency;
        dependency.m_sName = std::string_view(name);

        if (node->properties && node->properties->next &&
            xmlHasProp(node, reinterpret_cast<const xmlChar *>("missingok"))) {
            std::string missingScratch;
            const char *missingOk = plainAttribute(node, "missingok", missingScratch);
            if (!missingOk) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "failed parsing '%s' property '%s'", "missingok", "");
                return false;
            }
            long long value = 0;
            if (!parseWhole(missingOk, value))
                return false;
            if (value != 0) {
                if (isLogged(TRACE))
                    logMessage(TRACE, "skipping missingok dep '%s'", name);
                continue;
            }
        }

        std::string verScratch;
        if (plainAttribute(node, "ver", verScratch)) {
            if (!parseVersion(node, dependency.m_evr)) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "failed parsing EVR in entry");
                return false;
            }
            std::string flagsScratch;
            const char *flags = plainAttribute(node, "flags", flagsScratch);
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
        set.assign(std::vector<Dependency>(entries.begin(), entries.end()));
    } else {
        for (const Dependency &dependency : entries)
            set.insert(dependency);
    }
    return true;
}

int parsePackage(Repository &repository, xmlNode *node, Package &package)
{
    std::string scratch;
    const char *type = plainAttribute(node, "type", scratch);
    if (!type || std::strcmp(type, "rpm") != 0)
        return 0;
    if (!node->children)
        return -1;

    bool haveName = false, haveArch = false, haveVersion = false, haveLocation = false, haveChecksum = false;
    bool haveSize = false;
    std::uint64_t packageSize = 0;
    std::string arch;
    std::string_view text;
    for (xmlNode *child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE || !sameNamespace(child->ns, node->ns))
            continue;
        const char *name = reinterpret_cast<const char *>(child->name);
        if (std::strcmp(name, "name") == 0) {
            if (haveName || !elementText(child, text, scratch))
                return -1;
            package.m_sName = text;
            haveName = true;
        } else if (std::strcmp(name, "arch") == 0) {
            if (haveArch || !elementText(child, text, scratch))
                return -1;
            arch = text;
            package.m_sArch = text;
            haveArch = true;
        } else if (std::strcmp(name, "version") == 0) {
            if (haveVersion || !parseVersion(child, package.m_evr))
                return -1;
            haveVersion = true;
        } else if (std::strcmp(name, "location") == 0) {
            if (haveLocation || !nodeAttribute(child, "href", package.m_sLocation))
                return -1;
            // A list made with a base URL names where its packages lie.
            if (xmlChar *base = xmlGetNsProp(child, reinterpret_cast<const xmlChar *>("base"), XML_XML_NAMESPACE)) {
                package.m_sBaseURL = reinterpret_cast<const char *>(base);
                xmlFree(base);
            }
            haveLocation = true;
        } else if (std::strcmp(name, "checksum") == 0) {
            if (haveChecksum || !Repository::parseChecksum(child, package.m_checksum))
                return -1;
            haveChecksum = true;
        } else if (std::strcmp(name, "size") == 0) {
            // The announced size of the package file bounds its download.
            const char *size = plainAttribute(child, "package", scratch);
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
        } else if (std::strcmp(name, "format") == 0) {
            xmlNs *rpmNs = xmlSearchNsByHref(child->doc, child, reinterpret_cast<const xmlChar *>(RPM_NS_URI));
            if (!rpmNs) {
                if (isLogged(DEBUG))
                    logMessage(DEBUG, "no rpm specific data in XML doc");
                continue;
            }
            for (xmlNode *item = child->children; item; item = item->next) {
                // The paths a package lists in the primary (programs, /etc) answer file requirements.
                if (isElement(item, "file") && sameNamespace(item->ns, node->ns)) {
                    if (!elementText(item, text, scratch))
                        return -1;
                    package.m_vFiles.emplace_back(text);
                    continue;
                }
                if (item->type != XML_ELEMENT_NODE || !sameNamespace(item->ns, rpmNs))
                    continue;
                const char *itemName = reinterpret_cast<const char *>(item->name);
                if (std::strcmp(itemName, "group") == 0) {
                    if (!package.m_sGroup.empty() || !elementText(item, text, scratch))
                        return -1;
                    package.m_sGroup = text;
                } else if (std::strcmp(itemName, "provides") == 0) {
                    if (isLogged(TRACE))
                        logMessage(TRACE, "parsing rpm provides for '%s'", package.m_sName.c_str());
                    if (!parseDependencies(item->children, item->ns, package.m_provides))
                        return -1;
                } else if (std::strcmp(itemName, "requires") == 0) {
                    if (isLogged(TRACE))
                        logMessage(TRACE, "parsing rpm requires for '%s'", package.m_sName.c_str());
                    if (!parseDependencies(item->children, item->ns, package.m_requires))
                        return -1;
                } else if (std::strcmp(itemName, "obsoletes") == 0) {
                    if (isLogged(TRACE))
                        logMessage(TRACE, "parsing rpm obsoletes for '%s'", package.m_sName.c_str());
                    if (!parseDependencies(item->children, item->ns, package.m_obsoletes))
                        return -1;
                }
            }
        }
    }
    if (!haveName || !haveVersion || !haveLocation || !haveChecksum)
        return -1;

    const std::string location(package.m_sLocation);
    const std::string fileName = baseName(location);
    if (!isSafeLocation(location, fileName)) {
        if (isLogged(WARNING))
            logMessage(WARNING, "skipping package '%s' with unsafe location '%s'", package.m_sName.c_str(),
                       location.c_str());
        return 0;
    }
    if (!package.m_sBaseURL.empty() && !isAllowedBaseURL(package.m_sBaseURL, repository.isFileURI())) {
        if (isLogged(WARNING))
            logMessage(WARNING, "skipping package '%s' with unsafe location '%s'", package.m_sName.c_str(),
                       packageURL(package).c_str());
        return 0;
    }
    package.m_sLocalPath = repository.m_sPackageDir + fileName;

    if (archScore(arch) == 0) {
        if (isLogged(WARNING))
            logMessage(WARNING, "skipping package '%s' of non-compatible arch '%s'", fileName.c_str(), arch.c_str());
        return 0;
    }
    if (haveSize)
        repository.m_vPackageSizes.emplace_back(location, packageSize);
    return 1;
}

bool parsePrimary(Repository &repository, const std::string &path)
{
    RepoXmlReader reader(path);
    if (!reader) {
        if (isLogged(ERROR))
            logMessage(ERROR, "could not open primary file '%s' for parsing", path.c_str());
        return false;
    }
    s_archScores.clear();
    xmlTextReaderPtr r = reader.get();
    int ret = xmlTextReaderRead(r);
    while (ret == 1) {
        int type = xmlTextReaderNodeType(r);
        if (reader.isForbiddenNode(type))
            return false;
        if (type == XML_READER_TYPE_ELEMENT) {
            const char *name = reinterpret_cast<const char *>(xmlTextReaderConstLocalName(r));
            const xmlChar *ns = xmlTextReaderConstNamespaceUri(r);
            bool common = ns && xmlStrEqual(ns, reinterpret_cast<const xmlChar *>(COMMON_NS_URI));
            if (xmlTextReaderDepth(r) == 0) {
                if (!common || std::strcmp(name, "metadata") != 0) {
                    if (isLogged(ERROR))
                        logMessage(ERROR, "bad top-level element, '%s' instead of 'metadata'", name ? name : "");
                    return false;
                }
                reserveSizes(repository, r);
            }
            if (common && std::strcmp(name, "package") == 0) {
                xmlNode *node = xmlTextReaderExpand(r);
                if (!node)
                    return false;
                Package package;
                int result = parsePackage(repository, node, package);
                if (result < 0 || reader.hadError())
                    return false;
                if (result > 0)
                    repository.m_mPackages.insert(std::move(package));
                ret = xmlTextReaderNext(r);
                continue;
            }
        }
        ret = xmlTextReaderRead(r);
    }
    return ret == 0 && !reader.hadError();
}
