#pragma once

#include <string>

// The last component of a path, trailing "/" ignored; "" for "/" and "".
std::string baseName(const std::string &path);
// True when the path can be opened read-only; DEBUG record otherwise.
[[nodiscard]] bool isReadable(const std::string &path);
// Creates one directory level (mode 0777 before the umask); an existing directory is fine.
[[nodiscard]] bool createDir(const std::string &path);
