// The proxy configuration file reader.
#include "FuzzSupport.h"
#include "config/ProxyFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLogger();
    // The path is built once; only the file's content changes between inputs.
    static const std::string s_path = scratchDir() + "/qelproxy.conf";
    writeInput(s_path, data, size);
    // Fresh for each input, so settings from one run cannot reach the next.
    Config config;
    readProxyFile(config, s_path);
    return 0;
}
