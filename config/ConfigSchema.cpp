#include "config/ConfigSchema.h"

#include "support/Logger.h"

#include <libxml/globals.h>
#include <libxml/tree.h>

#include <cstring>
#include <string_view>

namespace {

// One element of the grammar. attributes lists the attribute names separated by blanks; an
// attribute that takes one of a fixed set of words is written name=word|word|... (an empty
// word allows the empty value; "" for an element without attributes). parent null: the section is known under any parent.
struct ElementRule {
    const char *parent;
    const char *name;
    const char *attributes;
};

// clang-format off
constexpr ElementRule RULES[] = {
    {"",            "updater",    ""},
    {nullptr,       "repository", "id enabled=true|false max-index-age"},
    {"repository",  "name",       ""},
    {"repository",  "location",   "href"},
    {nullptr,       "log",        "level"},
    {"log",         "logger",     "type=stderr|syslog"},
    {"logger",      "facility",   ""},
    {nullptr,       "product",    ""},
    {"product",     "name",       ""},
    {"product",     "packages",   ""},
    {"packages",    "release",    ""},
    {"packages",    "addons",     ""},
    {"release",     "package",    ""},
    {"release",     "group",      ""},
    {"addons",      "package",    ""},
    {"addons",      "group",      ""},
    {"package",     "name",       ""},
    {"group",       "name",       ""},
    {nullptr,       "user-agent", ""},
    {"user-agent",  "base",       ""},
    {"user-agent",  "prodname",   ""},
    {nullptr,       "recovery",   "enabled=true|false"},
    // Fleet settings: their values are checked by their own readers, which refuse the file.
    {nullptr,       "maintenance", "days from to download-ahead"},
    {nullptr,       "reboot",     "policy delay at"},
    {nullptr,       "download",   "bandwidth-limit metered-limit parallel retry-time deltas=true|false zchunk=true|false"},
    {nullptr,       "rollout",    "hours identity"},
    // Run reports: the history and the push.
    {nullptr,       "report",     ""},
    {"report",      "history",    "count max-bytes"},
    {"report",      "push",       "command url timeout attempts"},
    // The network credentials file (the href is an XLink attribute, not checked here).
    {"",            "credits",    ""},
    {"credits",     "creditentials", "realm username password"},
    // The proxy file: any bypass word but "off" and "false" means on, so "no" would be on.
    {"",            "proxyconf",  ""},
    {"proxyconf",   "proxy",      "server port bypassLocalNetwork=on|off|true|false username password"},
};
// clang-format on

const char *chars(const xmlChar *text)
{
    return reinterpret_cast<const char *>(text);
}

const ElementRule *findRule(std::string_view parent, std::string_view name)
{
    for (const ElementRule &rule : RULES) {
        if (name == rule.name && (!rule.parent || parent == rule.parent))
            return &rule;
    }
    return nullptr;
}

// Whether any row names this element, under any parent: the children of an element that no
// row knows are not reported again.
bool isKnownName(std::string_view name)
{
    for (const ElementRule &rule : RULES) {
        if (name == rule.name)
            return true;
    }
    return false;
}

// The words the attribute takes (empty: any text); false when the rule has no such attribute.
bool findAttribute(const ElementRule &rule, std::string_view attribute, std::string_view &words)
{
    std::string_view list = rule.attributes;
    while (!list.empty()) {
        const std::size_t blank = list.find(' ');
        const std::string_view entry = list.substr(0, blank);
        list = blank == std::string_view::npos ? std::string_view() : list.substr(blank + 1);
        const std::size_t equals = entry.find('=');
        if (entry.substr(0, equals) != attribute)
            continue;
        words = equals == std::string_view::npos ? std::string_view() : entry.substr(equals + 1);
        return true;
    }
    return false;
}

bool isOneOf(std::string_view value, std::string_view words)
{
    while (true) {
        const std::size_t bar = words.find('|');
        if (words.substr(0, bar) == value)
            return true;
        if (bar == std::string_view::npos)
            return false;
        words = words.substr(bar + 1);
    }
}

}  // namespace

void checkConfigElement(const xmlNode *element, const std::string &path)
{
    if (!element || element->type != XML_ELEMENT_NODE || !isLogged(WARNING))
        return;
    const xmlNode *parent = element->parent;
    const bool root = !parent || parent->type != XML_ELEMENT_NODE;
    const char *parentName = root ? "" : chars(parent->name);
    const char *name = chars(element->name);
    const int line = static_cast<int>(xmlGetLineNo(element));
    const ElementRule *rule = findRule(parentName, name);
    if (!rule) {
        // A wrong root element is the reader's own failure; below an unknown element nothing
        // more is said.
        if (!root && isKnownName(parentName))
            logMessage(WARNING, "configuration file '%s' line %d: unknown element '%s' in '%s', ignored", path.c_str(),
                       line, name, parentName);
        return;
    }
    for (const xmlAttr *attribute = element->properties; attribute; attribute = attribute->next) {
        // Attributes of other vocabularies (xml:base, xlink) are theirs to define.
        if (attribute->ns)
            continue;
        const char *attributeName = chars(attribute->name);
        std::string_view words;
        if (!findAttribute(*rule, attributeName, words)) {
            logMessage(WARNING, "configuration file '%s' line %d: unknown attribute '%s' of '%s', ignored",
                       path.c_str(), line, attributeName, name);
            continue;
        }
        if (words.empty())
            continue;
        xmlChar *value = xmlNodeListGetString(element->doc, attribute->children, 1);
        const std::string text = value ? chars(value) : "";
        xmlFree(value);
        // An empty word first allows the empty value; the message names the real words.
        const std::string_view named = words.front() == '|' ? words.substr(1) : words;
        if (!isOneOf(text, words))
            logMessage(WARNING, "configuration file '%s' line %d: '%s' is not a value of '%s' in '%s' (one of %.*s)",
                       path.c_str(), line, text.c_str(), attributeName, name, static_cast<int>(named.size()),
                       named.data());
    }
}
