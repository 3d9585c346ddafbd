#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

struct ifaddrs;

// The local-network test of the proxy bypass, apart from the system calls that feed it: an
// address is local when it lies on the subnet of one of the device's interfaces.

// An IPv4 or IPv6 address as raw bytes in network order (4 or 16 of them used).
struct IpAddress {
    int family = AF_UNSPEC;
    std::array<unsigned char, 16> bytes{};

    std::size_t size() const { return family == AF_INET ? 4 : 16; }
    // The address of an AF_INET or AF_INET6 socket address; none for other families.
    static std::optional<IpAddress> fromSockaddr(const sockaddr *address);
};

// One address of an interface with its netmask (both of the same family).
struct InterfaceNetwork {
    IpAddress address;
    IpAddress netmask;
};

// The interfaces' addresses with a netmask of the same family, IPv4 and IPv6 only, in the
// list's order; entries without an address or a netmask are passed over.
std::vector<InterfaceNetwork> interfaceNetworks(const ifaddrs *list);

// True when some interface network of the address's family has (interface address XOR
// address) AND netmask zero over all bytes.
bool onLocalSubnet(const IpAddress &address, const std::vector<InterfaceNetwork> &networks);
