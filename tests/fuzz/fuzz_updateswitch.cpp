// The update switch in the os-release file.
#include "FuzzSupport.h"
#include "driver/Lifecycle.h"

#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLogger();
    // Runs on the first input only. The directories must exist before writeInput(), which aborts
    // if it cannot open the file, and the root must be set before readUpdateSwitch().
    static const std::string s_root = [] {
        std::string root = scratchDir() + "/root";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/etc").c_str(), 0755);
        setLifecycleRootForTests(root);
        return root;
    }();
    writeInput(s_root + "/etc/os-release", data, size);
    std::string reason;
    (void)readUpdateSwitch(reason);
    return 0;
}
