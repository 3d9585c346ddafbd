// Times Checksum::verify (or verifyUncompressed) of one file and prints
// "seconds=S ok=0|1". The expected digest is given on the command line.
//   checksum_bench plain|gzip TYPE DIGEST FILE
#include "package/Checksum.h"
#include "support/Logger.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s plain|gzip TYPE DIGEST FILE\n", argv[0]);
        return 2;
    }
    theLogger().setThreshold(ERROR);
    Checksum checksum{argv[3], argv[2]};
    bool gzip = std::strcmp(argv[1], "gzip") == 0;
    auto start = std::chrono::steady_clock::now();
    bool ok = gzip ? checksum.verifyUncompressed(argv[4]) : checksum.verify(argv[4]);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds=%.4f ok=%d\n", seconds, ok ? 1 : 0);
    return ok ? 0 : 1;
}
