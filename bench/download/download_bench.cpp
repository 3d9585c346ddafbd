// Downloads files of one server with the repository downloader, as the update run does:
// one Downloader, one get per file, the connection kept alive between them.
//   download_bench BASE_URI DEST_DIR NAME...
// Prints "seconds=S bytes=B".
#include "config/Config.h"
#include "net/Downloader.h"
#include "net/URLFetcher.h"
#include "support/Logger.h"

#include <neon/ne_socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: download_bench BASE_URI DEST_DIR NAME...\n");
        return 2;
    }
    theLogger().setThreshold(FATAL);  // the host has no device identity
    ne_sock_init();
    URLFetcher::init(NetworkSettings());
    const std::string dest = argv[2];

    const auto start = std::chrono::steady_clock::now();
    Downloader downloader;
    if (!downloader.open(argv[1]))
        return 1;
    for (int i = 3; i < argc; ++i) {
        if (!downloader.get(argv[i], dest + "/" + argv[i], false))
            return 1;
    }
    downloader.close();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    long long bytes = 0;
    for (int i = 3; i < argc; ++i) {
        struct stat info;
        if (stat((dest + "/" + argv[i]).c_str(), &info) == 0)
            bytes += info.st_size;
    }
    printf("seconds=%.6f bytes=%lld\n", seconds, bytes);
    return 0;
}
