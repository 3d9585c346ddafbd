#pragma once

#include <sys/types.h>

#include <string>

// Files that root writes in its own directories. With hard links allowed to any user (the
// kernel's default), a name found in such a directory may be a second name of another file:
// writing through it would change that file. Files opened here are written only when they
// are regular files with no other name; anything else found at the name is removed and the
// file created anew, exclusively, so that what is written lands in a file of its own.

// Opens path for writing (O_WRONLY, close-on-exec, never following a link, never waiting on
// a FIFO), keeping the bytes of a regular file with one name that is there already, or
// creating it with mode (before the umask). -1 with errno when no such file can be had.
int openUnsharedFile(const std::string &path, mode_t mode);
