#pragma once

struct Config;
struct _xmlNode;

// How packages and index files travel over the link: the number of package downloads at
// once, and how long a failed transfer is retried.
//
//   <download parallel="3" retry-time="60" deltas="true"/>
//
// parallel: 1 to MAX_PARALLEL_DOWNLOADS; retry-time: seconds, 0 to MAX_RETRY_TIME (0 keeps
// only the two retries at once); deltas: "true" or "false". A value out of range or not a
// number (not one of the two words) fails the file with ERROR "invalid '%s' value '%s' in
// 'download'".
inline constexpr int DEFAULT_PARALLEL_DOWNLOADS = 3;
inline constexpr int MAX_PARALLEL_DOWNLOADS = 16;
inline constexpr int DEFAULT_RETRY_TIME = 60;
inline constexpr int MAX_RETRY_TIME = 3600;

[[nodiscard]] bool readDownloadSettings(Config &config, const _xmlNode *section);
