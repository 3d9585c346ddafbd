#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The copy of a "file:" repository's file into the download's descriptor, in 4096-byte
// blocks. Only a regular file is copied, and the open never waits (a FIFO or device node
// in a local repository would otherwise hold the updater). With maxSize, a file larger than
// it fails. Every failure is reported as ERROR "failed copying file (%s)".
bool copyFile(const std::string &path, int fd, std::optional<std::uint64_t> maxSize);
