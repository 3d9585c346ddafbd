#pragma once

#include "package/Dependency.h"
#include "package/EVR.h"
#include "package/Package.h"

#include <cstdint>
#include <string>

class Repository;
class XmlElement;

// Reads the primary package list at path (gzip-compressed or plain) into the repository's
// package collection, after what is there. One package element is expanded at a time.
// Content beyond maxContent bytes (the open size the index announces) fails the list.
[[nodiscard]] bool parsePrimary(Repository &repository, const std::string &path, std::uint64_t maxContent = UINT64_MAX);
// Reads one expanded package element: 1 accept, 0 skip (not an rpm, foreign architecture,
// unsafe location), -1 malformed (the whole list fails). announcedSize, when given, receives
// the package file's announced size (0 when none).
[[nodiscard]] int parsePackage(const Repository &repository, const XmlElement &node, Package &package,
                               std::uint64_t *announcedSize = nullptr);
// Reads the `entry` elements in the namespace of nsUri among firstChild and its siblings into set.
[[nodiscard]] bool parseDependencies(const XmlElement *firstChild, const char *nsUri, DependencySet &set);
// Reads the epoch, ver and rel attributes of a version or entry element.
[[nodiscard]] bool parseVersion(const XmlElement &node, EVR &evr);
