// The file lists reader (plain XML here; the compressed forms are the same reader behind
// the decompressors), asked for a few paths as a file requirement would.
#include "FuzzSupport.h"
#include "package/PoolString.h"
#include "repo/FileLists.h"

#include <string_view>
#include <unordered_set>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLogger();
    static const std::string s_path = scratchDir() + "/filelists.xml";
    static const std::unordered_set<std::string_view> s_wanted{"/usr/share/foo/data", "/bin/sh", ""};
    writeInput(s_path, data, size);
    std::size_t found = 0;
    (void)parseFileLists(s_path, s_wanted, [&found](const ListedFile &file) {
        // Every text handed out must be readable while the callback runs.
        found += file.name.size() + file.arch.size() + file.version.size() + file.release.size() + file.path.size();
    });
    PoolString::clearPool();
    return found == static_cast<std::size_t>(-1);
}
