#pragma once

#include "config/FleetSettings.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// Where the device keeps the revision it is ramping towards and when it first accepted it.
inline constexpr const char *ROLLOUT_STATE_FILE = "/var/lib/updater/rollout";
inline constexpr const char *MACHINE_ID_FILE = "/etc/machine-id";

// The device's place in the ramp of a revision, in [0, 1): the first eight bytes of the
// SHA-256 digest of the identity, a newline and the revision in decimal, as a fraction of 2^64.
// Stable across runs and devices of any build; a new revision gives every device a new place.
double rolloutShare(const std::string &identity, std::uint64_t revision);

// The revision a device is ramping towards and when it first accepted it (its own clock).
struct RolloutState {
    std::uint64_t revision = 0;
    std::time_t accepted = 0;
};
// "REVISION ACCEPTED\n" in decimal; false when missing or unreadable.
[[nodiscard]] bool readRolloutState(const std::string &path, RolloutState &state);
// Replaces the file crash-safely (temporary file, fsync, rename, directory sync).
[[nodiscard]] bool saveRolloutState(const std::string &path, const RolloutState &state);

// When the device may act on the revision: once the time since the revision's timestamp
// exceeds hours x share. A device whose clock was earlier than the timestamp when it accepted
// the revision counts from that acceptance instead.
std::time_t rolloutDue(int hours, double share, std::uint64_t revision, std::time_t accepted);

// What the share is computed from: the configured identity, else the device's serial number
// (the "Serial" of the CPU information), else the machine ID; empty when there is none.
std::string rolloutIdentity(const RolloutSetting &setting, const std::string &machineIdPath = MACHINE_ID_FILE);

// The time the device must still wait for the revision, or none when it may act now. The
// acceptance of a revision not seen before is kept in statePath first.
std::optional<std::time_t> rolloutWait(const RolloutSetting &setting, std::uint64_t revision, std::time_t now,
                                       const std::string &statePath = ROLLOUT_STATE_FILE,
                                       const std::string &machineIdPath = MACHINE_ID_FILE);
