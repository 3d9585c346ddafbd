#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// The replay mark of a repository cache: the newest index time the cache has accepted, never
// later than the device clock can vouch for. An index older than the mark is a replay; one
// stamped far ahead of the clock (by mistake or by a signing key's holder) must not raise the
// mark beyond what later honest indexes can reach, or the device would refuse them for ever.

// The file below the repository cache directory: the mark in decimal and a newline.
inline constexpr const char *INDEX_MARK_NAME = "index-mark";
// How far ahead of the device clock the mark may go: clocks and a server's disagree by
// minutes, the time a repository is published and the time it is stamped by hours.
inline constexpr std::int64_t INDEX_MARK_MARGIN = std::int64_t{24} * 60 * 60;

// The latest mark the clock at now can vouch for.
std::uint64_t indexMarkCeiling(std::time_t now);

// The kept mark of the cache directory (ending in "/"); none when there is no mark file. A
// damaged mark file counts as none, with a WARNING.
std::optional<std::uint64_t> readIndexMark(const std::string &cacheDir);
// Replaces the mark file crash-safely (temporary file, fsync, rename; the caller syncs the
// directory). False with an ERROR.
bool writeIndexMark(const std::string &cacheDir, std::uint64_t mark);

// Seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ", or the number itself where the calendar
// of the C library ends.
std::string indexDateText(std::uint64_t seconds);

// What the replay rule decides about an index of time newest, given the kept mark (none: the
// cache never had one) and the clock.
struct IndexMarkDecision {
    bool accepted = false;      // newest is not older than the mark
    std::uint64_t mark = 0;     // the mark the index was compared with (lowered to the ceiling)
    bool lowered = false;       // the kept mark was later than the clock allows and was lowered
    bool beyondClock = false;   // newest is later than the clock allows: replay protection limited
    std::uint64_t newMark = 0;  // the mark to keep once the index is accepted: newest, or the
                                // mark unchanged for an index dated beyond the clock
};
IndexMarkDecision decideIndexMark(std::uint64_t newest, std::optional<std::uint64_t> kept, std::time_t now);
