#include "repo/IndexMark.h"

#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

namespace {

constexpr std::size_t MAX_MARK_TEXT = 32;

}  // namespace

std::uint64_t indexMarkCeiling(std::time_t now)
{
    // A clock before the epoch vouches for nothing later than the margin.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)) + static_cast<std::uint64_t>(INDEX_MARK_MARGIN);
}

std::optional<std::uint64_t> readIndexMark(const std::string &cacheDir)
{
    const std::string path = cacheDir + INDEX_MARK_NAME;
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.isOpen() && errno == ENOENT)
        return std::nullopt;
    char text[MAX_MARK_TEXT];
    struct stat info {};
    ssize_t length = -1;
    if (fd.isOpen() && fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode))
        length = read(fd.get(), text, sizeof(text));
    std::uint64_t mark = 0;
    if (length > 1 && static_cast<std::size_t>(length) < sizeof(text) && text[length - 1] == '\n') {
        auto [end, error] = std::from_chars(text, text + length - 1, mark);
        if (error == std::errc() && end == text + length - 1)
            return mark;
    }
    if (isLogged(WARNING))
        logMessage(WARNING, "ignoring damaged index mark '%s'", path.c_str());
    return std::nullopt;
}

bool writeIndexMark(const std::string &cacheDir, std::uint64_t mark)
{
    const std::string path = cacheDir + INDEX_MARK_NAME;
    const std::string text = std::to_string(mark) + "\n";
    TempFile file;
    if (!file.createUnique(path + ".XXXXXX") || !writeAll(file.fd(), text.data(), text.size()) ||
        fsync(file.fd()) != 0 || !file.commit(path)) {
        if (isLogged(ERROR))
            logMessage(ERROR, "failed writing index mark '%s' (%s)", path.c_str(), errnoText().c_str());
        return false;
    }
    return true;
}

std::string indexDateText(std::uint64_t seconds)
{
    struct tm parts {};
    char text[64];
    if (seconds <= static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) {
        const std::time_t time = static_cast<std::time_t>(seconds);
        if (gmtime_r(&time, &parts) != nullptr && parts.tm_year < 8000 &&
            strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts) > 0)
            return text;
    }
    return std::to_string(seconds);
}

IndexMarkDecision decideIndexMark(std::uint64_t newest, std::optional<std::uint64_t> kept, std::time_t now)
{
    // Invariant: the mark never exceeds the ceiling of the clock it is used with, and it only
    // ever takes the time of an index that the clock could vouch for (or, lowered, the
    // ceiling). An index dated beyond the ceiling is accepted but leaves the mark where it
    // was, so the honest index that follows it is never refused for its sake.
    IndexMarkDecision decision;
    const std::uint64_t ceiling = indexMarkCeiling(now);
    decision.mark = kept.value_or(0);
    if (decision.mark > ceiling) {
        decision.mark = ceiling;
        decision.lowered = true;
    }
    decision.accepted = newest >= decision.mark;
    decision.beyondClock = newest > ceiling;
    decision.newMark = decision.beyondClock ? decision.mark : newest;
    return decision;
}
