/*
 * Checks the decision whether an address lies in the network of one of the machine's interfaces,
 * and the building of the network list that this decision uses. Both tests write addresses as
 * text, which ip() and net() turn into the binary types of LocalSubnet.h. The first test feeds
 * such networks straight to onLocalSubnet(); the second builds an ifaddrs list by hand, passes it
 * through interfaceNetworks() and then asks onLocalSubnet() about the result. No real interface is
 * read, so the outcome does not depend on the machine.
 */
#include "net/LocalSubnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace {

// A malformed text is reported together with the text itself, but the test goes on, since
// EXPECT_EQ does not return.
IpAddress ip(const std::string &text)
{
    IpAddress address;
    // A colon occurs in every textual IPv6 address and in no dotted IPv4 one, so it is enough to
    // choose the family that inet_pton needs.
    address.family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    EXPECT_EQ(inet_pton(address.family, text.c_str(), address.bytes.data()), 1) << text;
    return address;
}

// "address/netmask", the netmask written out as an address.
InterfaceNetwork net(const std::string &text)
{
    // The text must hold a slash. Without one, slash + 1 wraps round to 0 and the whole text would
    // be taken as both address and netmask.
    const std::size_t slash = text.find('/');
    return {ip(text.substr(0, slash)), ip(text.substr(slash + 1))};
}

TEST(LocalSubnet, AddressIsLocalWhenSomeInterfaceNetworkHoldsIt)
{
    struct Case {
        const char *address;
        std::vector<std::string> networks;
        bool local;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"192.168.1.20", {"192.168.1.5/255.255.255.0"},                         true},
        {"192.168.2.20", {"192.168.1.5/255.255.255.0"},                         false},
        {"192.168.1.20", {"10.0.0.5/255.0.0.0"},                                false},
        {"10.200.3.4",   {"10.0.0.5/255.0.0.0"},                                true},
        {"192.168.1.20", {"10.0.0.5/255.0.0.0", "192.168.1.5/255.255.255.0"},   true},   // not only the first
        {"192.168.1.20", {"192.168.1.20/255.255.255.255"},                      true},   // host route
        {"192.168.1.21", {"192.168.1.20/255.255.255.255"},                      false},
        {"8.8.8.8",      {"0.0.0.0/0.0.0.0"},                                   true},   // a zero mask holds all
        {"127.0.0.1",    {"127.0.0.1/255.0.0.0"},                               true},
        {"fe80::1",      {"fe80::2/ffff:ffff:ffff:ffff::"},                     true},
        {"fe81::1",      {"fe80::2/ffff:ffff:ffff:ffff::"},                     false},
        {"::1",          {"::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},       true},
        // Families never mix: an IPv4 network never holds an IPv6 address, whatever the bytes.
        {"::",           {"0.0.0.0/0.0.0.0"},                                   false},
        {"10.0.0.1",     {"::/::"},                                             false},
        {"10.0.0.1",     {},                                                    false},
    };
    // clang-format on
    for (const Case &c : cases) {
        std::vector<InterfaceNetwork> networks;
        for (const std::string &text : c.networks)
            networks.push_back(net(text));
        // The address in the failure message may occur in several rows; the networks of the row
        // tell them apart.
        EXPECT_EQ(onLocalSubnet(ip(c.address), networks), c.local) << c.address;
    }
}

// An entry counts only if its address and its netmask are both there and of one family. Of the
// five entries below the first and the last qualify, which also shows that the walk goes on past
// the ones it skips.
TEST(LocalSubnet, InterfaceListKeepsOnlyAddressesWithANetmaskOfTheirFamily)
{
    sockaddr_in address4{};
    address4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.168.1.5", &address4.sin_addr);
    sockaddr_in mask4{};
    mask4.sin_family = AF_INET;
    inet_pton(AF_INET, "255.255.255.0", &mask4.sin_addr);
    sockaddr_in6 mask6{};
    mask6.sin6_family = AF_INET6;
    // A bare sockaddr is enough here, as the family is all that marks the entry as a link-layer
    // one.
    sockaddr packet{};
    packet.sa_family = AF_PACKET;

    // In list order: a full entry, one without a netmask, one with a netmask of another
    // family, a link-layer entry, and the full entry again.
    ifaddrs entries[5]{};
    sockaddr *addresses[5] = {reinterpret_cast<sockaddr *>(&address4), reinterpret_cast<sockaddr *>(&address4),
                              reinterpret_cast<sockaddr *>(&address4), &packet,
                              reinterpret_cast<sockaddr *>(&address4)};
    sockaddr *masks[5] = {reinterpret_cast<sockaddr *>(&mask4), nullptr, reinterpret_cast<sockaddr *>(&mask6), &packet,
                          reinterpret_cast<sockaddr *>(&mask4)};
    // The array is chained by hand as getifaddrs would return it; the null ifa_next of the fifth
    // entry ends the walk.
    for (int i = 0; i < 5; ++i) {
        entries[i].ifa_addr = addresses[i];
        entries[i].ifa_netmask = masks[i];
        entries[i].ifa_next = i < 4 ? &entries[i + 1] : nullptr;
    }
    const std::vector<InterfaceNetwork> networks = interfaceNetworks(entries);
    // ASSERT, because the lines below index into the vector.
    ASSERT_EQ(networks.size(), 2u);
    EXPECT_EQ(networks[0].address.bytes, ip("192.168.1.5").bytes);
    EXPECT_EQ(networks[0].netmask.bytes, ip("255.255.255.0").bytes);
    EXPECT_TRUE(onLocalSubnet(ip("192.168.1.77"), networks));
    // A null list, the form of an empty ifaddrs list, gives no networks.
    EXPECT_TRUE(interfaceNetworks(nullptr).empty());
}

}  // namespace
