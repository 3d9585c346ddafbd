/*
 * Fills config.report from the child elements of one configuration section. Children of another
 * name or namespace are passed over without a record. Values go straight into the settings as they
 * are read, so a bad number ends the reading with false while the values before it are already
 * stored, and an absent attribute leaves its setting as it was.
 */
#include "config/Config.h"
#include "config/ReportSettings.h"
#include "config/XmlAccess.h"

#include <libxml/tree.h>

#include <charconv>

namespace {

// The attribute as a whole number from low to high, when present; false (with the ERROR)
// for any other text, so that a mistyped bound never switches a limit off quietly.
template <class Number>
bool numberAttribute(const xmlNode *node, const char *name, Number low, Number high, Number &out)
{
    std::string text;
    if (!optionalAttribute(node, name, text))
        return true;
    Number value{};
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars skips no blanks and stops at the first character it cannot use, so ptr must reach
    // the end: "20x" yields 20 but is refused. A number too large for the type arrives as an error
    // in ec.
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
        logMessage(ERROR, "invalid '%s' value '%s' in '%s' element", name, text.c_str(),
                   reinterpret_cast<const char *>(node->name));
        return false;
    }
    out = value;
    return true;
}

}  // namespace

bool readReportSettings(Config &config, const xmlNode *section)
{
    ReportSettings &report = config.report;
    for (const xmlNode *child = section->children; child; child = child->next) {
        if (isElement(child, "history", section)) {
            // The type is spelled out for max-bytes because 4096 is an int and the upper bound is
            // not, which template deduction would reject.
            if (!numberAttribute(child, "count", 0, 1000, report.historyCount) ||
                !numberAttribute<std::uint64_t>(child, "max-bytes", 4096, std::uint64_t(1) << 32, report.historyBytes))
                return false;
        } else if (isElement(child, "push", section)) {
            std::string text;
            if (optionalAttribute(child, "command", text))
                report.pushCommand = text;
            if (optionalAttribute(child, "url", text))
                report.pushURL = text;
            if (!numberAttribute(child, "timeout", 1, 3600, report.pushTimeout) ||
                !numberAttribute(child, "attempts", 1, 10, report.pushAttempts))
                return false;
        }
    }
    return true;
}
