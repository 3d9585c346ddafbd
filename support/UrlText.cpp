#include "support/UrlText.h"

#include <cstring>

void stripUserInfo(std::string &text)
{
    for (std::size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        const std::size_t start = scheme + 3;
        std::size_t end = start;
        while (end < text.size() && std::strchr("/?#'\"<> \t\r\n", text[end]) == nullptr && text[end] != '\0')
            ++end;
        const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start && at < end)
            text.erase(start, at + 1 - start);
    }
}

std::string withoutUserInfo(std::string_view text)
{
    std::string result(text);
    stripUserInfo(result);
    return result;
}
