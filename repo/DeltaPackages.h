#pragma once

#include "package/Checksum.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Downloader;
struct Package;

// One delta of a repository's delta list (the "prestodelta" data file): how to rebuild the
// named new package from an installed older one.
struct DeltaEntry {
    std::string oldEpoch;  // as the list gives it; empty or "0" for none
    std::string oldVersion;
    std::string oldRelease;
    std::string location;  // relative to the repository
    std::string sequence;  // what applydeltarpm checks the installed files against
    std::uint64_t size = 0;
    Checksum checksum;  // of the delta file
};

// The deltas of a delta list by the new package they rebuild (name, epoch, version, release,
// architecture).
class DeltaIndex {
public:
    // Reads the list (compressed or not); false after an ERROR for a file that is not one.
    // Entries that lack a part are passed over with a DEBUG record.
    [[nodiscard]] bool read(const std::string &path);
    // The usable deltas for the package whose announced size is packageSize (see usable).
    std::vector<const DeltaEntry *> forPackage(const Package &package, std::uint64_t packageSize) const;
    std::size_t size() const { return m_mDeltas.size(); }

    // Whether a delta may stand in for the package's download: its sequence names the package's
    // own name and the delta's old version and release (a list that names a delta for another
    // package is not believed), and it is clearly smaller, at most half of the package (a
    // delta that saves little costs the device the rebuild for nothing). Without an announced
    // package size no delta is used.
    static bool usable(const Package &package, std::uint64_t packageSize, const DeltaEntry &delta);

private:
    std::map<std::string, std::vector<DeltaEntry>, std::less<>> m_mDeltas;
};

// Rebuilding packages with applydeltarpm from the installed files and the rpm database; the
// rebuilt file is then proven like a downloaded one, by the caller.
class DeltaRebuilder {
public:
    // Paths of the programs; tests point them elsewhere.
    static std::string s_sApplyProgram;
    static std::string s_sHeaderProgram;

    // Both programs are there to be run (applydeltarpm runs the header program by its path).
    static bool available();
    // applydeltarpm -c -s SEQUENCE: the installed files still allow the rebuild.
    static bool installedFilesAllow(const DeltaEntry &delta, const std::string &arch);
    // applydeltarpm DELTA OUTPUT; false when it failed (its output is logged).
    static bool rebuild(const std::string &deltaPath, const std::string &arch, const std::string &output);
};

// How one package came by a delta.
enum class DeltaOutcome {
    REBUILT,      // the package file is in place and matches its checksum
    NOT_APPLIED,  // no delta was fetched (the installed files do not allow any): fetch the package
    FAILED,       // a delta was fetched and failed (WARNING written): fetch the package
};

// Tries the deltas for the package in turn: the first the installed files allow is fetched
// into deltaDir (checked by its own checksum), applied into localPath and the result proven
// against the package's checksum. The delta file is removed afterwards, whatever came of it.
// A rebuilt package counts packageSize less the delta's size as saved.
DeltaOutcome rebuildFromDelta(Downloader &downloader, const Package &package, std::uint64_t packageSize,
                              const std::string &localPath, const std::vector<const DeltaEntry *> &deltas,
                              const std::string &deltaDir);

// Bytes the deltas of the process spared the link (package size less delta size, for each
// package rebuilt); for the run report.
std::uint64_t deltaSavedBytes();
void noteDeltaSaved(std::uint64_t bytes);
