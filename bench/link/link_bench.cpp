// Fetches every package of a repository into an empty cache with the repository's package
// download, as the update run does, on the given number of connections.
//   link_bench REPOSITORY_URI CACHE_DIR PARALLEL
// The repository's index is read without its signature. Prints "seconds=S packages=N"
// (the package download alone, the index and primary list not counted).
#include "config/Config.h"
#include "net/URLFetcher.h"
#include "package/Package.h"
#include "repo/Repository.h"
#include "support/Logger.h"

#include <neon/ne_socket.h>
#include <rpm/rpmlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: link_bench REPOSITORY_URI CACHE_DIR PARALLEL\n");
        return 2;
    }
    theLogger().setThreshold(FATAL);  // the host has no device identity
    ne_sock_init();
    // The list reader scores architectures against the rpm configuration.
    if (rpmReadConfigFiles(nullptr, nullptr) != 0)
        return 1;
    Config config;
    config.noMdSigCheck = true;
    config.cacheDir = std::string(argv[2]) + "/";
    config.network.parallelDownloads = std::atoi(argv[3]);
    config.network.retryTime = 0;
    URLFetcher::init(config.network);
    RepositoryDef def;
    def.id = "bench";
    def.location = argv[1];
    Repository repository(config, def);
    if (!repository.update(""))
        return 1;
    UpdateSet everything;
    for (const Package &package : repository.packages())
        (void)everything.insert(package);

    const auto start = std::chrono::steady_clock::now();
    if (!repository.getPackages(everything))
        return 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("seconds=%.3f packages=%zu\n", seconds, everything.size());
    return 0;
}
