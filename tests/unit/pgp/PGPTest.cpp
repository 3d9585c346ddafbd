/*
 * Builds OpenPGP packets octet by octet and checks how they are split into packets, subpackets and
 * signature data. Small helpers put together well-formed or deliberately broken input;
 * table-driven tests then cover length forms, packet headers and signature bodies, and separate
 * tests cover sequences, damaged input and signatures made by gpg. Parsed packets point into the
 * input buffer instead of owning a copy, so the buffers here outlive the sequences read from them.
 * The gpg tests share one directory of keys and signatures that is filled before the first of them
 * runs.
 */
#include "pgp/PGP.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that computed values and plain literals can be mixed without a cast at every call.
// Just the low eight bits are kept, so values are expected to lie in 0 to 255.
Bytes bytes(std::initializer_list<int> values)
{
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// The left operand is taken by value and extended, so neither argument of the caller changes and
// pieces can be chained in the order in which they appear in the packet.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Body octets for cases in which just the number of octets matters, not their values.
Bytes filler(size_t n, uint8_t value = 0x5a)
{
    return Bytes(n, value);
}

// A new-format packet with the shortest length form for its body.
Bytes newPacket(int tag, const Bytes &body)
{
    // The two top bits mark the new format and the low six carry the tag, so tag 2 gives 0xc2. A
    // tag above 63 would spill into the format bits.
    Bytes out{static_cast<uint8_t>(0xc0 | tag)};
    size_t n = body.size();
    if (n < 192) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 8384) {
        // Two-octet lengths start counting at 192. For a body of 300 octets n becomes 108, stored
        // as 192, 108; reading it back gives (192 - 192) * 256 + 108 + 192 = 300. The largest,
        // 8383, is stored as 223, 255, just below the first octets that mean a partial length.
        n -= 192;
        out.push_back(static_cast<uint8_t>((n >> 8) + 192));
        out.push_back(static_cast<uint8_t>(n & 0xff));
    } else {
        // The marker 0xff is followed by four length octets, highest first.
        out.push_back(0xff);
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(n >> shift));
    }
    return out + body;
}

// A subpacket with a one-octet length: length octet, type octet, body.
Bytes sub(int type, const Bytes &body)
{
    // The length counts the type octet as well as the body: sub(16, KEY_A) starts with 9, 16 and
    // is 10 octets long. The body may have at most 190 octets, since a first octet of 192 or more
    // would be read as a longer length form.
    return bytes({static_cast<int>(body.size() + 1), type}) + body;
}

// The two key IDs differ in every octet, so a test can tell from which subpacket an ID was taken.
const Bytes KEY_A = bytes({0x01, 0xab, 0x00, 0x10, 0x20, 0x30, 0x40, 0xff});
const Bytes KEY_B = bytes({0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22, 0x33});
// Big-endian creation time 0x5f000001, the value SigParseTest expects in sig.created.
const Bytes TIME = bytes({0x5f, 0x00, 0x00, 0x01});

// Body of a version 4 signature: version, type, RSA, SHA-512, both areas, hash prefix, MPI.
Bytes v4Body(int sigType, const Bytes &hashed, const Bytes &unhashed)
{
    // Each area is preceded by its length in two octets, high one first. A creation time and an
    // issuer in the hashed area take 6 + 10 octets, stored as 0, 16.
    Bytes b = bytes({4, sigType, 1, 10, static_cast<int>(hashed.size() >> 8), static_cast<int>(hashed.size() & 0xff)});
    b = b + hashed;
    b = b + bytes({static_cast<int>(unhashed.size() >> 8), static_cast<int>(unhashed.size() & 0xff)});
    b = b + unhashed;
    // The MPI is a two-octet count of bits, here 8, followed by the one octet that holds them.
    return b + bytes({0xab, 0xcd, 0x00, 0x08, 0x99});
}

// Body of a version 3 signature.
Bytes v3Body(int hashedLength, int sigType)
{
    // The hashed length has to be 5, one type octet and four time octets; other values serve as
    // broken input. The body is 19 octets long, and the first 17 end just before the two octets of
    // the hash prefix.
    return bytes({3, hashedLength, sigType}) + TIME + KEY_A + bytes({17, 2, 0xab, 0xcd});
}

// Cuts input short for the truncation cases; n must not exceed the size of b.
Bytes prefixOf(const Bytes &b, size_t n)
{
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

// Every packet and subpacket must lie inside the buffer it came from.
void expectInside(const PGPPacketSeq &seq, const Bytes &buf)
{
    // One past the last octet, which a packet ending with the buffer may reach. An empty body may
    // start there too.
    const uint8_t *end = buf.data() + buf.size();
    for (const PGPPacket &p : seq) {
        // A failed ASSERT leaves just this helper, so the calling test goes on after it.
        ASSERT_GE(p.body, buf.data());
        ASSERT_LE(p.body + p.blen, end);
    }
}

// ---- lengths -------------------------------------------------------------------------------

struct LengthCase {
    // Used as the suffix of the test name, so it must be unique within the table and consist of
    // letters, digits or underscores.
    const char *name;
    Bytes input;       // the length octets
    size_t available;  // octets the caller says are there (input padded with body octets)
    bool ok;
    // Compared just for accepted input, like headerLength; the zeros in the failing rows are
    // placeholders.
    unsigned length;
    unsigned headerLength;
};

class NewLengthTest : public ::testing::TestWithParam<LengthCase> {};

// A length is accepted only if the header and the whole body fit into the available octets: 191
// needs 1 + 191 = 192 of them and fails with 191. First octets 224 to 254 announce a partial body,
// which is refused.
TEST_P(NewLengthTest, Parses)
{
    const LengthCase &c = GetParam();
    Bytes buf = c.input;
    // The buffer grows but does not shrink. Where fewer octets are announced than the input holds,
    // as in "nothingAvailable", the parser has to go by the count it is given.
    if (buf.size() < c.available)
        buf.resize(c.available, 0x33);
    // A value that no row expects, so that a write on failure would show.
    unsigned length = 77777;
    unsigned header = 77777;
    // The sum of header and length must not wrap at 32 bits. In "fiveOctetWrapsHeader" 0xfffffffc
    // + 5 would wrap to 1 and seem to fit into 64 octets, yet the result has to be false.
    EXPECT_EQ(parseNewLength(buf.data(), c.available, length, header), c.ok);
    if (c.ok) {
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(header, c.headerLength);
    } else {
        // Nothing is stored on failure.
        EXPECT_EQ(length, 77777u);
        EXPECT_EQ(header, 77777u);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Forms, NewLengthTest,
    ::testing::Values(
        LengthCase{"zero", bytes({0}), 1, true, 0, 1},
        LengthCase{"oneOctetMax", bytes({191}), 192, true, 191, 1},
        LengthCase{"oneOctetBodyShort", bytes({191}), 191, false, 0, 0},
        LengthCase{"twoOctetMin", bytes({192, 0}), 194, true, 192, 2},
        LengthCase{"twoOctetC510", bytes({0xc5, 0x10}), 2 + 1488, true, 1488, 2},
        LengthCase{"twoOctetBodyShort", bytes({0xc5, 0x10}), 2 + 1487, false, 0, 0},
        LengthCase{"twoOctetMax", bytes({223, 255}), 2 + 8383, true, 8383, 2},
        LengthCase{"twoOctetOnlyFirst", bytes({0xc5}), 1, false, 0, 0},
        LengthCase{"fiveOctet", bytes({255, 0, 0, 1, 0}), 5 + 256, true, 256, 5},
        LengthCase{"fiveOctetTruncated", bytes({255, 0, 0, 1}), 4, false, 0, 0},
        LengthCase{"fiveOctetHuge", bytes({255, 0xff, 0xff, 0xff, 0xff}), 5, false, 0, 0},
        LengthCase{"fiveOctetWrapsHeader", bytes({255, 0xff, 0xff, 0xff, 0xfc}), 64, false, 0, 0},
        LengthCase{"partialFirst", bytes({224}), 64, false, 0, 0},
        LengthCase{"partialLast", bytes({254}), 64, false, 0, 0},
        LengthCase{"nothingAvailable", bytes({5}), 0, false, 0, 0}),
    [](const auto &paramInfo) { return std::string(paramInfo.param.name); });
// clang-format on

TEST(PGPValTest, BigEndian)
{
    const Bytes b = bytes({0x12, 0x34, 0x56, 0x78});
    // Reading fewer octets takes the first ones of the buffer, so one octet gives 0x12 and not
    // 0x78.
    EXPECT_EQ(getPGPVal(b.data(), 1), 0x12u);
    EXPECT_EQ(getPGPVal(b.data(), 2), 0x1234u);
    EXPECT_EQ(getPGPVal(b.data(), 4), 0x12345678u);
    // The top bit is set here, and the value must still come out as a large unsigned number.
    const Bytes high = bytes({0xff, 0xff, 0xff, 0xfe});
    EXPECT_EQ(getPGPVal(high.data(), 4), 0xfffffffeu);
}

// ---- packet headers ------------------------------------------------------------------------

struct HeaderCase {
    const char *name;
    Bytes input;
    bool ok;
    int tag;
    unsigned blen;
    // Header and body together: "newTwoOctet" has one tag octet, two length octets and 193 body
    // octets, which makes 196.
    unsigned size;
};

class PacketHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// In the old format the tag sits in bits 2 to 5 and the length type in the two lowest bits: 0x89
// is tag 2 with a two-octet length, 0x8a one with four octets. Length type 3, as in 0x8b, states
// no length and takes the rest of the buffer, even if nothing is left. An octet without the top
// bit, such as 0x42, starts no packet.
TEST_P(PacketHeaderTest, Parses)
{
    const HeaderCase &c = GetParam();
    PGPPacket pkt;
    // The remaining fields are read just after a success, since the failing rows carry no
    // meaningful values for them.
    ASSERT_EQ(parsePacketHeader(c.input.data(), c.input.size(), pkt), c.ok);
    if (!c.ok)
        return;
    EXPECT_EQ(pkt.tag, c.tag);
    EXPECT_EQ(pkt.blen, c.blen);
    EXPECT_EQ(pkt.size, c.size);
    // The difference of size and blen is the header length, so this checks that the body starts
    // right behind the header.
    EXPECT_EQ(pkt.body, c.input.data() + (c.size - c.blen));
    EXPECT_LE(pkt.size, c.input.size());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Formats, PacketHeaderTest,
    ::testing::Values(
        HeaderCase{"newOneOctet", bytes({0xc2, 3, 1, 2, 3}), true, 2, 3, 5},
        HeaderCase{"newTrailingDataIgnored", bytes({0xc2, 1, 9, 0xc2, 0}), true, 2, 1, 3},
        HeaderCase{"newTwoOctet", bytes({0xc6, 192, 1}) + filler(193), true, 6, 193, 196},
        HeaderCase{"newFiveOctet", bytes({0xc2, 255, 0, 0, 0, 2, 7, 7}), true, 2, 2, 8},
        HeaderCase{"newHighTag", bytes({0xff, 0}), true, 63, 0, 2},
        HeaderCase{"newOnlyTagOctet", bytes({0xc2}), false, 0, 0, 0},
        HeaderCase{"newBodyShort", bytes({0xc2, 4, 1, 2, 3}), false, 0, 0, 0},
        HeaderCase{"newPartial", bytes({0xc2, 0xe1, 1, 2}), false, 0, 0, 0},
        HeaderCase{"oldOneOctet", bytes({0x88, 2, 0xaa, 0xbb}), true, 2, 2, 4},
        HeaderCase{"oldTwoOctet", bytes({0x89, 0, 2, 0xaa, 0xbb}), true, 2, 2, 5},
        HeaderCase{"oldFourOctet", bytes({0x8a, 0, 0, 0, 2, 0xaa, 0xbb}), true, 2, 2, 7},
        HeaderCase{"oldTagOf15", bytes({0xbc, 0}), true, 15, 0, 2},
        HeaderCase{"oldIndeterminate", bytes({0x8b, 1, 2, 3, 4}), true, 2, 4, 5},
        HeaderCase{"oldIndeterminateEmpty", bytes({0x8b}), true, 2, 0, 1},
        HeaderCase{"oldClaimsMore", bytes({0x88, 5, 1, 2}), false, 0, 0, 0},
        HeaderCase{"oldLengthOctetsMissing", bytes({0x89, 0}), false, 0, 0, 0},
        HeaderCase{"oldFourOctetsMissing", bytes({0x8a, 0, 0}), false, 0, 0, 0},
        HeaderCase{"oldHugeLength", bytes({0x8a, 0xff, 0xff, 0xff, 0xff, 1}), false, 0, 0, 0},
        HeaderCase{"notAPacket", bytes({0x42, 0, 0}), false, 0, 0, 0},
        HeaderCase{"empty", Bytes{}, false, 0, 0, 0}),
    [](const auto &paramInfo) { return std::string(paramInfo.param.name); });
// clang-format on

TEST(PacketSeqTest, SplitsMixedFormatsIntoPacketsInsideTheBuffer)
{
    // The packets take 303, 4, 6 and 4 octets. The one of indeterminate length has to be last,
    // because it would swallow whatever followed it.
    const Bytes buf =
        newPacket(6, filler(300)) + bytes({0x88, 2, 0xaa, 0xbb}) + newPacket(2, filler(4)) + bytes({0x8b, 7, 7, 7});
    PGPPacketSeq seq;
    ASSERT_TRUE(seq.append(buf.data(), buf.size()));
    ASSERT_EQ(seq.size(), 4u);
    EXPECT_EQ(seq[0].tag, 6);
    EXPECT_EQ(seq[0].blen, 300u);
    EXPECT_EQ(seq[0].body, buf.data() + 3);
    EXPECT_EQ(seq[1].tag, 2);
    // The first packet is 3 header octets and 300 body octets long; the second adds a tag octet
    // and a length octet before its body.
    EXPECT_EQ(seq[1].body, buf.data() + 303 + 2);
    EXPECT_EQ(seq[2].blen, 4u);
    EXPECT_EQ(seq[3].blen, 3u);
    EXPECT_EQ(seq[3].body + seq[3].blen, buf.data() + buf.size());
}

TEST(PacketSeqTest, FailureKeepsThePacketsBeforeIt)
{
    // Each tail breaks a different rule: a length of 9 with two octets left, a partial body
    // length, and an octet that does not start a packet.
    const struct {
        const char *name;
        Bytes tail;
    } cases[] = {
        {"oldClaimsMoreThanRemains", bytes({0x88, 9, 1, 2})},
        {"partialBodyLength", bytes({0xc2, 0xe0, 1, 2, 3})},
        {"garbageOctet", bytes({0x01})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // 0x99 is an old-format header for tag 6 with a two-octet length, here 1, so two whole
        // packets precede the broken tail.
        const Bytes buf = newPacket(2, filler(3)) + bytes({0x99, 0, 1, 0xee}) + c.tail;
        PGPPacketSeq seq;
        // The result reports the failure, but the packets read up to then stay in the sequence. A
        // caller that ignores the result therefore sees a partial list.
        EXPECT_FALSE(seq.append(buf.data(), buf.size()));
        ASSERT_EQ(seq.size(), 2u);
        EXPECT_EQ(seq[1].tag, 6);
        expectInside(seq, buf);
    }
}

TEST(PacketSeqTest, AppendAddsBehindEarlierPackets)
{
    // Both buffers stay alive to the end of the test, because the sequence points into each of
    // them.
    const Bytes one = newPacket(2, filler(2));
    const Bytes two = newPacket(13, filler(5));
    PGPPacketSeq seq;
    ASSERT_TRUE(seq.append(one.data(), one.size()));
    ASSERT_TRUE(seq.append(two.data(), two.size()));
    ASSERT_EQ(seq.size(), 2u);
    EXPECT_EQ(seq[1].tag, 13);
    EXPECT_EQ(seq[1].body, two.data() + 2);
    PGPPacketSeq none;
    // No octets at all count as success and add no packet.
    EXPECT_TRUE(none.append(one.data(), 0));
    EXPECT_TRUE(none.empty());
}

// ---- subpackets ----------------------------------------------------------------------------

TEST(SubPacketTest, Headers)
{
    // Reused for the accepted inputs in turn; its fields are not looked at after a failure.
    PGPSubPacket s;
    const Bytes issuer = sub(16, KEY_A);
    ASSERT_TRUE(parseSubPacketHeader(issuer.data(), issuer.size(), s));
    EXPECT_EQ(s.type, 16);
    EXPECT_EQ(s.blen, 8u);
    // One length octet, one type octet and eight body octets.
    EXPECT_EQ(s.size, 10u);
    EXPECT_EQ(s.body, issuer.data() + 2);

    const Bytes critical = bytes({2, 0x90, 0x77});
    ASSERT_TRUE(parseSubPacketHeader(critical.data(), critical.size(), s));
    EXPECT_EQ(s.type, 0x90);  // the critical bit stays in the type
    EXPECT_EQ(s.blen, 1u);

    // The length 192, 10 stands for 10 + 192 = 202 octets: the type and 201 of body. Together with
    // the two length octets that makes a size of 204.
    const Bytes twoOctet = bytes({192, 10, 20}) + filler(201);
    ASSERT_TRUE(parseSubPacketHeader(twoOctet.data(), twoOctet.size(), s));
    EXPECT_EQ(s.type, 20);
    EXPECT_EQ(s.blen, 201u);
    EXPECT_EQ(s.size, 204u);

    // A length of 1 covers just the type octet, which is a valid subpacket with an empty body.
    const Bytes typeOnly = bytes({1, 33});
    ASSERT_TRUE(parseSubPacketHeader(typeOnly.data(), typeOnly.size(), s));
    EXPECT_EQ(s.blen, 0u);

    // With a length of 0 there is no room even for the type octet, so it is refused.
    const Bytes zero = bytes({0, 16});
    EXPECT_FALSE(parseSubPacketHeader(zero.data(), zero.size(), s));
    const Bytes shortBody = bytes({9, 16, 1, 2});
    EXPECT_FALSE(parseSubPacketHeader(shortBody.data(), shortBody.size(), s));
    EXPECT_FALSE(parseSubPacketHeader(zero.data(), 0, s));
}

TEST(SubPacketTest, SeqStopsAtAZeroLengthSubpacket)
{
    // The issuer behind the zero octet is well formed, but reading ends at the zero octet and does
    // not resume after it.
    const Bytes area = sub(2, TIME) + bytes({0}) + sub(16, KEY_A);
    PGPSubPacketSeq seq;
    EXPECT_FALSE(seq.append(area.data(), area.size()));
    ASSERT_EQ(seq.size(), 1u);
    EXPECT_EQ(seq[0].type, 2);
}

// ---- signatures ----------------------------------------------------------------------------

struct SigCase {
    const char *name;
    Bytes body;
    bool ok;
    bool hasKeyID;
    // Compared just when hasKeyID is set; otherwise the parsed ID has to be all zeros.
    Bytes keyID;
    bool hasCreated;
    int sigType;
};

class SigParseTest : public ::testing::TestWithParam<SigCase> {};

// In version 4 the hashed area is read before the unhashed one and the first issuer wins, so a
// malformed second issuer does no harm. A type octet with the critical bit, such as 0x90, is not
// taken as an issuer. A version 4 signature of type 1 is accepted without issuer or time, whereas
// version 3 gives both for type 1 too. Both areas must split cleanly for type 0: a zero-length
// subpacket in the unhashed area fails the parse although the issuer was found before it.
TEST_P(SigParseTest, Parses)
{
    const SigCase &c = GetParam();
    // The body goes through the packet parser first, so the signature parser gets a packet as it
    // would from a real buffer.
    const Bytes packet = newPacket(2, c.body);
    PGPPacketSeq seq;
    ASSERT_TRUE(seq.append(packet.data(), packet.size()));
    PGPSigData sig;
    LogCapture log;
    ASSERT_EQ(sig.parse(seq[0]), c.ok);
    // Malformed signatures are refused without a message; the errors for unknown versions are
    // covered by RejectsOtherPacketsAndVersions.
    EXPECT_EQ(log.records(), std::vector<std::string>{});
    if (!c.ok)
        return;
    EXPECT_EQ(sig.version, c.body[0]);
    EXPECT_EQ(sig.sigType, c.sigType);
    EXPECT_EQ(sig.hasKeyID, c.hasKeyID);
    if (c.hasKeyID)
        EXPECT_EQ(Bytes(sig.keyID.begin(), sig.keyID.end()), c.keyID);
    else
        EXPECT_EQ(sig.keyID, PGPKeyID{});
    EXPECT_EQ(sig.hasCreated, c.hasCreated);
    EXPECT_EQ(sig.created, c.hasCreated ? 0x5f000001u : 0u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Signatures, SigParseTest,
    ::testing::Values(
        SigCase{"v3", v3Body(5, 0), true, true, KEY_A, true, 0},
        SigCase{"v3OtherType", v3Body(5, 1), true, true, KEY_A, true, 1},
        SigCase{"v3HashedLengthNot5", v3Body(7, 0), false, false, {}, false, 0},
        SigCase{"v3Exactly17", prefixOf(v3Body(5, 0), 17), true, true, KEY_A, true, 0},
        SigCase{"v3Only16", prefixOf(v3Body(5, 0), 16), false, false, {}, false, 0},
        SigCase{"v4Hashed", v4Body(0, sub(2, TIME) + sub(16, KEY_A), {}), true, true, KEY_A, true, 0},
        SigCase{"v4IssuerOnlyUnhashed", v4Body(0, sub(2, TIME), sub(16, KEY_A)), true, true, KEY_A, true, 0},
        SigCase{"v4TwoIssuersFirstWins", v4Body(0, sub(16, KEY_A), sub(16, KEY_B)), true, true, KEY_A, false, 0},
        SigCase{"v4HashedBeforeUnhashed", v4Body(0, sub(16, KEY_B), sub(2, TIME) + sub(16, KEY_A)), true, true,
                KEY_B, true, 0},
        SigCase{"v4OtherSubpacketsSkipped", v4Body(0, sub(33, filler(21)) + sub(2, TIME), sub(16, KEY_A)), true,
                true, KEY_A, true, 0},
        SigCase{"v4NoIssuer", v4Body(0, sub(2, TIME), {}), true, false, {}, true, 0},
        SigCase{"v4NoSubpackets", v4Body(0, {}, {}), true, false, {}, false, 0},
        SigCase{"v4CriticalIssuerSkipped", v4Body(0, sub(2, TIME) + sub(0x90, KEY_A), {}), true, false, {}, true,
                0},
        SigCase{"v4CriticalCreationSkipped", v4Body(0, sub(0x82, TIME), sub(16, KEY_A)), true, true, KEY_A, false,
                0},
        SigCase{"v4CanonicalText", v4Body(1, sub(2, TIME) + sub(16, KEY_A), {}), true, false, {}, false, 1},
        SigCase{"v4Issuer7", v4Body(0, sub(16, filler(7)), {}), false, false, {}, false, 0},
        SigCase{"v4Issuer7AfterFirst", v4Body(0, sub(16, KEY_A), sub(16, filler(7))), true, true, KEY_A, false, 0},
        SigCase{"v4Creation3", v4Body(0, sub(2, filler(3)), sub(16, KEY_A)), false, false, {}, false, 0},
        SigCase{"v4ZeroLengthSubpacket", v4Body(0, bytes({0}), sub(16, KEY_A)), false, false, {}, false, 0},
        SigCase{"v4ZeroLengthUnhashed", v4Body(0, sub(16, KEY_A), bytes({0})), false, false, {}, false, 0},
        SigCase{"v4SubpacketOverrunsArea", v4Body(0, bytes({9, 16, 1, 2}), {}), false, false, {}, false, 0},
        SigCase{"v4HashedAreaTooLong", bytes({4, 0, 1, 10, 0, 5, 1, 2, 3}), false, false, {}, false, 0},
        SigCase{"v4NoUnhashedLength", bytes({4, 0, 1, 10, 0, 2, 1, 33}), false, false, {}, false, 0},
        SigCase{"v4OneUnhashedOctet", bytes({4, 0, 1, 10, 0, 0, 0}), false, false, {}, false, 0},
        SigCase{"v4UnhashedAreaTooLong", bytes({4, 0, 1, 10, 0, 0, 0, 4, 1, 33}), false, false, {}, false, 0},
        SigCase{"v4EmptyAreasOnly", bytes({4, 0, 1, 10, 0, 0, 0, 0}), true, false, {}, false, 0},
        SigCase{"v4Only5", bytes({4, 0, 1, 10, 0}), false, false, {}, false, 0}),
    [](const auto &paramInfo) { return std::string(paramInfo.param.name); });
// clang-format on

TEST(SigDataTest, RejectsOtherPacketsAndVersions)
{
    LogCapture log;
    PGPSigData sig;
    // Filled in by hand to reach combinations of tag and length directly, without the packet
    // parser.
    PGPPacket pkt;
    const Bytes body = v4Body(0, sub(16, KEY_A), {});
    pkt.tag = 6;
    pkt.body = body.data();
    pkt.blen = static_cast<unsigned>(body.size());
    EXPECT_FALSE(sig.parse(pkt));
    pkt.tag = 2;
    // An empty signature body has no version octet to read, so it is refused without a message,
    // like the wrong tag above.
    pkt.blen = 0;
    EXPECT_FALSE(sig.parse(pkt));
    EXPECT_EQ(log.records(), std::vector<std::string>{});

    const Bytes v5 = bytes({5, 0, 1, 10, 0, 0, 0, 0});
    pkt.body = v5.data();
    pkt.blen = static_cast<unsigned>(v5.size());
    EXPECT_FALSE(sig.parse(pkt));
    const Bytes v2 = v3Body(5, 0);
    Bytes v2b = v2;
    // A version 3 body with just the version octet changed, so it is the version that causes the
    // refusal. The length in pkt stays at 8 from the case before, which lies within these 19
    // octets.
    v2b[0] = 2;
    pkt.body = v2b.data();
    EXPECT_FALSE(sig.parse(pkt));
    EXPECT_EQ(log.records(), (std::vector<std::string>{"ERROR: signature packet version 5 unknown",
                                                       "ERROR: signature packet version 2 unknown"}));
    // None of the failed attempts may leave an issuer behind in the reused object.
    EXPECT_FALSE(sig.hasKeyID);
}

// A bad first signature fails the call even if a good one follows, while packets with other tags
// are passed over.
TEST(SigDataTest, ParseFirstUsesOnlyTheFirstSignaturePacket)
{
    const Bytes good = newPacket(2, v4Body(0, sub(16, KEY_B), {}));
    const Bytes bad = newPacket(2, v3Body(7, 0));
    const Bytes key = newPacket(6, filler(12));
    const struct {
        const char *name;
        Bytes buf;
        bool ok;
    } cases[] = {
        {"afterOtherPackets", key + newPacket(13, filler(4)) + good, true},
        {"firstBadSecondGood", bad + good, false},
        {"noSignature", key + key, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PGPPacketSeq seq;
        ASSERT_TRUE(seq.append(c.buf.data(), c.buf.size()));
        PGPSigData sig;
        EXPECT_EQ(sig.parseFirst(seq), c.ok);
        if (c.ok) {
            EXPECT_TRUE(sig.hasKeyID);
            EXPECT_EQ(Bytes(sig.keyID.begin(), sig.keyID.end()), KEY_B);
        }
    }
    PGPPacketSeq empty;
    PGPSigData sig;
    EXPECT_FALSE(sig.parseFirst(empty));
}

// A caller can test hasKeyID and hasCreated before any parse; the zeros are also what SigParseTest
// expects where a signature has no issuer or time.
TEST(SigDataTest, FreshValueIsEmpty)
{
    PGPSigData sig;
    EXPECT_EQ(sig.version, 0);
    EXPECT_EQ(sig.sigType, 0);
    EXPECT_EQ(sig.created, 0u);
    EXPECT_EQ(sig.pubKeyAlgo, 0);
    EXPECT_EQ(sig.hashAlgo, 0);
    EXPECT_FALSE(sig.hasCreated);
    EXPECT_FALSE(sig.hasKeyID);
    EXPECT_EQ(sig.keyID, PGPKeyID{});
}

// Octets below 0x10 keep their leading zero, so eight octets always give 16 digits.
TEST(KeyIDHexTest, LowerCaseInStoredOrder)
{
    EXPECT_EQ(keyIDHex(PGPKeyID{0x01, 0xab, 0x00, 0x10, 0x20, 0x30, 0x40, 0xff}), "01ab0010203040ff");
    EXPECT_EQ(keyIDHex(PGPKeyID{}), "0000000000000000");
}

// A truncated or damaged signature never leads outside the buffer: every prefix of a
// signature packet fails as a whole, and every single-octet change gives packets that lie
// inside the buffer.
TEST(SigDataTest, TruncatedAndDamagedInputStaysInside)
{
    const Bytes packet = newPacket(2, v4Body(0, sub(2, TIME) + sub(16, KEY_A), sub(16, KEY_B)));
    for (size_t n = 0; n < packet.size(); ++n) {
        Bytes prefix(packet.begin(),
                     packet.begin() + static_cast<std::ptrdiff_t>(n));  // own allocation: ASan sees overruns
        PGPPacketSeq seq;
        // The empty prefix is accepted but yields no packets, hence the second condition. From one
        // octet on, append itself has to fail.
        EXPECT_FALSE(seq.append(prefix.data(), prefix.size()) && !seq.empty()) << n;
    }
    // A changed version octet makes the parser log an error; the capture takes these messages.
    LogCapture quiet;
    for (size_t i = 0; i < packet.size(); ++i) {
        // Values at the borders of the encodings: 0x7f lacks the packet bit, 0x80 and 0xbf bound
        // the old format, 0xc0 and 0xdf bound the two-octet lengths, and 0xff starts a five-octet
        // length.
        for (int v : {0x00, 0x7f, 0x80, 0xbf, 0xc0, 0xdf, 0xff}) {
            Bytes damaged = packet;
            damaged[i] = static_cast<uint8_t>(v);
            PGPPacketSeq seq;
            (void)seq.append(damaged.data(), damaged.size());
            // The result of append does not matter here, but even the packets kept after a failure
            // must lie inside.
            expectInside(seq, damaged);
            PGPSigData sig;
            (void)sig.parseFirst(seq);
        }
    }
}

// ---- real signatures made by gpg -----------------------------------------------------------

class RealSignatureTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the keys and signatures are made a single time and then
    // just read by the tests.
    static void SetUpTestSuite()
    {
        s_dir = new TempDir();
        writeFile(s_dir->file("data"), "some data to sign\n");
        const std::string fx = std::string("python3 ") + UPDATER_SOURCE_DIR + "/tests/e2e/rpmfixtures.py";
        const std::string d = s_dir->path();
        // The commands are joined with &&, so the first failure ends the chain and its status
        // lands in s_iSetup. Each test asserts that status before it opens a file. The keys come
        // first, because signing needs them.
        s_iSetup = runShell(fx + " key " + d + "/rsa >/dev/null && " + fx + " key " + d +
                            "/sub --name 'Sub Key' --subkey >/dev/null && " + fx + " key " + d +
                            "/dsa --name 'Dsa Key' --type DSA >/dev/null && " + fx + " sign-file " + d + "/rsa " + d +
                            "/data --output " + d + "/rsa.sig --binary >/dev/null && " + fx + " sign-file " + d +
                            "/sub " + d + "/data --output " + d + "/sub.sig --binary >/dev/null && " + fx +
                            " sign-file " + d + "/dsa " + d + "/data --output " + d + "/dsa.sig --binary >/dev/null");
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }

    static Bytes load(const std::string &name)
    {
        const std::string text = readFile(s_dir->file(name));
        return Bytes(text.begin(), text.end());
    }
    // Brings the stored ID into the form of keyIDHex, lower case and without a line end, so that
    // the two can be compared as strings.
    static std::string keyID(const std::string &key)
    {
        std::string id = readFile(s_dir->file(key + "/keyid"));
        // If the text is empty or just newlines, the search gives npos and npos + 1 is 0, so the
        // whole string is erased.
        id.erase(id.find_last_not_of('\n') + 1);
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (char &c : id)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return id;
    }

    static TempDir *s_dir;
    static int s_iSetup;
};

TempDir *RealSignatureTest::s_dir = nullptr;
// Not zero, so the tests fail on their first check if the setup has not stored a status.
int RealSignatureTest::s_iSetup = -1;

TEST_F(RealSignatureTest, IssuerOfDetachedSignatures)
{
    ASSERT_EQ(s_iSetup, 0);
    // The numbers are the OpenPGP algorithm IDs, 1 for RSA and 17 for DSA.
    const struct {
        const char *key;
        int pubKeyAlgo;
    } cases[] = {{"rsa", 1}, {"sub", 1}, {"dsa", 17}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes sig = load(std::string(c.key) + ".sig");
        ASSERT_FALSE(sig.empty());
        PGPPacketSeq seq;
        ASSERT_TRUE(seq.append(sig.data(), sig.size()));
        ASSERT_EQ(seq.size(), 1u);
        EXPECT_EQ(seq[0].tag, 2);
        PGPSigData data;
        ASSERT_TRUE(data.parseFirst(seq));
        EXPECT_EQ(data.version, 4);
        EXPECT_EQ(data.sigType, 0);
        EXPECT_EQ(data.pubKeyAlgo, c.pubKeyAlgo);
        ASSERT_TRUE(data.hasKeyID);
        // The signing key, which for the key with a signing subkey is the subkey.
        EXPECT_EQ(keyIDHex(data.keyID), keyID(c.key));
        EXPECT_TRUE(data.hasCreated);
        // The time of signing is not known in advance, so just a lower bound is checked.
        EXPECT_GT(data.created, 1500000000u);
    }
    // Shows that the "sub" row above means something: if the subkey and the primary key had the
    // same ID, it could not tell which of them was reported.
    EXPECT_NE(keyID("sub"), [] {
        std::string p = readFile(s_dir->file("sub/primary_keyid"));
        p.erase(p.find_last_not_of('\n') + 1);
        for (char &c : p)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return p;
    }());
}

TEST_F(RealSignatureTest, ExportedKeySplitsIntoItsPackets)
{
    ASSERT_EQ(s_iSetup, 0);
    const Bytes key = load("sub/key.gpg");
    PGPPacketSeq seq;
    ASSERT_TRUE(seq.append(key.data(), key.size()));
    std::vector<int> tags;
    for (const PGPPacket &p : seq)
        tags.push_back(p.tag);
    // Public key, user ID, its self-signature, subkey, its binding signature.
    EXPECT_EQ(tags, (std::vector<int>{6, 13, 2, 14, 2}));
    expectInside(seq, key);
    // The first signature is a certification (type 0x13): no issuer is taken from it.
    PGPSigData sig;
    // The parse succeeds and stores the type although no issuer is taken, so callers have to look
    // at hasKeyID and not just at the result.
    ASSERT_TRUE(sig.parseFirst(seq));
    EXPECT_EQ(sig.sigType, 0x13);
    EXPECT_FALSE(sig.hasKeyID);
}

TEST_F(RealSignatureTest, EveryPrefixOfARealSignatureFails)
{
    ASSERT_EQ(s_iSetup, 0);
    const Bytes sig = load("rsa.sig");
    // Starts at 1 because an empty buffer is accepted. The file holds a single packet, so no
    // shorter prefix contains a whole one and the sequence must stay empty.
    for (size_t n = 1; n < sig.size(); ++n) {
        Bytes prefix(sig.begin(), sig.begin() + static_cast<std::ptrdiff_t>(n));
        PGPPacketSeq seq;
        EXPECT_FALSE(seq.append(prefix.data(), prefix.size())) << n;
        EXPECT_TRUE(seq.empty());
    }
}

}  // namespace
