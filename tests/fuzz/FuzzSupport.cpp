/*
 * Gives the fuzz targets a silent logger, a scratch directory and a way to put the input in a
 * file. Set-up happens on the first call and later calls reuse it; a failure here aborts the
 * process, since the target could not run meaningfully.
 */
#include "FuzzSupport.h"

#include "support/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void quietLogger()
{
    static bool s_done = false;
    if (s_done)
        return;
    s_done = true;
    theLogger().setStderr(false);
    // Above every level: nothing is formatted or written.
    theLogger().setThreshold(static_cast<LogLevel>(FATAL + 1));
}

const std::string &scratchDir()
{
    static std::string s_dir;
    if (s_dir.empty()) {
        // Prefers memory, because the input file is rewritten on every run.
        const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/updater-fuzz.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            abort();
        s_dir = pattern;
        // The directory goes with the process; an abandoned one is harmless in /dev/shm.
        atexit([] {
            // Registered after s_dir was constructed, so at exit this runs before the string is
            // destroyed.
            std::string command = "rm -rf '" + s_dir + "'";
            (void)!system(command.c_str());
        });
    }
    return s_dir;
}

void writeInput(const std::string &path, const uint8_t *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        abort();
    // write() may take only part of the data, so the rest is sent in further rounds.
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written <= 0)
            abort();
        data += written;
        size -= static_cast<size_t>(written);
    }
    close(fd);
}
