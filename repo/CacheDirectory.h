#pragma once

#include "support/UniqueFd.h"

#include <string>

// The cache directories are walked and emptied by root. Were one of them, or the directory
// above it, another user's (a --cache-dir in a directory someone else made, or a link put in
// the place of a repository's cache), that user could turn the upkeep's removals onto any file
// of the device. So every cache directory must be a directory of the updater's own user
// (root on a device) that no one else can write, opened without following a link.

// Opens dir (trailing slashes ignored) as such a directory, for reading its entries and for
// the *at calls. Missing, or a file in its place: -1 with errno ENOENT or ENOTDIR and no
// record (the caller's own step fails on it with its record). Anything else that is not such
// a directory (a link, another user's directory, one that the group or others can write):
// ERROR "refusing cache directory '%s' (%s)" with the reason, and -1.
UniqueFd openCacheDirectory(const std::string &dir);

// Whether dir exists as such a directory; missing is false without a record.
bool isCacheDirectory(const std::string &dir);

// True when dir is missing, a file (which the caller's step reports) or such a directory;
// false after the ERROR otherwise.
bool cacheDirectoryAllowed(const std::string &dir);
// The same for the directory above a repository cache directory and the directory itself.
bool repositoryCacheAllowed(const std::string &cacheDir);
