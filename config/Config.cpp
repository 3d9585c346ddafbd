/*
 * Fills a Config from XML: the constructor seeds one built-in repository, and readConfigFile then
 * lays a file's settings over what is already there. A streaming reader walks the document, and
 * each element whose name matches a known section is expanded to a subtree and handed to that
 * section's reader. Section readers write straight into the Config they get and report failure by
 * returning false, which stops the walk. That Config is a working copy, so a half-read file never
 * reaches the caller. Defaults have to be read before the device's file, because only entries
 * marked as default can be replaced.
 */
#include "config/Config.h"

#include "config/ConfigSchema.h"
#include "config/DownloadSettings.h"
#include "config/ProxyFile.h"
#include "config/XmlAccess.h"

#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

// Takes the first entry whose ID matches exactly, case included. With no match the result is
// end(), so compare it before dereferencing or erasing.
RepositoryList::iterator findRepository(RepositoryList &repositories, const std::string &id)
{
    return std::find_if(repositories.begin(), repositories.end(),
                        [&id](const RepositoryDef &def) { return def.id == id; });
}

RepositoryList::const_iterator findRepository(const RepositoryList &repositories, const std::string &id)
{
    return std::find_if(repositories.begin(), repositories.end(),
                        [&id](const RepositoryDef &def) { return def.id == id; });
}

// Only ENOENT on the primary path lets the legacy one be tried: if stat fails with EACCES, for
// example, the primary is returned and the legacy path is not looked at. The test is for existence
// alone, not for whether anything is mounted there.
std::string usbUpdatesLocation(const std::string &primary, const std::string &legacy)
{
    struct stat st;
    // Anything but "does not exist" keeps the primary mount point: a mount point we cannot
    // examine is still the one the device's scripts use.
    if (stat(primary.c_str(), &st) == 0 || errno != ENOENT)
        return primary;
    if (stat(legacy.c_str(), &st) == 0) {
        logMessage(WARNING, "falling back to legacy USB update source '%s'", legacy.c_str());
        return legacy;
    }
    // Reached when the primary does not exist and the legacy path could not be examined either, so
    // the result is one of the two arguments in every case.
    return primary;
}

// The USB source starts disabled and marked as default, so a file can replace it by defining a
// repository with the ID "local-usb". Its location is probed here, when the Config is constructed,
// and not again when a file is read.
Config::Config()
{
    RepositoryDef usb;
    usb.id = "local-usb";
    usb.name = "Updates from local USB storage";
    usb.location = usbUpdatesLocation();
    usb.enabled = false;
    usb.isDefault = true;
    repositories.push_back(std::move(usb));
}

namespace {

// Reads the document of the reader into config; false on the first failure.
bool readConfigDocument(Config &config, xmlTextReader *reader, const std::string &path, bool isDefaults);

// Collects the definition in a local object and touches config.repositories only after every check
// has passed. The name is optional; an ID and a non-empty location are required.
bool readRepository(Config &config, const xmlNode *section, bool isDefaults, const std::string &path)
{
    RepositoryDef def;
    if (!optionalAttribute(section, "id", def.id)) {
        logMessage(ERROR, "no 'id' attribute in 'repository' element");
        return false;
    }
    if (def.id == "kzr500") {
        // Early images named their only repository after the board.
        if (isLogged(DEBUG))
            logMessage(DEBUG, "replacing repo ID '%s' by 'base' for backwards compatibility", def.id.c_str());
        // The rename comes before the duplicate check below, so such an entry replaces a default
        // "base" and clashes with a "base" from the same device file.
        def.id = "base";
    }
    std::string enabled;
    // A missing attribute means enabled. A present one must be exactly "true": "yes" or "1"
    // disables the repository.
    def.enabled = optionalAttribute(section, "enabled", enabled) ? enabled == "true" : true;
    std::string maxAge;
    if (optionalAttribute(section, "max-index-age", maxAge)) {
        // Days, up to a century; a wrong value must not quietly switch the check off.
        const char *end = maxAge.data() + maxAge.size();
        // The whole text has to be a number: "30" gives 30, "30d" stops at the "d" with ptr short
        // of end and is refused, and so are "-1", an empty value and one too large for the type.
        // Without the attribute, maxIndexAge keeps its initial value.
        auto [ptr, ec] = std::from_chars(maxAge.data(), end, def.maxIndexAge);
        if (maxAge.empty() || ec != std::errc() || ptr != end || def.maxIndexAge < 0 ||
            def.maxIndexAge > MAX_INDEX_AGE_DAYS) {
            logMessage(ERROR, "invalid 'max-index-age' value '%s' in repository '%s'", maxAge.c_str(), def.id.c_str());
            return false;
        }
    }

    for (const xmlNode *child = section->children; child; child = child->next) {
        if (isElement(child, "name", section)) {
            if (!nodeText(child, def.name))
                return false;
        } else if (isElement(child, "location", section)) {
            if (!optionalAttribute(child, "href", def.location)) {
                logMessage(ERROR, "no 'href' attribute in 'location' element");
                return false;
            }
        }
    }
    // Catches both a missing "location" element and one with an empty href.
    if (def.location.empty()) {
        logMessage(ERROR, "no URI for repository '%s'", def.id.c_str());
        return false;
    }
    def.isDefault = isDefaults;
    def.origin = path + " line " + std::to_string(xmlGetLineNo(section));

    auto existing = findRepository(config.repositories, def.id);
    if (existing != config.repositories.end()) {
        // Only the product's defaults may be overridden; a device file that defines an ID
        // twice is ambiguous about which location it means.
        if (!existing->isDefault) {
            logMessage(ERROR, "more than one repository with same ID");
            return false;
        }
        if (isLogged(DEBUG))
            logMessage(DEBUG, "replacing default definition of repo '%s'", def.id.c_str());
        // Nothing of the default is merged into the new definition, so a name or index age set
        // only there is lost. The replacement goes to the end of the list, not to the old
        // position.
        config.repositories.erase(existing);
    }
    config.repositories.push_back(std::move(def));
    return true;
}

// If there are several "facility" elements the last one counts. A missing or empty one returns
// false, which through readLog rejects the whole file, and syslog is switched on only once a
// facility was read.
bool readSyslogFacility(Config &config, const xmlNode *logger)
{
    const xmlNode *facility = nullptr;
    for (const xmlNode *child = logger->children; child; child = child->next) {
        if (isElement(child, "facility"))
            facility = child;
    }
    std::string word;
    if (!facility || !nodeText(facility, word) || word.empty())
        return false;
    config.syslogFacility = parseSyslogFacility(word);
    config.logToSyslog = true;
    return true;
}

bool readLog(Config &config, const xmlNode *section)
{
    // A missing or empty level leaves the level set earlier, for instance by the defaults file.
    std::string level;
    if (optionalAttribute(section, "level", level) && !level.empty())
        config.logLevel = parseLogLevel(level);

    for (const xmlNode *child = section->children; child; child = child->next) {
        if (!isElement(child, "logger", section))
            continue;
        std::string type;
        if (!nodeAttribute(child, "type", type))
            return false;
        // Logger elements add up: one of each type turns both outputs on, and nothing here turns
        // off an output enabled before.
        if (type == "stderr") {
            config.logToStderr = true;
        } else if (type == "syslog") {
            if (!readSyslogFacility(config, child))
                return false;
        } else if (isLogged(DEBUG)) {
            logMessage(DEBUG, "ignoring unknown '%s' logger type", type.c_str());
        }
    }
    return true;
}

bool readPackages(Config &config, const xmlNode *packages)
{
    for (const xmlNode *child = packages->children; child; child = child->next) {
        if (isElement(child, "release", packages)) {
            std::vector<std::string> release;
            // Exactly one package name is accepted; none or two fail. Passing no group list makes
            // a group here draw a warning without counting towards the size.
            if (!readPackageList(child->children, release, nullptr) || release.size() != 1)
                return false;
            config.releasePackage = release.front();
        } else if (isElement(child, "addons", packages)) {
            // Names are appended, so add-ons from the device's file join those of the defaults
            // instead of replacing them.
            if (!readPackageList(child->children, config.addonPackages, &config.addonGroups))
                return false;
        }
    }
    return true;
}

bool readProduct(Config &config, const xmlNode *section)
{
    for (const xmlNode *child = section->children; child; child = child->next) {
        if (isElement(child, "name", section)) {
            if (!nodeText(child, config.productName))
                return false;
        } else if (isElement(child, "packages", section)) {
            if (!readPackages(config, child))
                return false;
        }
    }
    return true;
}

bool readUserAgent(Config &config, const xmlNode *section)
{
    for (const xmlNode *child = section->children; child; child = child->next) {
        if (isElement(child, "base", section)) {
            if (!nodeText(child, config.network.userAgentBase))
                return false;
        } else if (isElement(child, "prodname", section)) {
            if (!nodeText(child, config.network.userAgentProduct))
                return false;
        }
    }
    return true;
}

// <recovery enabled="true"/>: like a repository's, the element turns recovery on unless its
// attribute says otherwise, and only the exact word "true" enables.
bool readRecovery(Config &config, const xmlNode *section)
{
    std::string enabled;
    config.recoverInstalls = !optionalAttribute(section, "enabled", enabled) || enabled == "true";
    // There is no failure case; the bool result is there to fit the readSection pointer in
    // readConfigDocument.
    return true;
}

// One "download" element holds the link's limits (FleetSettings) and how the transfers go
// (DownloadSettings).
bool readDownloadSection(Config &config, const xmlNode *section)
{
    return readDownload(config, section) && readDownloadSettings(config, section);
}

}  // namespace

// Starts at the first child rather than the parent, so null is simply an empty list and succeeds.
// An entry with several "name" children adds each of them. On failure the names read so far stay
// in the vectors, so the caller has to discard them.
bool readPackageList(const xmlNode *firstChild, std::vector<std::string> &packages, std::vector<std::string> *groups)
{
    for (const xmlNode *entry = firstChild; entry; entry = entry->next) {
        const bool isPackage = isElement(entry, "package");
        if (!isPackage && !isElement(entry, "group"))
            continue;
        for (const xmlNode *child = entry->children; child; child = child->next) {
            if (!isElement(child, "name"))
                continue;
            std::string name;
            if (!nodeText(child, name))
                return false;
            if (isPackage)
                packages.push_back(std::move(name));
            else if (groups)
                groups->push_back(std::move(name));
            else
                logMessage(WARNING, "ignoring package group named '%s' in config file line %hu", name.c_str(),
                           entry->line);
        }
    }
    return true;
}

bool readConfigFile(Config &config, const std::string &path, bool isDefaults, const std::string &proxyPath)
{
    // The product's defaults file is optional: a missing one is reported by the caller at DEBUG
    // level only. One that is there but cannot be read whole is a WARNING: the product's
    // package layout in it is what keeps the release package out of the first pass.
    const bool missing = isDefaults && access(path.c_str(), F_OK) != 0 && errno == ENOENT;
    // A defaults file that exists but cannot be reached, say because of EACCES, does not count as
    // missing and is logged as WARNING. The device's file gets ERROR even when it is absent.
    const int failureLevel = !isDefaults ? ERROR : missing ? DEBUG : WARNING;
    XmlDiagnosticsToLog diagnostics(failureLevel);
    std::string reason;
    XmlReaderPtr reader = openConfigReader(path, &reason);
    if (!reader) {
        if (isLogged(failureLevel)) {
            logMessage(failureLevel, "could not open configuration file '%s'", path.c_str());
            logMessage(failureLevel, "configuration file '%s': %s", path.c_str(), reason.c_str());
        }
        return false;
    }
    // A file is applied whole or not at all: it is read into a copy, which replaces the
    // settings only when the whole file was read.
    Config read = config;
    if (!readConfigDocument(read, reader.get(), path, isDefaults))
        return false;
    // Up to here every failure has returned with the caller's settings as they were, including any
    // default repository the copy had already replaced.
    config = std::move(read);
    reader.reset();
    // Runs only for the device's file, after its settings are in place, and works on the live
    // config rather than the copy. It does not change the return value.
    if (!isDefaults)
        readProxyFile(config, proxyPath);
    return true;
}

namespace {

bool readConfigDocument(Config &config, xmlTextReader *reader, const std::string &path, bool isDefaults)
{
    int ret;
    while ((ret = xmlTextReaderRead(reader)) == 1) {
        if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT)
            continue;
        const char *name = reinterpret_cast<const char *>(xmlTextReaderConstLocalName(reader));
        // The root is the first element met, so a foreign document is refused before any section
        // is read. Sections themselves are matched at any depth and may sit inside wrapper
        // elements.
        if (xmlTextReaderDepth(reader) == 0 && strcmp(name, "updater") != 0) {
            logMessage(ERROR, "bad top-level element, '%s' instead of 'updater'", name);
            return false;
        }
        checkConfigElement(xmlTextReaderCurrentNode(reader), path);
        // Repositories go round the pointer because their reader also needs isDefaults and path.
        bool (*readSection)(Config &, const xmlNode *) = nullptr;
        bool repository = false;
        if (strcmp(name, "repository") == 0)
            repository = true;
        else if (strcmp(name, "log") == 0)
            readSection = readLog;
        else if (strcmp(name, "product") == 0)
            readSection = readProduct;
        else if (strcmp(name, "user-agent") == 0)
            readSection = readUserAgent;
        else if (strcmp(name, "report") == 0)
            readSection = readReportSettings;
        else if (strcmp(name, "recovery") == 0)
            readSection = readRecovery;
        else if (strcmp(name, "maintenance") == 0)
            readSection = readMaintenance;
        else if (strcmp(name, "reboot") == 0)
            readSection = readReboot;
        else if (strcmp(name, "download") == 0)
            readSection = readDownloadSection;
        else if (strcmp(name, "rollout") == 0)
            readSection = readRollout;
        else
            continue;
        // The whole subtree is needed to read a section; the walk then goes on into it.
        const xmlNode *section = xmlTextReaderExpand(reader);
        if (!section)
            return false;
        // The expanded nodes belong to the reader and are valid only until its next read, so
        // section readers must copy what they keep.
        if (repository ? !readRepository(config, section, isDefaults, path) : !readSection(config, section))
            return false;
    }
    // The reader gives 0 at a proper end of document and -1 on a parse error, so a file broken
    // after its last section still fails as a whole.
    return ret == 0;
}

}  // namespace
