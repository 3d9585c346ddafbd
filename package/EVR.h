#pragma once

#include "package/PoolString.h"

#include <cstdint>
#include <string>
#include <string_view>

// Epoch, version and release of a package or of a versioned dependency.
// A plain value record (12 bytes), copied freely. An empty version means the record
// carries no version (an unversioned dependency).
struct EVR {
    std::int32_t m_iEpoch = 0;
    PoolString m_sVersion;
    PoolString m_sRelease;

    EVR() = default;
    EVR(std::int32_t epoch, PoolString version, PoolString release = PoolString())
        : m_iEpoch(epoch), m_sVersion(version), m_sRelease(release)
    {}

    // Builds a record from "epoch:version-release" (epoch and release optional). Never fails:
    // malformed input is logged at ERROR and the fields keep what could be taken.
    static EVR parse(std::string_view text);

    // What parse takes from the text, as views into it and with the same records, for a
    // caller that keeps the parts before it interns them.
    struct Parts {
        std::int32_t epoch = 0;
        std::string_view version;
        std::string_view release;
    };
    static Parts split(std::string_view text);

    // Three-way comparison: negative when a is older, 0 when equal, positive when newer.
    // Epochs as signed integers, then version, then release through rpm's rpmvercmp.
    static int compare(const EVR &a, const EVR &b);

    // "%i:version" plus "-release" when there is a release; the empty string when the
    // version is empty.
    std::string toString() const;

    // Field-by-field identity (not the version order: 1.0 and 1.00 are different records
    // that compare equal).
    bool operator==(const EVR &other) const = default;
};

// rpmvercmp of two version or release texts, reduced to -1, 0 or 1.
int compareVersionText(PoolString a, PoolString b);
