#pragma once

#include "repo/Repository.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>

// Upkeep of a repository cache on a small flash: nothing is downloaded that cannot fit, and
// nothing that no index names stays behind.

// True when the file system of dir has room for needed more bytes (the space available to
// root, as the updater runs as root). Short: ERROR "not enough space in '%s' for <what>:
// ..." and false. When the file system cannot be asked, a WARNING and true: the download
// itself still fails cleanly on a full disk.
[[nodiscard]] bool checkFreeSpace(const std::string &dir, std::uint64_t needed, const char *what = "the packages");
// The bytes free for root on the file system of dir; none when it cannot be asked.
std::optional<std::uint64_t> availableSpace(const std::string &dir);

// Removes every file (not directory) directly in cacheDir whose name is not in keep: data
// files of earlier indexes and the downloader's temporary files left by an interrupted run.
// Directories (the package cache, partial downloads) are never touched. A failed removal
// gives a WARNING and the rest goes on. Returns the number of files removed.
unsigned removeStaleFiles(const std::string &cacheDir, const std::set<std::string> &keep);

// The package directory below the repository cache directory.
inline constexpr const char *PACKAGE_DIR_NAME = "packages";

// What a repository cache keeps once an index is accepted: the index, its signature, its mark, the
// package directory's name and the file of every data entry the index names.
std::set<std::string> namedCacheFiles(const RepoDataMap &dataFiles);
