// The primary package list reader (plain XML here; gzip is the same reader behind zlib).
#include "FuzzSupport.h"
#include "config/Config.h"
#include "package/PoolString.h"
#include "repo/Primary.h"
#include "repo/Repository.h"

#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLogger();
    static Config s_config = [] {
        Config config;
        config.cacheDir = scratchDir() + "/cache/";
        mkdir(config.cacheDir.c_str(), 0755);
        return config;
    }();
    static RepositoryDef s_def{"base", "fuzz", "/nonexistent/repo", true, false};
    static const std::string s_path = scratchDir() + "/primary.xml";
    writeInput(s_path, data, size);
    {
        Repository repository(s_config, s_def);
        (void)parsePrimary(repository, s_path);
    }
    // Nothing of this input is kept: its texts go, or a long campaign would end in an
    // out-of-memory report.
    PoolString::clearPool();
    return 0;
}
