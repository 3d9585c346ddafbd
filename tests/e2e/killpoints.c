/* Kill points for the kill campaign (tests/e2e/killcampaign.py), preloaded into the updater
 * with LD_PRELOAD. It changes nothing the updater does; it only reports the moments a kill
 * is aimed at, and on request makes them last long enough to be hit from outside:
 *
 *   state-create, state-sync, state-rename, state-renamed
 *       a status or update-state file under /var/lib/updater is replaced (temporary file
 *       made, synced, renamed over the old one, rename done)
 *   fetch-begin NAME, fetch-end NAME
 *       a download into the cache (its ".tmp" file) starts, is moved into place
 *   fetch-write NAME
 *       a block of a download is written
 *   verify NAME
 *       a package in the cache is opened for reading (checksum and signature checks)
 *
 * Environment: KILLTEST_MARKS, the file the reports are appended to ("PID@TIME EVENT [NAME]"
 * a line, TIME in seconds of the real-time clock); KILLTEST_HOLD, the kinds of moment that are held ("state", "fetch", "verify",
 * comma-separated) and KILLTEST_HOLD_MS, for how long each; KILLTEST_PLAN, a file with the
 * kill aimed at, "EVENT FILTER OCCURRENCE SECONDS": at the OCCURRENCE-th report of EVENT
 * whose name passes FILTER ("*" any, "rpm" a package, "other" anything else, or the name
 * itself) the power cut helper KILLTEST_CUT is started, which cuts the device off SECONDS
 * later. The kill is timed inside the device, so a busy machine does not move it. All of
 * these are removed from the environment at load, with LD_PRELOAD, so rpm and the other
 * children run untouched.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define STATE_DIR "/var/lib/updater/"
#define CACHE_DIR "/var/cache/updater/"
#define MAX_FD 1024

static int marks_fd = -1;
static int hold_ms;
static int hold_state, hold_fetch, hold_verify;
static char state_fd[MAX_FD];
static char fetch_fd[MAX_FD];
static char fetch_name[MAX_FD][64];
static char plan_event[64], plan_filter[256], plan_delay[32], cut_program[256];
static int plan_occurrence, plan_seen;
extern char **environ;

static int (*real_open)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_mkostemp)(char *, int);
static int (*real_mkstemp)(char *);
static ssize_t (*real_write)(int, const void *, size_t);
static int (*real_fsync)(int);
static int (*real_close)(int);
static int (*real_rename)(const char *, const char *);

static int ends_with(const char *text, const char *tail);

static int passes(const char *name)
{
    const int package = name && (ends_with(name, ".rpm") || ends_with(name, ".rpm.tmp"));
    if (strcmp(plan_filter, "*") == 0)
        return 1;
    if (strcmp(plan_filter, "rpm") == 0)
        return package;
    if (strcmp(plan_filter, "other") == 0)
        return !package;
    return name && strcmp(plan_filter, name) == 0;
}

static void mark(const char *event, const char *name)
{
    char line[512];
    int n;
    if (marks_fd < 0)
        return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    n = snprintf(line, sizeof(line), "%d@%ld.%09ld %s%s%s\n", (int)getpid(), (long)now.tv_sec, now.tv_nsec, event,
                 name ? " " : "", name ? name : "");
    if (n > 0 && (size_t)n < sizeof(line))
        (void)syscall(SYS_write, marks_fd, line, (size_t)n);
    if (plan_occurrence > 0 && strcmp(event, plan_event) == 0 && passes(name) && ++plan_seen == plan_occurrence) {
        char *argv[] = {cut_program, plan_delay, NULL};
        char *env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", NULL};
        pid_t pid;
        (void)posix_spawn(&pid, cut_program, NULL, NULL, argv, env);
    }
}

static void hold(int wanted)
{
    struct timespec pause;
    if (!wanted || hold_ms <= 0)
        return;
    pause.tv_sec = hold_ms / 1000;
    pause.tv_nsec = (long)(hold_ms % 1000) * 1000000L;
    while (nanosleep(&pause, &pause) != 0) {
    }
}

static const char *base_name(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int ends_with(const char *text, const char *tail)
{
    size_t a = strlen(text), b = strlen(tail);
    return a >= b && strcmp(text + a - b, tail) == 0;
}

__attribute__((constructor)) static void start(void)
{
    const char *marks = getenv("KILLTEST_MARKS");
    const char *kinds = getenv("KILLTEST_HOLD");
    const char *ms = getenv("KILLTEST_HOLD_MS");
    const char *plan = getenv("KILLTEST_PLAN");
    const char *cut = getenv("KILLTEST_CUT");
    real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    real_openat = (int (*)(int, const char *, int, ...))dlsym(RTLD_NEXT, "openat");
    real_mkostemp = (int (*)(char *, int))dlsym(RTLD_NEXT, "mkostemp");
    real_mkstemp = (int (*)(char *))dlsym(RTLD_NEXT, "mkstemp");
    real_write = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    real_rename = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    if (marks)
        marks_fd = (int)syscall(SYS_openat, AT_FDCWD, marks, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (kinds) {
        hold_state = strstr(kinds, "state") != NULL;
        hold_fetch = strstr(kinds, "fetch") != NULL;
        hold_verify = strstr(kinds, "verify") != NULL;
    }
    hold_ms = ms ? atoi(ms) : 0;
    if (plan && cut) {
        FILE *stream = fopen(plan, "re");
        if (stream) {
            if (fscanf(stream, "%63s %255s %d %31s", plan_event, plan_filter, &plan_occurrence, plan_delay) != 4)
                plan_occurrence = 0;
            fclose(stream);
        }
        snprintf(cut_program, sizeof(cut_program), "%s", cut);
    }
    unsetenv("LD_PRELOAD");
    unsetenv("KILLTEST_MARKS");
    unsetenv("KILLTEST_HOLD");
    unsetenv("KILLTEST_HOLD_MS");
    unsetenv("KILLTEST_PLAN");
    unsetenv("KILLTEST_CUT");
}

static void opened(const char *path, int flags, int fd)
{
    if (fd < 0 || fd >= MAX_FD || strncmp(path, CACHE_DIR, strlen(CACHE_DIR)) != 0)
        return;
    if ((flags & O_CREAT) && ends_with(path, ".tmp")) {
        fetch_fd[fd] = 1;
        snprintf(fetch_name[fd], sizeof(fetch_name[fd]), "%s", base_name(path));
        mark("fetch-begin", fetch_name[fd]);
    } else if ((flags & O_ACCMODE) == O_RDONLY && ends_with(path, ".rpm")) {
        mark("verify", base_name(path));
        hold(hold_verify);
    }
}

static int open_any(int dirfd, const char *path, int flags, mode_t mode)
{
    int fd = dirfd == AT_FDCWD ? real_open(path, flags, mode) : real_openat(dirfd, path, flags, mode);
    if (path)
        opened(path, flags, fd);
    return fd;
}

/* The mode argument exists only when the flags create a file. */
#define MODE_OF(flags, mode)                                                                                           \
    do {                                                                                                               \
        if ((flags) & (O_CREAT | __O_TMPFILE)) {                                                                       \
            va_list args;                                                                                              \
            va_start(args, flags);                                                                                     \
            mode = (mode_t)va_arg(args, int);                                                                          \
            va_end(args);                                                                                              \
        }                                                                                                              \
    } while (0)

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    MODE_OF(flags, mode);
    return open_any(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    mode_t mode = 0;
    MODE_OF(flags, mode);
    return open_any(dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags)
{
    return open_any(AT_FDCWD, path, flags, 0);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));
int __open64_2(const char *path, int flags) __attribute__((alias("__open_2")));

static int made_temp(const char *path, int fd)
{
    if (fd >= 0 && fd < MAX_FD && strncmp(path, STATE_DIR, strlen(STATE_DIR)) == 0) {
        state_fd[fd] = 1;
        mark("state-create", base_name(path));
        hold(hold_state);
    }
    return fd;
}

int mkostemp(char *path, int flags)
{
    return made_temp(path, real_mkostemp(path, flags));
}

int mkstemp(char *path)
{
    return made_temp(path, real_mkstemp(path));
}

int mkostemp64(char *path, int flags) __attribute__((alias("mkostemp")));
int mkstemp64(char *path) __attribute__((alias("mkstemp")));

ssize_t write(int fd, const void *data, size_t size)
{
    if (fd >= 0 && fd < MAX_FD && fetch_fd[fd]) {
        mark("fetch-write", fetch_name[fd]);
        hold(hold_fetch);
    }
    return real_write(fd, data, size);
}

int fsync(int fd)
{
    if (fd >= 0 && fd < MAX_FD && state_fd[fd]) {
        mark("state-sync", NULL);
        hold(hold_state);
    }
    return real_fsync(fd);
}

int close(int fd)
{
    if (fd >= 0 && fd < MAX_FD) {
        state_fd[fd] = 0;
        fetch_fd[fd] = 0;
    }
    return real_close(fd);
}

int rename(const char *from, const char *to)
{
    int result;
    const int state = strncmp(to, STATE_DIR, strlen(STATE_DIR)) == 0;
    const int fetch = strncmp(to, CACHE_DIR, strlen(CACHE_DIR)) == 0 && ends_with(from, ".tmp");
    if (state) {
        mark("state-rename", base_name(to));
        hold(hold_state);
    }
    result = real_rename(from, to);
    if (state) {
        mark("state-renamed", base_name(to));
        hold(hold_state);
    }
    if (fetch && result == 0)
        mark("fetch-end", base_name(to));
    return result;
}
