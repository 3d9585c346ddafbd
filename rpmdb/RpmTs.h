#pragma once

// The owner of an rpm transaction set, declared without rpm's headers so that RpmDB.h can hold
// one while its users see none of rpm.

#include <memory>

typedef struct rpmts_s *rpmts;

// Frees the transaction set through rpm, which also closes its database.
struct TsDeleter {
    void operator()(rpmts ts) const noexcept;
};

using TsPtr = std::unique_ptr<rpmts_s, TsDeleter>;
