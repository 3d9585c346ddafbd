#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The copy of a "file:" repository's file into the download's descriptor, in 4096-byte
// blocks. path is absolute and must lie below the repository directory root; it is opened
// there in one step that cannot leave it (links that stay inside are followed). Only a
// regular file is copied, and the open never waits (a FIFO or device node in a local
// repository would otherwise hold the updater). With maxSize, a file larger than it fails.
// A path that leads outside gives ERROR "refusing '%s': it lies outside the repository"
// (displayName); every other failure ERROR "failed copying file (%s)".
bool copyFile(const std::string &root, const std::string &path, int fd, std::optional<std::uint64_t> maxSize,
              const std::string &displayName);
