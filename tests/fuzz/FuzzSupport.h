#pragma once

// Shared set-up of the fuzz targets: the logger kept quiet, and the input handed to the
// readers that take a file.

#include <cstddef>
#include <cstdint>
#include <string>

// Switches every log output off once (the readers log at every bad input).
void quietLogger();
// A private scratch directory of this process on a memory file system, made once.
const std::string &scratchDir();
// Writes the input to the file (created or truncated).
void writeInput(const std::string &path, const uint8_t *data, size_t size);
