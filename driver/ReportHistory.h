#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The reports of the last runs, one file each in a directory of their own beside the run
// report: "run-NNNNNNNN.json", numbered in the order they were added (the device clock may
// jump back, a number does not). Every entry is whole, written under a temporary name and
// linked into place under a number nobody holds, so that two processes adding at once (a run
// refused at the lock beside the run that holds it) never replace each other's entry.
// Files of other names are left alone and count for nothing.
class ReportHistory {
public:
    struct Entry {
        std::string path;
        unsigned number = 0;
        std::uint64_t size = 0;
    };

    ReportHistory(std::string dir, int count, std::uint64_t maxBytes);

    // Adds text as the newest entry. The oldest entries go first, so that with it at most
    // count entries of together at most maxBytes remain. path gets the new entry's path.
    // False with a WARNING when it cannot be written; false without one when the history is
    // off (count 0) or the report alone is larger than maxBytes (DEBUG).
    bool add(const std::string &text, std::string &path);

    // The entries, oldest first; empty when the directory cannot be read.
    std::vector<Entry> entries() const;

    // The number of an entry's file name; false for any other name.
    static bool entryNumber(const char *name, unsigned &number);

private:
    // Removes the oldest entries until at most keep remain with room for incoming more bytes.
    void prune(std::vector<Entry> &entries, std::size_t keep, std::uint64_t incoming) const;

    std::string m_sDir;
    int m_iCount;
    std::uint64_t m_iMaxBytes;
};
