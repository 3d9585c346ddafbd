/*
 * Splits OpenPGP data into packets and signature subpackets and reads the main fields of a
 * signature. The header parsers check each declared length against the octets that remain, and
 * appendAll steps from item to item by the size they report. PGPSigData::parse picks the body
 * layout by the version octet; for version 4 the creation time and issuer come from subpackets,
 * which parseSigV4 collects through PGPSubPacketSeq.
 */
#include "pgp/PGP.h"

#include "support/Logger.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr int SIGNATURE_TAG = 2;
constexpr uint8_t SUBPKT_CREATION_TIME = 2;
constexpr uint8_t SUBPKT_ISSUER = 16;

// Both sequences split their buffer the same way; only the header parser differs.
template <typename Seq, typename Item, typename Parser>
bool appendAll(Seq &seq, const uint8_t *bytes, size_t size, Parser parse)
{
    // An empty buffer succeeds and appends nothing, which a version 4 signature with an empty
    // subpacket area relies on.
    while (size > 0) {
        Item item;
        if (!parse(bytes, size, item))
            return false;
        // The parsers never produce an item longer than the octets that remained.
        assert(item.size > 0 && item.size <= size);
        seq.push_back(item);
        bytes += item.size;
        size -= item.size;
    }
    return true;
}

}  // namespace

// The first octet is the most significant: 0x01 0x2c gives 300. More than four octets would not
// fit the result, and a length of zero gives 0.
unsigned getPGPVal(const uint8_t *bytes, size_t len)
{
    unsigned val = 0;
    assert(len <= sizeof(val));
    for (size_t i = 0; i < len; ++i)
        val = (val << 8) | bytes[i];
    return val;
}

bool parseNewLength(const uint8_t *bytes, size_t available, unsigned &length, unsigned &headerLength)
{
    if (available == 0)
        return false;
    const unsigned b = bytes[0];
    unsigned len;
    unsigned hlen;
    if (b < 192) {
        len = b;
        hlen = 1;
    } else if (b < 224) {
        if (available < 2)
            return false;
        // Continues where the one-octet form ends: octets 193 and 10 give 256 + 10 + 192 = 458.
        // The form covers 192 to 8383.
        len = ((b - 192) << 8) + bytes[1] + 192;
        hlen = 2;
    } else if (b == 255) {
        if (available < 5)
            return false;
        len = getPGPVal(bytes + 1, 4);
        hlen = 5;
    } else {
        // Partial body lengths: a signature never needs them, and following them would mean
        // stitching the body together from pieces.
        return false;
    }
    // Each branch has made sure that available is at least hlen, so the subtraction cannot wrap,
    // while hlen + len could for a five-octet length.
    if (available - hlen < len)
        return false;
    length = len;
    headerLength = hlen;
    return true;
}

bool parsePacketHeader(const uint8_t *bytes, size_t size, PGPPacket &pkt)
{
    // Sizes are kept in 32 bits; a larger buffer is read as if it ended there.
    size = std::min<size_t>(size, UINT_MAX);
    if (size == 0)
        return false;
    const uint8_t b = bytes[0];
    // The top bit is set in every OpenPGP packet header, so an octet without it does not start a
    // packet.
    if (!(b & 0x80))
        return false;
    unsigned header;
    unsigned blen;
    int tag;
    // This bit marks the new format, with a 6-bit tag and separate length octets. The old format
    // has a 4-bit tag and keeps the kind of length in the lowest two bits.
    if (b & 0x40) {
        tag = b & 0x3f;
        if (size == 1)
            return false;
        unsigned hlen;
        if (!parseNewLength(bytes + 1, size - 1, blen, hlen))
            return false;
        header = 1 + hlen;
    } else {
        // Example: 0x89 gives tag 2 and length type 1, so two length octets follow and the header
        // takes 3.
        tag = (b >> 2) & 0x0f;
        const unsigned lengthType = b & 3;
        if (lengthType == 3) {
            // Indeterminate length: the packet runs to the end of the buffer.
            blen = static_cast<unsigned>(size - 1);
            header = 1;
        } else {
            const unsigned octets = 1u << lengthType;  // 1, 2 or 4
            header = 1 + octets;
            if (size < header)
                return false;
            blen = getPGPVal(bytes + 1, octets);
            if (size - header < blen)
                return false;
        }
    }
    pkt.tag = tag;
    pkt.blen = blen;
    // Cannot overflow: the checks above keep the sum within size, which was capped at UINT_MAX.
    pkt.size = header + blen;
    pkt.body = bytes + header;
    return true;
}

bool parseSubPacketHeader(const uint8_t *bytes, size_t size, PGPSubPacket &sub)
{
    size = std::min<size_t>(size, UINT_MAX);
    if (size == 0)
        return false;
    unsigned len;
    unsigned hlen;
    if (!parseNewLength(bytes, size, len, hlen))
        return false;
    // The length counts the type octet, so zero would leave no type to read. Example: length octet
    // 5 and type 2 give blen 4 and size 6.
    if (len == 0)
        return false;
    sub.type = bytes[hlen];
    sub.blen = len - 1;
    sub.body = bytes + hlen + 1;
    sub.size = hlen + len;
    return true;
}

bool PGPPacketSeq::append(const uint8_t *bytes, size_t size)
{
    return appendAll<PGPPacketSeq, PGPPacket>(*this, bytes, size, parsePacketHeader);
}

bool PGPSubPacketSeq::append(const uint8_t *bytes, size_t size)
{
    return appendAll<PGPSubPacketSeq, PGPSubPacket>(*this, bytes, size, parseSubPacketHeader);
}

bool PGPSigData::parse(const PGPPacket &pkt)
{
    // The empty body is refused here because the version octet is read next.
    if (pkt.tag != SIGNATURE_TAG || pkt.blen == 0)
        return false;
    version = pkt.body[0];
    switch (version) {
    case 3:
        return parseSigV3(pkt);
    case 4:
        return parseSigV4(pkt);
    default:
        if (isLogged(ERROR))
            logMessage(ERROR, "signature packet version %u unknown", static_cast<unsigned>(version));
        return false;
    }
}

bool PGPSigData::parseFirst(const PGPPacketSeq &seq)
{
    for (const PGPPacket &pkt : seq) {
        // The first signature decides the result, even when it cannot be parsed and another
        // follows.
        if (pkt.tag == SIGNATURE_TAG)
            return parse(pkt);
    }
    return false;
}

bool PGPSigData::parseSigV3(const PGPPacket &pkt)
{
    assert(pkt.blen >= 1 && pkt.body[0] == 3);
    const uint8_t *b = pkt.body;
    // The fixed fields take 17 octets: version, hashed length, type, 4 of time, 8 of key ID and
    // two algorithms. The hashed length must be 5, covering type and time.
    if (pkt.blen < 17 || b[1] != 5)
        return false;
    sigType = b[2];
    created = getPGPVal(b + 3, 4);
    hasCreated = true;
    std::memcpy(keyID.data(), b + 7, keyID.size());
    hasKeyID = true;
    pubKeyAlgo = b[15];
    hashAlgo = b[16];
    return true;
}

bool PGPSigData::parseSigV4(const PGPPacket &pkt)
{
    assert(pkt.blen >= 1 && pkt.body[0] == 4);
    const uint8_t *b = pkt.body;
    const unsigned blen = pkt.blen;
    // Version, type, two algorithms and the two-octet length of the hashed area come before any
    // subpacket.
    if (blen < 6)
        return false;
    sigType = b[1];
    pubKeyAlgo = b[2];
    hashAlgo = b[3];

    const unsigned hashedLen = getPGPVal(b + 4, 2);
    if (hashedLen > blen - 6)
        return false;
    // Both areas go into one sequence, hashed first, so the loop below prefers a value the
    // signature covers to one from the unhashed area.
    PGPSubPacketSeq subs;
    if (!subs.append(b + 6, hashedLen))
        return false;
    // Makes sure the two octets of the unhashed length exist before they are read.
    if (blen < hashedLen + 8)
        return false;
    const unsigned unhashedLen = getPGPVal(b + 6 + hashedLen, 2);
    // With blen 30 and hashedLen 6, the unhashed area starts at octet 14 and may take at most 16.
    // What follows it is not read.
    if (unhashedLen > blen - 8 - hashedLen)
        return false;
    if (!subs.append(b + 8 + hashedLen, unhashedLen))
        return false;

    // Only signatures of binary documents (what rpm makes) are asked for their issuer. The
    // type octet is compared whole, so a subpacket flagged critical is passed over.
    for (const PGPSubPacket &sub : subs) {
        if (sub.type == SUBPKT_CREATION_TIME && !hasCreated && sigType == 0) {
            // A subpacket too short for its value fails the whole parse; octets beyond the value
            // are ignored.
            if (sub.blen < 4)
                return false;
            created = getPGPVal(sub.body, 4);
            hasCreated = true;
        } else if (sub.type == SUBPKT_ISSUER && !hasKeyID && sigType == 0) {
            if (sub.blen < 8)
                return false;
            std::memcpy(keyID.data(), sub.body, keyID.size());
            hasKeyID = true;
        }
    }
    // Success does not mean that a time or an issuer was found; callers have to look at hasCreated
    // and hasKeyID.
    return true;
}

std::string keyIDHex(const PGPKeyID &keyID)
{
    char text[2 * sizeof(PGPKeyID) + 1];
    // Each call writes two digits and a NUL, which the next call overwrites; the extra octet of
    // the buffer takes the last one.
    for (size_t i = 0; i < keyID.size(); ++i)
        std::snprintf(text + 2 * i, 3, "%02x", keyID[i]);
    return std::string(text, 2 * keyID.size());
}
