#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>

// Package downloads that broke off, kept across runs so that the next run continues them:
// in one directory of the repository cache (not the package cache, which every pass
// empties), NAME.tmp holds the bytes so far and NAME.resume the record of what they belong to.
// A record is written before the first byte of an answer lands, so a run killed at any
// moment leaves bytes that a record describes, or none.
struct PartialRecord {
    std::string url;        // the repository URL of the file
    std::string checksum;   // "type:value" the complete file must match
    std::string validator;  // the server's strong ETag or Last-Modified of those bytes
    std::string file;       // NAME: the package file name, whose bytes are in NAME.tmp beside the record
};

class PartialDownloads {
public:
    // Partial downloads older than this are given up.
    static constexpr std::time_t MAX_AGE = std::time_t{7} * 24 * 60 * 60;

    // dir ends in "/" and exists.
    explicit PartialDownloads(std::string dir) : m_sDir(std::move(dir)) {}

    std::string dataPath(const std::string &name) const { return m_sDir + name + ".tmp"; }
    std::string recordPath(const std::string &name) const { return m_sDir + name + ".resume"; }

    // The record of name when it belongs to url and checksum; otherwise none, and what was
    // kept under a record is removed (a damaged record with WARNING "removing damaged partial
    // download record '%s'"). Bytes of no record stay: the caller writes over them from zero.
    std::optional<PartialRecord> take(const std::string &name, const std::string &url, const std::string &checksum);
    // The bytes kept under name for a download of the file checksum names; 0 when none are
    // (a damaged record is removed as by take).
    std::uint64_t keptBytes(const std::string &name, const std::string &checksum);
    // Replaces the record of record.file atomically (temporary file, rename), unsynced: a
    // record lost or torn by a power cut only makes the next run fetch from zero.
    bool save(const PartialRecord &record);
    // Removes the bytes and the record of name.
    void remove(const std::string &name);
    // Gives up what no longer serves: damaged records (WARNING), files of no record, records
    // of a checksum not among checksums (the index no longer names the package), and records
    // older than MAX_AGE at now.
    void prune(const std::set<std::string> &checksums, std::time_t now);

private:
    // Reads and checks the record; none with the WARNING when it is damaged. absent, when
    // given, tells that there was no record at all.
    std::optional<PartialRecord> load(const std::string &name, bool *absent = nullptr);

    std::string m_sDir;
};
