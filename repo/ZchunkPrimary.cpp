/*
 * Builds a zchunk file from an older copy plus byte ranges fetched from the server, and
 * decompresses such a file into a plain one. assembleZchunk fetches the header and checks it, lets
 * the library copy the chunks both files share, then downloads missing ranges to their final
 * offsets. The library and the downloader work on the same descriptor, so the order of steps and
 * the file position matter. Either function may return false with a partly written output left
 * behind. Comparing the result with the index's whole-file checksums is left to the caller.
 */
#include "repo/ZchunkPrimary.h"

#include "net/Downloader.h"
#include "repo/Repository.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>
// The library's header declares C functions without saying so.
extern "C" {
#include <zck.h>
}

#include <charconv>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace {

// zck_free takes the pointer's address; here that is the by-value parameter, so the unique_ptr's
// own pointer is untouched.
struct ZckFree {
    void operator()(zckCtx *zck) const { zck_free(&zck); }
};
using ZckPtr = std::unique_ptr<zckCtx, ZckFree>;
struct RangeFree {
    void operator()(zckRange *range) const { zck_range_free(&range); }
};
using RangePtr = std::unique_ptr<zckRange, RangeFree>;
// For strings the library allocates with malloc and hands over, which delete must not release.
struct CharFree {
    void operator()(char *text) const { std::free(text); }
};
using CharPtr = std::unique_ptr<char, CharFree>;

// The log level is global to the library, so both entry points set it before their first other
// call; failures are reported through failed instead.
void quietLibrary()
{
    zck_set_log_level(ZCK_LOG_NONE);
}

// Returns false in every case, so a caller can record the reason and leave in one statement.
bool failed(const char *what, const std::string &name)
{
    if (isLogged(DEBUG))
        logMessage(DEBUG, "chunked fetch of '%s': %s", name.c_str(), what);
    return false;
}

// "a-b,c-d,..." (with or without a leading "bytes="): the byte ranges, in order.
bool parseRanges(std::string_view text, std::vector<std::pair<std::uint64_t, std::uint64_t>> &ranges)
{
    if (text.substr(0, 6) == "bytes=")
        text.remove_prefix(6);
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t dash = item.find('-');
        std::uint64_t first = 0, last = 0;
        // Each number must be consumed up to its delimiter: "100-199" gives 100 and 199, while
        // "100-199x" stops before the x and fails. Refusing last < first keeps the later length
        // calculation from wrapping.
        if (dash == std::string_view::npos ||
            std::from_chars(item.data(), item.data() + dash, first).ptr != item.data() + dash ||
            std::from_chars(item.data() + dash + 1, item.data() + item.size(), last).ptr != item.data() + item.size() ||
            last < first)
            return false;
        ranges.emplace_back(first, last);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return true;
}

}  // namespace

// previous and target must be different files, since opening target empties it. fetchedBytes
// counts the header and each range that arrived in full, also when a later step fails.
bool assembleZchunk(Downloader &downloader, const RepoDataEntry &entry, const std::string &previous,
                    const std::string &target, std::uint64_t &fetchedBytes)
{
    quietLibrary();
    fetchedBytes = 0;
    const std::string &name = entry.href;
    // A non-zero headerSize also keeps headerSize - 1 below from wrapping.
    if (entry.headerSize == 0 || entry.size <= entry.headerSize || entry.headerChecksum.m_sValue.empty())
        return failed("the index names no header", name);
    const UniqueFd out(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    const UniqueFd old(::open(previous.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!out.isOpen() || !old.isOpen())
        return failed("no previous copy or no target file", name);

    // The header first: it says which chunks the file has.
    bool whole = false;
    // Range ends are inclusive: a header of 1000 bytes is asked for as 0 to 999.
    if (!downloader.getRange(entry.href, out.get(), 0, entry.headerSize - 1, entry.size, whole))
        return failed(whole ? "the server does not answer ranges" : "the header did not arrive", name);
    fetchedBytes += entry.headerSize;
    // The download left the position behind the header, and the library reads from the current
    // position.
    if (lseek(out.get(), 0, SEEK_SET) != 0)
        return failed("cannot read the header back", name);
    const ZckPtr fresh(zck_create());
    if (!fresh || !zck_init_adv_read(fresh.get(), out.get()) || !zck_read_lead(fresh.get()) ||
        !zck_read_header(fresh.get()))
        return failed("the header does not read", name);
    const CharPtr digest(zck_get_header_digest(fresh.get()));
    // Checked before the chunk table is used, because that table decides what is copied and which
    // ranges are requested.
    if (!digest || entry.headerChecksum.m_sValue != std::string_view(digest.get()))
        return failed("the header does not match the index's header checksum", name);
    const ssize_t chunks = zck_get_chunk_count(fresh.get());
    if (chunks <= 0 || chunks > MAX_ZCHUNK_CHUNKS || zck_get_length(fresh.get()) != static_cast<ssize_t>(entry.size) ||
        zck_get_header_length(fresh.get()) != static_cast<ssize_t>(entry.headerSize))  // the lead included
        return failed("the header's chunks do not fit the index's sizes", name);

    // What the previous copy has is copied; the rest is asked for.
    const ZckPtr before(zck_create());
    // The copy marks the chunks it could fill in fresh, so it has to precede the question of what
    // is missing.
    if (!before || !zck_init_read(before.get(), old.get()) || !zck_copy_chunks(before.get(), fresh.get()))
        return failed("the previous copy does not read", name);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    if (zck_missing_chunks(fresh.get()) > 0) {
        const RangePtr missing(zck_get_missing_range(fresh.get(), static_cast<int>(MAX_ZCHUNK_RANGES)));
        const CharPtr text(missing ? zck_get_range_char(fresh.get(), missing.get()) : nullptr);
        if (!text || !parseRanges(text.get(), ranges) || ranges.size() > MAX_ZCHUNK_RANGES)
            return failed("the missing chunks give no ranges", name);
    }
    for (const auto &[first, last] : ranges) {
        // Offsets count from the start of the file, header included; a range may neither overwrite
        // the checked header nor reach past the announced size.
        if (first < entry.headerSize || last >= entry.size)
            return failed("a missing chunk lies outside the file", name);
        if (lseek(out.get(), static_cast<off_t>(first), SEEK_SET) != static_cast<off_t>(first) ||
            !downloader.getRange(entry.href, out.get(), first, last, entry.size, whole))
            return failed("a range did not arrive", name);
        // Both ends are included: 1000 to 1499 adds 500.
        fetchedBytes += last - first + 1;
    }
    if (ftruncate(out.get(), static_cast<off_t>(entry.size)) != 0)
        return failed("cannot size the file", name);
    if (isLogged(INFO))
        logMessage(INFO, "fetched %llu of %llu bytes of '%s' in %zu ranges, the rest from the previous copy",
                   static_cast<unsigned long long>(fetchedBytes), static_cast<unsigned long long>(entry.size),
                   name.c_str(), ranges.size() + 1);
    return true;
}

bool unpackZchunk(const std::string &zchunk, const std::string &plain, std::uint64_t maxBytes)
{
    quietLibrary();
    const UniqueFd in(::open(zchunk.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    const UniqueFd out(::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!in.isOpen() || !out.isOpen())
        return failed("cannot open the files to unpack", zchunk);
    const ZckPtr zck(zck_create());
    if (!zck || !zck_init_read(zck.get(), in.get()))
        return failed("the file does not read", zchunk);
    std::vector<char> buffer(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = zck_read(zck.get(), buffer.data(), buffer.size());
        if (got < 0)
            return failed("a chunk does not decompress", zchunk);
        if (got == 0)
            break;
        total += static_cast<std::uint64_t>(got);
        // Tested before writing, so plain never grows beyond maxBytes; content of exactly maxBytes
        // passes.
        if (total > maxBytes)
            return failed("the content is larger than announced", zchunk);
        if (!writeAll(out.get(), buffer.data(), static_cast<std::size_t>(got)))
            return failed("cannot write the content", zchunk);
    }
    return true;
}
