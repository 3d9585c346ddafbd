#pragma once

#include <cstdint>
#include <string>

// Live progress of one download for an operator at a terminal: one line on standard error,
// redrawn in place at most ten times a second and erased before the next log record. It
// never goes through the logger, so nothing of it reaches log files, the last-run log or
// syslog; without a terminal on standard error it does nothing at all.
class ProgressLine {
public:
    ProgressLine() = default;
    ~ProgressLine();
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // A new download of the file name; the line is shown only when standard error is a
    // terminal and the logger writes INFO records there.
    void start(const std::string &name);
    // done bytes of total (negative: unknown). Redraws when 100 ms passed since the last draw.
    void update(std::int64_t done, std::int64_t total);
    // The name shown from the next redraw on, the download's start and rate kept.
    void rename(const std::string &name) { m_sName = name; }
    // The download ended: the line is erased.
    void finish();

    // Erases the line on the terminal if one is shown (the logger calls it before it writes a
    // record to standard error).
    static void eraseShown();

    // Monotonic clock in milliseconds; tests replace it.
    static std::int64_t (*s_clock)();

private:
    bool m_bActive = false;
    std::string m_sName;
    std::int64_t m_iStarted = 0;
    std::int64_t m_iLastDraw = 0;
    unsigned m_iWidth = 80;
};

// The text of the line: name, percent, bytes, rate and time left (the parts that are known),
// cut to width columns.
std::string progressText(const std::string &name, std::int64_t done, std::int64_t total, std::int64_t elapsedMs,
                         unsigned width);
