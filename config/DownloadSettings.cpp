/*
 * Reads four attributes of a download section straight into config.network, checking a value in
 * full before storing it and leaving an absent one alone, so a later file overrides only what it
 * writes.
 */
#include "config/DownloadSettings.h"

#include "config/Config.h"
#include "config/XmlAccess.h"

#include <charconv>
#include <string>

namespace {

// An attribute that is absent leaves value as it was.
bool readBounded(const _xmlNode *section, const char *name, int low, int high, int &value)
{
    std::string text;
    if (!optionalAttribute(section, name, text))
        return true;
    int parsed = 0;
    const char *end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, parsed);
    // from_chars stops at the first character it cannot use: 60s parses as 60 and is refused
    // because ptr is short of the end.
    if (text.empty() || ec != std::errc() || ptr != end || parsed < low || parsed > high) {
        logMessage(ERROR, "invalid '%s' value '%s' in 'download'", name, text.c_str());
        return false;
    }
    value = parsed;
    return true;
}

bool readWord(const _xmlNode *section, const char *name, bool &value)
{
    std::string text;
    if (!optionalAttribute(section, name, text))
        return true;
    if (text != "true" && text != "false") {
        logMessage(ERROR, "invalid '%s' value '%s' in 'download'", name, text.c_str());
        return false;
    }
    value = text == "true";
    return true;
}

}  // namespace

bool readDownloadSettings(Config &config, const _xmlNode *section)
{
    // The chain stops at the first bad value, but earlier ones stay stored: with parallel 4 and
    // retry-time 9999, the 4 is kept.
    return readBounded(section, "parallel", 1, MAX_PARALLEL_DOWNLOADS, config.network.parallelDownloads) &&
           readBounded(section, "retry-time", 0, MAX_RETRY_TIME, config.network.retryTime) &&
           readWord(section, "deltas", config.network.deltas) && readWord(section, "zchunk", config.network.zchunk);
}
