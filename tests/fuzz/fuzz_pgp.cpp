// The OpenPGP packet sequence and signature reader, over the raw input buffer.
#include "FuzzSupport.h"
#include "pgp/PGP.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLogger();
    // An exact-size heap copy, so that any read past the end is caught.
    std::vector<uint8_t> buffer(data, data + size);
    PGPPacketSeq packets;
    (void)packets.append(buffer.data(), buffer.size());
    for (const PGPPacket &packet : packets) {
        if (packet.body < buffer.data() || packet.body + packet.blen > buffer.data() + buffer.size())
            abort();
        PGPSigData sig;
        if (sig.parse(packet))
            (void)keyIDHex(sig.keyID);
    }
    PGPSigData first;
    (void)first.parseFirst(packets);
    PGPSubPacketSeq subpackets;
    (void)subpackets.append(buffer.data(), buffer.size());
    return 0;
}
