#pragma once

#include "package/EVR.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

// The namespace of the rpm-md file lists.
inline constexpr const char *FILELISTS_NS_URI = "http://linux.duke.edu/metadata/filelists";

// One package of the file lists as it names itself, with a path it lists. The texts stay valid
// while the callback that received them runs.
struct ListedFile {
    std::string_view name;
    std::string_view arch;
    int epoch = 0;
    std::string_view version;
    std::string_view release;
    std::string_view path;
};

// Reads the file lists at path (compressed as any repository file may be, or plain) and calls
// found for every listed path among wanted, with the package that lists it. Only those paths
// are kept, so a list of millions of files takes no more memory than one package element of
// it. Content beyond maxContent bytes (the open size the index announces) fails the lists.
// False when the file cannot be opened or is malformed (with the records).
[[nodiscard]] bool parseFileLists(const std::string &path, const std::unordered_set<std::string_view> &wanted,
                                  const std::function<void(const ListedFile &file)> &found,
                                  std::uint64_t maxContent = UINT64_MAX);
