#pragma once

#include <string>

// Opens a path below a directory in one resolution that cannot leave it: ".." beyond the
// directory, absolute paths and links (absolute ones, or relative ones that climb out) fail
// with EXDEV; links that stay inside are followed. What is opened is what was checked, so a
// file swapped for a link between a check and an open cannot happen: there is no second
// open. Used for local ("file:") repositories, whose content is outside input.

enum class BeneathWalk {
    AUTOMATIC,   // the kernel's openat2 with RESOLVE_BENEATH; on kernels without it, components
    KERNEL,      // openat2 only (ENOSYS where the kernel lacks it)
    COMPONENTS,  // one component at a time with openat(..., O_NOFOLLOW), links resolved by hand
};

// Returns the descriptor, or -1 with errno set. flags are those of open (O_CLOEXEC is added;
// O_CREAT is not supported). The last component must not be a directory unless flags ask for
// O_DIRECTORY or O_PATH.
int openBeneath(int dirFd, const std::string &path, int flags, BeneathWalk walk = BeneathWalk::AUTOMATIC);
