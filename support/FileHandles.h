#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>

// Owners of the C library's stream and directory handles: closed on every path out. Where
// the result of fclose matters (a stream written to), close the released stream yourself.
struct FileCloser {
    void operator()(FILE *file) const noexcept { (void)std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct DirCloser {
    void operator()(DIR *dir) const noexcept { (void)closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;
