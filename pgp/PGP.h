#pragma once

// A small reader of the OpenPGP packet format, enough to take apart the signature that an
// rpm header carries and to find its issuer key ID. Nothing here verifies a signature; rpm
// does that when it reads the package. Packets and subpackets point into the caller's
// buffer, which must outlive them: no packet data is ever copied.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// An issuer key ID: the 8 octets in the order the packet stores them.
using PGPKeyID = std::array<uint8_t, 8>;

// One packet of a sequence.
struct PGPPacket {
    int tag = 0;                    // packet tag; 2 is a signature packet
    unsigned size = 0;              // header and body together: the distance to the next packet
    unsigned blen = 0;              // body length
    const uint8_t *body = nullptr;  // first body octet, inside the caller's buffer

    std::span<const uint8_t> bodySpan() const { return {body, blen}; }
};

// One signature subpacket.
struct PGPSubPacket {
    uint8_t type = 0;               // the type octet as stored, critical bit included
    unsigned size = 0;              // length octets plus the subpacket length
    unsigned blen = 0;              // body length without the type octet
    const uint8_t *body = nullptr;  // first octet after the type octet

    std::span<const uint8_t> bodySpan() const { return {body, blen}; }
};

// Packets of one buffer in buffer order.
class PGPPacketSeq : public std::vector<PGPPacket> {
public:
    // Splits the whole buffer into packets and appends them. False at the first packet that
    // does not fit; the packets appended before it remain.
    [[nodiscard]] bool append(const uint8_t *bytes, size_t size);
};

// Subpackets of one or more subpacket areas in order.
class PGPSubPacketSeq : public std::vector<PGPSubPacket> {
public:
    [[nodiscard]] bool append(const uint8_t *bytes, size_t size);
};

// What one signature packet says about itself.
struct PGPSigData {
    uint8_t version = 0;
    uint8_t sigType = 0;
    uint32_t created = 0;
    PGPKeyID keyID{};
    uint8_t pubKeyAlgo = 0;
    uint8_t hashAlgo = 0;
    bool hasCreated = false;
    bool hasKeyID = false;

    // Parses a signature packet (tag 2) of version 3 or 4.
    [[nodiscard]] bool parse(const PGPPacket &pkt);
    // Parses the first signature packet of the sequence; later ones are never looked at.
    [[nodiscard]] bool parseFirst(const PGPPacketSeq &seq);
    // Body layouts of version 3 and version 4 signatures; the version octet is already checked.
    [[nodiscard]] bool parseSigV3(const PGPPacket &pkt);
    [[nodiscard]] bool parseSigV4(const PGPPacket &pkt);
};

// Big-endian value of 1 to 4 octets.
unsigned getPGPVal(const uint8_t *bytes, size_t len);
// The one-, two- and five-octet length forms. False for partial body lengths and for a
// length that does not fit into the available octets; the outputs are set only on success.
[[nodiscard]] bool parseNewLength(const uint8_t *bytes, size_t available, unsigned &length, unsigned &headerLength);
[[nodiscard]] bool parsePacketHeader(const uint8_t *bytes, size_t size, PGPPacket &pkt);
[[nodiscard]] bool parseSubPacketHeader(const uint8_t *bytes, size_t size, PGPSubPacket &sub);
// 16 lower-case hexadecimal digits in stored order.
std::string keyIDHex(const PGPKeyID &keyID);
