// The records of broken-off package downloads, as a later run reads them back: one taken for
// its package, then every record of the directory pruned.
#include "FuzzSupport.h"
#include "net/PartialDownloads.h"

#include <sys/stat.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLogger();
    static const std::string s_dir = [] {
        const std::string dir = scratchDir() + "/partial/";
        mkdir(dir.c_str(), 0700);
        return dir;
    }();
    static const std::string URL = "http://repo.test/alpha-2.0-1.noarch.rpm";
    static const std::string CHECKSUM = "sha256:0123456789abcdef";
    PartialDownloads partials(s_dir);
    for (int pass = 0; pass < 2; ++pass) {
        writeInput(partials.recordPath("alpha-2.0-1.noarch.rpm"), data, size);
        writeInput(partials.dataPath("alpha-2.0-1.noarch.rpm"), reinterpret_cast<const uint8_t *>("bytes"), 5);
        if (pass == 0) {
            const std::optional<PartialRecord> record = partials.take("alpha-2.0-1.noarch.rpm", URL, CHECKSUM);
            // A record that is taken is one of this package, for this URL and checksum.
            if (record &&
                (record->url != URL || record->checksum != CHECKSUM || record->file != "alpha-2.0-1.noarch.rpm"))
                abort();
        } else {
            partials.prune({CHECKSUM}, 1800000000);
        }
    }
    partials.remove("alpha-2.0-1.noarch.rpm");
    return 0;
}
