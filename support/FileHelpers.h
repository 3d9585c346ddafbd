#pragma once

#include <cstddef>
#include <string>

// The last component of a path, trailing "/" ignored; "" for "/" and "".
std::string baseName(const std::string &path);
// True when the path can be opened read-only; DEBUG record otherwise.
[[nodiscard]] bool isReadable(const std::string &path);
// Creates one directory level (mode 0777 before the umask); an existing directory is fine.
[[nodiscard]] bool createDir(const std::string &path);

// Writes all size bytes to the descriptor, going on after short writes and EINTR. False on a
// write error, with errno describing it. Async-signal-safe (a signal handler of the run report
// uses it): it calls write only.
[[nodiscard]] bool writeAll(int fd, const void *data, std::size_t size) noexcept;
// Reads exactly size bytes from the descriptor, going on after short reads and EINTR. False
// on a read error (errno describes it) or when the file ends before (errno 0).
[[nodiscard]] bool readExactly(int fd, void *data, std::size_t size) noexcept;

// True when both files can be read and hold the same bytes. Writes no record.
[[nodiscard]] bool sameFileContent(const std::string &a, const std::string &b);
