#pragma once

#include <cstdint>
#include <string>

class Downloader;
struct RepoDataEntry;

// A zchunk copy of a repository file (createrepo_c's "primary_zck") built from the chunks of
// the previous copy that the new one shares, and the others fetched with range requests.
//
// assembleZchunk writes the new file at `target`: its header (the index's header size, its
// digest the index's header checksum, at most MAX_CHUNKS chunks, its length the index's size),
// then the chunks `previous` has, copied, and the rest fetched, each range only once and at
// most MAX_RANGES of them. False (after a DEBUG record) whenever any of it fails or the server
// answers a range with the whole file: the caller then fetches the whole file. What it built
// is proven by the caller as any download is, against the index's checksum.
//
// unpackZchunk writes the decompressed content of a zchunk file at `plain`, at most maxBytes.
// The zchunk primary list of the last accepted revision in the repository cache: the chunks
// the next revision's list may share.
inline constexpr const char *PREVIOUS_ZCHUNK_NAME = "primary-previous.zck";

inline constexpr std::int64_t MAX_ZCHUNK_CHUNKS = 4'000'000;
inline constexpr std::size_t MAX_ZCHUNK_RANGES = 256;

[[nodiscard]] bool assembleZchunk(Downloader &downloader, const RepoDataEntry &entry, const std::string &previous,
                                  const std::string &target, std::uint64_t &fetchedBytes);
[[nodiscard]] bool unpackZchunk(const std::string &zchunk, const std::string &plain, std::uint64_t maxBytes);
