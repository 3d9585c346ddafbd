#pragma once

// The package signature check: RpmDB::checkPackageSignature (declared with the class in
// rpmdb/RpmDB.h) tries these kinds of header signature in table order.

#include "rpmdb/RpmDB.h"

#include <array>

struct SignatureKind {
    int vsFlags;           // rpm verify flags during the read: the other kind is not verified
    int tag;               // header tag that holds the signature packets
    const char *kindName;  // name in the log records
};

inline constexpr std::array<SignatureKind, 2> SIGNATURE_KINDS{{
    {0x400, 268, "RSA"},  // NODSAHEADER, RSAHEADER
    {0x800, 267, "DSA"},  // NORSAHEADER, DSAHEADER
}};
