#include "package/EVR.h"

#include "support/Logger.h"

#include <rpm/rpmver.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

EVR EVR::parse(std::string_view text)
{
    const Parts parts = split(text);
    return EVR(parts.epoch, PoolString(parts.version), PoolString(parts.release));
}

EVR::Parts EVR::split(std::string_view text)
{
    Parts evr;
    std::string_view versionRelease = text;

    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        // strtol semantics on purpose: leading white space and a sign are accepted, and a
        // partial number is kept ("1x:2" gives epoch 1).
        std::string epochText(text.substr(0, colon));
        char *end = nullptr;
        errno = 0;
        long epoch = std::strtol(epochText.c_str(), &end, 10);
        if (end != epochText.c_str() + epochText.size()) {
            if (isLogged(ERROR))
                logMessage(ERROR, "failed parsing epoch from EVR string");
        }
        // The device's long is 32 bits wide, where strtol saturates: keep that result here.
        if (epoch > INT32_MAX)
            epoch = INT32_MAX;
        else if (epoch < INT32_MIN)
            epoch = INT32_MIN;
        evr.epoch = static_cast<std::int32_t>(epoch);
        versionRelease = text.substr(colon + 1);
    }

    if (versionRelease.empty()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "EVR string has no version release");
        return evr;
    }

    std::size_t dash = versionRelease.find('-');
    if (dash == std::string_view::npos) {
        evr.version = versionRelease;
        return evr;
    }
    evr.version = versionRelease.substr(0, dash);
    evr.release = versionRelease.substr(dash + 1);
    if (dash + 1 == versionRelease.size()) {
        if (isLogged(ERROR))
            logMessage(ERROR, "empty release in EVR string");
    }
    return evr;
}

int compareVersionText(PoolString a, PoolString b)
{
    // Identical texts are equal for rpmvercmp too; interned texts make this one comparison.
    if (a == b)
        return 0;
    int result = rpmvercmp(a.c_str(), b.c_str());
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

int EVR::compare(const EVR &a, const EVR &b)
{
    if (a.m_iEpoch != b.m_iEpoch)
        return a.m_iEpoch < b.m_iEpoch ? -1 : 1;
    int result = compareVersionText(a.m_sVersion, b.m_sVersion);
    if (result != 0)
        return result;
    return compareVersionText(a.m_sRelease, b.m_sRelease);
}

std::string EVR::toString() const
{
    if (m_sVersion.empty())
        return std::string();
    std::string text = std::to_string(m_iEpoch);
    text += ':';
    text += m_sVersion.view();
    if (!m_sRelease.empty()) {
        text += '-';
        text += m_sRelease.view();
    }
    return text;
}
