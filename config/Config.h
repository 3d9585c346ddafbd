#pragma once

#include "config/DownloadSettings.h"
#include "config/FleetSettings.h"
#include "config/ReportSettings.h"
#include "support/Logger.h"

#include <syslog.h>

#include <string>
#include <vector>

// Where the product's read-only defaults and the device's own configuration live.
inline constexpr const char *DEFAULTS_CONFIG_PATH = "/usr/share/resources/default/updater/defaults.conf";
inline constexpr const char *DEVICE_CONFIG_PATH = "/etc/updater.conf";
// The HTTP proxy settings of the device, kept apart from the updater's own files.
inline constexpr const char *PROXY_CONFIG_PATH = "/etc/network/qelproxy.conf";

// Mount point of the USB update source, and the place older images used for it.
inline constexpr const char *USB_UPDATES_PATH = "/var/lib/updater/mnt-usb-updates";
inline constexpr const char *LEGACY_USB_UPDATES_PATH = "/media/usb1/updates";

// What the network layer needs, handed over as one value at start-up.
struct NetworkSettings {
    std::string proxyServer;       // empty: no proxy
    unsigned int proxyPort = 0;    // only meaningful with a proxyServer
    bool proxyBypassLocal = true;  // only meaningful with a proxyServer
    std::string proxyUser;
    std::string proxyPassword;
    std::string userAgentBase;
    std::string userAgentProduct;
    // Package downloads at once, and the seconds a failed transfer is retried within
    // (config/DownloadSettings.h).
    int parallelDownloads = DEFAULT_PARALLEL_DOWNLOADS;
    int retryTime = DEFAULT_RETRY_TIME;
    bool deltas = true;  // rebuild packages from the repository's deltas where it has them
    bool zchunk = true;  // fetch a zchunk primary list's changed chunks only
};

// One repository definition of the configuration.
// The largest max-index-age a repository definition may give, in days.
inline constexpr int MAX_INDEX_AGE_DAYS = 36500;

struct RepositoryDef {
    std::string id;        // unique within Config::repositories; also the cache sub-directory
    std::string name;      // title, may be empty
    std::string location;  // absolute path or URI
    bool enabled = true;
    bool isDefault = false;  // built in or from the defaults file: a later file may replace it
    // Refuse an index whose newest timestamp is older than this many days; 0: no such limit.
    int maxIndexAge = 0;
    // Where the definition was read ("<file> line <n>"), for messages; empty when built in.
    std::string origin;

    bool isEnabled() const { return enabled; }
    void setEnabled(bool on) { enabled = on; }
};

using RepositoryList = std::vector<RepositoryDef>;

// The first definition whose id equals the given one exactly, or end().
RepositoryList::iterator findRepository(RepositoryList &repositories, const std::string &id);
RepositoryList::const_iterator findRepository(const RepositoryList &repositories, const std::string &id);

// All settings of one run. main owns one; each pass of the run works on a copy.
struct Config {
    // Defaults, with the built-in "local-usb" definition as the only repository.
    Config();

    bool quiet = false;
    bool cacheOnly = false;
    bool checkOnly = false;
    bool testOnly = false;
    // A pass flag, never read from a file: the pass only downloads and verifies its packages
    // into the cache (the download ahead of a maintenance window).
    bool downloadOnly = false;
    bool noPkgSigCheck = false;
    bool noMdSigCheck = false;
    bool noReboot = false;
    bool checkDbHeaders = false;
    bool noCacheClean = false;
    bool recoverInstalls = false;  // an interrupted installation is finished at start-up
    bool resetIndexMark = false;   // the replay mark is forgotten: the next signed index is accepted
    int lockTimeout = 120;         // seconds
    std::string cacheDir = "/var/cache/updater/";
    int maxWaitTime = 600;  // seconds
    bool background = false;
    LogLevel logLevel = INFO;
    bool logToStderr = false;
    bool logToSyslog = false;
    int syslogFacility = LOG_DAEMON;  // only meaningful with logToSyslog
    std::string productName;
    std::string releasePackage;
    std::vector<std::string> addonPackages;
    std::vector<std::string> addonGroups;
    RepositoryList repositories;
    NetworkSettings network;
    ReportSettings report;
    // Maintenance window, reboot policy, link limits and rollout; all off by default.
    FleetSettings fleet;
};

// The location of the built-in USB definition: the primary mount point when it exists (or
// cannot be examined for any reason but ENOENT), else the legacy path when that exists
// (with a WARNING), else the primary mount point.
std::string usbUpdatesLocation(const std::string &primary = USB_UPDATES_PATH,
                               const std::string &legacy = LEGACY_USB_UPDATES_PATH);

struct _xmlNode;

// Reads the package and group names below the list element whose first child is given: every
// "name" child of each "package" or "group" child, in order. groups may be null (the release
// list), in which case group names are ignored with a WARNING. A name without text fails.
[[nodiscard]] bool readPackageList(const _xmlNode *firstChild, std::vector<std::string> &packages,
                                   std::vector<std::string> *groups);

// Reads one configuration file into config; what was stored before a failure stays stored.
// isDefaults marks the product defaults file: its repository definitions may be replaced later.
// After a device file (isDefaults false) read without failure, the proxy file at proxyPath is
// read too; its outcome does not change the result.
[[nodiscard]] bool readConfigFile(Config &config, const std::string &path, bool isDefaults,
                                  const std::string &proxyPath = PROXY_CONFIG_PATH);
