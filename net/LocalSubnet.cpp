/*
 * Decides whether an address shares a subnet with one of the machine's interfaces. Socket
 * addresses become plain family and byte values, interfaces are collected as address and netmask
 * pairs, and the check compares under each mask.
 */
#include "net/LocalSubnet.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

std::optional<IpAddress> IpAddress::fromSockaddr(const sockaddr *address)
{
    if (!address)
        return std::nullopt;
    IpAddress result;
    result.family = address->sa_family;
    if (address->sa_family == AF_INET) {
        sockaddr_in in4;
        // Copying avoids reading through a pointer that may not be aligned for the larger type.
        std::memcpy(&in4, address, sizeof(in4));
        std::memcpy(result.bytes.data(), &in4.sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof(in6));
        std::memcpy(result.bytes.data(), &in6.sin6_addr, 16);
    } else {
        return std::nullopt;
    }
    return result;
}

std::vector<InterfaceNetwork> interfaceNetworks(const ifaddrs *list)
{
    std::vector<InterfaceNetwork> networks;
    for (const ifaddrs *item = list; item; item = item->ifa_next) {
        const std::optional<IpAddress> address = IpAddress::fromSockaddr(item->ifa_addr);
        const std::optional<IpAddress> netmask = IpAddress::fromSockaddr(item->ifa_netmask);
        // Interfaces without an address or netmask, or of another family, are skipped.
        if (address && netmask && address->family == netmask->family)
            networks.push_back({*address, *netmask});
    }
    return networks;
}

bool onLocalSubnet(const IpAddress &address, const std::vector<InterfaceNetwork> &networks)
{
    if (address.family != AF_INET && address.family != AF_INET6)
        return false;
    for (const InterfaceNetwork &network : networks) {
        if (network.address.family != address.family)
            continue;
        bool same = true;
        // Bits that differ count only where the mask is set: 20 and 77 differ by 89, which mask
        // byte 0 ignores, while mask byte 192 leaves 64 and rejects the network.
        for (std::size_t i = 0; i < address.size() && same; ++i)
            same = ((network.address.bytes[i] ^ address.bytes[i]) & network.netmask.bytes[i]) == 0;
        if (same)
            return true;
    }
    return false;
}
