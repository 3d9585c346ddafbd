#include "driver/Rollout.h"

#include "net/URLFetcher.h"
#include "support/FileHelpers.h"
#include "support/Logger.h"
#include "support/TempFile.h"
#include "support/UniqueFd.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>

double rolloutShare(const std::string &identity, std::uint64_t revision)
{
    const std::string text = identity + "\n" + std::to_string(revision);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i)
        value = value << 8 | digest[i];
    // 2^-64 exactly; a double keeps the 53 leading bits, so the result stays below 1.
    return std::ldexp(static_cast<double>(value >> 11), -53);
}

bool readRolloutState(const std::string &path, RolloutState &state)
{
    std::ifstream in(path);
    unsigned long long revision = 0;
    long long accepted = 0;
    if (!(in >> revision >> accepted))
        return false;
    state.revision = revision;
    state.accepted = static_cast<std::time_t>(accepted);
    return true;
}

bool saveRolloutState(const std::string &path, const RolloutState &state)
{
    char text[64];
    const int length =
        std::snprintf(text, sizeof(text), "%" PRIu64 " %lld\n", state.revision, static_cast<long long>(state.accepted));
    return replaceFileDurably(path, std::string(text, static_cast<std::size_t>(length)));
}

std::time_t rolloutDue(int hours, double share, std::uint64_t revision, std::time_t accepted)
{
    const auto published = static_cast<std::time_t>(revision);
    const std::time_t base = accepted < published ? accepted : published;
    // The first whole second past hours x share.
    return base + static_cast<std::time_t>(std::floor(hours * 3600.0 * share)) + 1;
}

std::string rolloutIdentity(const RolloutSetting &setting, const std::string &machineIdPath)
{
    if (!setting.identity.empty())
        return setting.identity;
    if (!URLFetcher::serial().empty())
        return URLFetcher::serial();
    std::ifstream in(machineIdPath);
    std::string machineId;
    in >> machineId;
    return machineId;
}

std::optional<std::time_t> rolloutWait(const RolloutSetting &setting, std::uint64_t revision, std::time_t now,
                                       const std::string &statePath, const std::string &machineIdPath)
{
    if (setting.hours <= 0 || revision == 0)
        return std::nullopt;
    RolloutState state;
    if (!readRolloutState(statePath, state) || state.revision != revision) {
        state = {revision, now};
        // Without the record a clock behind the revision counts from now at every run: later,
        // never earlier, than the ramp asks.
        if (!saveRolloutState(statePath, state) && isLogged(WARNING))
            logMessage(WARNING, "failed saving rollout state '%s' (%s)", statePath.c_str(), errnoText().c_str());
    }
    const std::string identity = rolloutIdentity(setting, machineIdPath);
    // Every device without an identity gets the same place in the ramp: no spread among them.
    if (identity.empty() && isLogged(WARNING))
        logMessage(WARNING, "no device identity for the rollout (no serial number, no '%s')", machineIdPath.c_str());
    const double share = rolloutShare(identity, revision);
    const std::time_t due = rolloutDue(setting.hours, share, revision, state.accepted);
    if (isLogged(DEBUG))
        logMessage(DEBUG, "rollout of revision %" PRIu64 " over %i hours: share %.6f of identity '%s', due at %lld",
                   revision, setting.hours, share, identity.c_str(), static_cast<long long>(due));
    if (now >= due)
        return std::nullopt;
    return due;
}
