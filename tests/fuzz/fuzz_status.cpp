// The status file reader and the start-up check that follows it.
#include "FuzzSupport.h"
#include "driver/Status.h"

#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLogger();
    static const std::string s_root = [] {
        std::string root = scratchDir() + "/root";
        for (const char *dir : {"", "/var", "/var/lib", "/var/lib/updater"})
            mkdir((root + dir).c_str(), 0755);
        setStatusRootForTests(root);
        return root;
    }();
    writeInput(s_root + "/var/lib/updater/status", data, size);
    UpdateStatus status = UpdateStatus::READY;
    if (readStatus(status)) {
        // Never the check itself: an UPDATING input would rewrite the file as CORRUPTED,
        // which is the check's job, not the reader's.
        (void)statusName(status);
    }
    (void)readUpdateState();
    return 0;
}
