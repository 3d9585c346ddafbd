// The configuration file reader, with the grammar of the device and defaults files.
#include "FuzzSupport.h"
#include "config/Config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLogger();
    static const std::string s_path = scratchDir() + "/updater.conf";
    writeInput(s_path, data, size);
    Config config;
    // A device file also reads the proxy file: point it at a file that does not exist.
    (void)readConfigFile(config, s_path, false, scratchDir() + "/no-proxy.conf");
    return 0;
}
