// The decompressor of one format (FUZZ_FORMAT, chosen at build time): the input follows that
// format's magic bytes, so every mutation reaches its decoder. The decoded content must never
// go beyond the bound, and a decoder never beyond its memory limit (the campaign's rss limit).
#include "FuzzSupport.h"
#include "package/Decompressor.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t BOUND = std::uint64_t{4} << 20;

std::string magic()
{
    const std::string format = FUZZ_FORMAT;
    if (format == "gzip")
        return std::string("\x1f\x8b", 2);
    if (format == "xz")
        return std::string("\xfd"
                           "7zXZ\0",
                           6);
    if (format == "bzip2")
        return "BZh";
    return std::string("\x28\xb5\x2f\xfd", 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLogger();
    static const std::string s_path = scratchDir() + "/packed";
    static const std::string s_magic = magic();
    std::string input = s_magic;
    // Seeds are whole files of the format: their own magic is not doubled.
    if (size >= s_magic.size() && std::memcmp(data, s_magic.data(), s_magic.size()) == 0)
        input.clear();
    input.append(reinterpret_cast<const char *>(data), size);
    writeInput(s_path, reinterpret_cast<const uint8_t *>(input.data()), input.size());
    Decompressor reader(s_path, true, BOUND);
    if (!reader.isOpen())
        return 0;
    std::vector<char> buffer(std::size_t{1} << 16);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = reader.read(buffer.data(), buffer.size());
        if (got <= 0)
            break;
        total += static_cast<std::uint64_t>(got);
        if (total > BOUND)
            abort();
    }
    return 0;
}
