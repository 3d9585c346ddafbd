#include "support/ProgressLine.h"

#include "support/FileHelpers.h"
#include "support/Logger.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

constexpr std::int64_t REDRAW_MS = 100;
// "\r" back to the start of the line, "\033[K" clears to its end.
constexpr char ERASE[] = "\r\033[K";

// Whether a line is on the terminal now: one line at a time, so one flag is enough; the
// logger reads it on whichever thread writes a record.
std::atomic<bool> s_bShown{false};

std::int64_t monotonicMs()
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string bytesText(std::int64_t bytes)
{
    static const char *const s_units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The second condition stops at the last unit, so huge values stay in TiB instead of running
    // past the array.
    while (value >= 1024 && unit + 1 < sizeof(s_units) / sizeof(s_units[0])) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0)
        snprintf(text, sizeof(text), "%" PRId64 " B", bytes);
    else
        snprintf(text, sizeof(text), "%.1f %s", value, s_units[unit]);
    return text;
}

void writeErr(const std::string &text)
{
    (void)writeAll(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

std::int64_t (*ProgressLine::s_clock)() = monotonicMs;

std::string progressText(const std::string &name, std::int64_t done, std::int64_t total, std::int64_t elapsedMs,
                         unsigned width)
{
    std::string text = name;
    char part[64];
    // With a zero or negative total, or more bytes than announced, percent and time left are
    // dropped and only bytes and rate remain.
    const bool known = total > 0 && done <= total;
    if (known) {
        snprintf(part, sizeof(part), "  %3d%%", static_cast<int>(done * 100 / total));
        text += part;
        text += "  " + bytesText(done) + " of " + bytesText(total);
    } else {
        text += "  " + bytesText(done);
    }
    // Both values must be positive: elapsedMs is a divisor here, and the rate divides again for
    // the time left.
    if (elapsedMs > 0 && done > 0) {
        const double rate = static_cast<double>(done) * 1000.0 / static_cast<double>(elapsedMs);
        text += "  " + bytesText(static_cast<std::int64_t>(rate)) + "/s";
        if (known) {
            // 1 MiB of 3 MiB after 2000 ms is 524288 bytes a second, so 2097152 / 524288 = 4 gives
            // "0:04 left". Minutes don't roll over into hours: 3700 seconds print as 61:40.
            const auto left = static_cast<std::int64_t>(std::llround(static_cast<double>(total - done) / rate));
            snprintf(part, sizeof(part), "  %" PRId64 ":%02d left", left / 60, static_cast<int>(left % 60));
            text += part;
        }
    }
    // A line wider than the terminal would wrap, and "\r" could no longer redraw it. The
    // name goes first: it may hold any bytes, but its end is cut, never the numbers.
    if (width > 1 && text.size() > width - 1) {
        const std::size_t numbers = text.size() - name.size();
        // Sizes count bytes. With width 40, a 30-byte name and 20 bytes of numbers, the name keeps
        // 39 - 20 - 3 = 16 bytes, and 16 + 3 + 20 fills the 39 allowed. When fewer than two bytes
        // of the name would remain, the whole text is cut at its right end instead.
        if (numbers + 4 < width - 1)
            text = name.substr(0, width - 1 - numbers - 3) + "..." + text.substr(name.size());
        else
            text.resize(width - 1);
    }
    return text;
}

ProgressLine::~ProgressLine()
{
    finish();
}

void ProgressLine::start(const std::string &name)
{
    // Erases what this object may still show from an earlier download before its state is
    // overwritten.
    finish();
    const Logger &logger = theLogger();
    m_bActive = logger.toStderr() && logger.isLogged(INFO) && isatty(STDERR_FILENO) == 1;
    if (!m_bActive)
        return;
    m_sName = name;
    m_iStarted = s_clock();
    // Counting the start as a draw delays the first line by REDRAW_MS, so a very short download
    // shows nothing.
    m_iLastDraw = m_iStarted;
    struct winsize size {};
    // The width is read once per download; 80 stands in when the terminal reports none.
    m_iWidth = ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
}

void ProgressLine::update(std::int64_t done, std::int64_t total)
{
    if (!m_bActive)
        return;
    const std::int64_t now = s_clock();
    if (now - m_iLastDraw < REDRAW_MS)
        return;
    m_iLastDraw = now;
    // The new text overwrites the old one, and the clear comes last to remove the tail of a longer
    // previous line.
    writeErr("\r" + progressText(m_sName, done, total, now - m_iStarted, m_iWidth) + "\033[K");
    s_bShown = true;
}

void ProgressLine::finish()
{
    if (m_bActive)
        eraseShown();
    m_bActive = false;
}

void ProgressLine::eraseShown()
{
    if (!s_bShown.exchange(false))
        return;
    writeErr(ERASE);
}
