// The repository index parser, reading repomd.xml from the repository's cache directory
// (the signature check is off: it would refuse every input before the parser sees it).
#include "FuzzSupport.h"
#include "config/Config.h"
#include "repo/Repository.h"

#include <sys/stat.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLogger();
    static Config s_config = [] {
        Config config;
        config.cacheDir = scratchDir() + "/cache/";
        config.noMdSigCheck = true;
        mkdir(config.cacheDir.c_str(), 0755);
        mkdir((config.cacheDir + "base").c_str(), 0755);
        return config;
    }();
    static RepositoryDef s_def{"base", "fuzz", "/nonexistent/repo", true, false};
    writeInput(s_config.cacheDir + "base/repomd.xml", data, size);
    Repository repository(s_config, s_def);
    RepoDataMap dataFiles;
    (void)repository.parseIndex(dataFiles);
    return 0;
}
