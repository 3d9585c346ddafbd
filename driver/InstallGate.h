#pragma once

#include "driver/RunReport.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

struct Config;
class Repository;

// The exit status by which the init hook says "not now": EX_TEMPFAIL of <sysexits.h>, a
// temporary failure to be retried later. No shell gives it by accident (they give 1, 2, 126,
// 127 and 128 plus a signal number).
inline constexpr int HOOK_EXIT_NOT_NOW = 75;
// Present while the device's network manager finds the link metered (any content).
inline constexpr const char *METERED_MARKER = "/run/updater.metered";

// Whether the update of a full run waits at all, so that the check can leave out what only
// the rules need (the bytes still to fetch are counted only on a metered link).
bool holdsUpdates(const Config &config);
bool meteredRuleApplies(const Config &config, const std::string &marker = METERED_MARKER);

// After the check pass found updates: why they wait, or none when they may be installed
// now. In order: the rollout (nothing is fetched for a revision not yet due), the metered
// link, the maintenance window. bytesNeeded: what the update still has to fetch.
std::optional<Deferral> holdUpdates(const Config &config, const Repository &repository, std::uint64_t bytesNeeded,
                                    std::time_t now, const std::string &marker = METERED_MARKER);

// Right before the first installation of a run: the maintenance window has closed meanwhile
// (a long download, a clock that jumped).
std::optional<Deferral> windowClosed(const Config &config, std::time_t now);

// The init hook said "not now"; lastLine is its last line of output.
Deferral hookDeferral(const std::string &lastLine);

// The records of a deferral (INFO "updates deferred until %s") and its note in the run report.
void announceDeferral(const Deferral &deferral);
