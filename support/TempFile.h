#pragma once

#include "support/UniqueFd.h"

#include <sys/types.h>

#include <string>

// A file written under a temporary name: removed when the guard goes out of scope, on every
// path, unless commit() has renamed it into place. Reports nothing itself: every function
// gives false with errno describing the failure, and the caller writes the record it needs.
class TempFile {
public:
    TempFile() = default;
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    // Creates a new file with a unique name from the pattern, whose last six characters are
    // "XXXXXX" (mode 0600, close-on-exec). A file held so far is removed first.
    [[nodiscard]] bool createUnique(const std::string &pattern);
    // Creates the named file anew, removing what is at the name first (mode 0666 before the
    // umask, close-on-exec, exclusive). A file held so far is removed first.
    [[nodiscard]] bool create(const std::string &path);

    // The descriptor to write through; -1 once closed.
    int fd() const { return m_fd.get(); }
    // The file's current name; empty when no file is held.
    const std::string &path() const { return m_sPath; }

    // Closes the descriptor. False when close reports an error: data may not have reached
    // the file. The file itself stays until commit() or the end of the guard.
    [[nodiscard]] bool close();
    // Closes the descriptor if still open and renames the file to target. On success the
    // guard lets go of the file; on failure it is still removed at the end.
    [[nodiscard]] bool commit(const std::string &target);
    // Closes and removes the file now.
    void discard();
    // Closes the descriptor and lets go of the file without removing it, for a file that is
    // worth more than nothing where it is (a partial download kept for a later resume).
    void keep();

private:
    UniqueFd m_fd;
    std::string m_sPath;
};

// Replaces the file at path with text crash-safely: written under a unique temporary name
// beside it with the mode given, synced, renamed into place and the directory synced, so that
// a power cut leaves the old content or the new one. False with errno on failure; the old file
// is then untouched and no temporary file remains.
[[nodiscard]] bool replaceFileDurably(const std::string &path, const std::string &text, mode_t mode = 0644);
