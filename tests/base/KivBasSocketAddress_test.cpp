// Socket addresses: family accessors, ports, Unix-domain path limits, the
// numeric rendering and resolution of loopback names and numeric texts.
#include "base/KivBasSocketAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace {

// Builds the address from a raw sockaddr_in, so these tests do not depend on the resolver. The
// port is given in host order and converted here.
KivBasSocketAddress Ipv4(const char* text, unsigned short port)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    EXPECT_EQ(1, inet_pton(AF_INET, text, &in.sin_addr));
    KivBasSocketAddress address;
    EXPECT_EQ(KIV_OK, address.Assign(reinterpret_cast<sockaddr*>(&in), sizeof(in)));
    return address;
}

std::string Text(const KivBasSocketAddress& address, bool withPort)
{
    KivBasStringBase<char> text;
    EXPECT_EQ(KIV_OK, address.ToString(text, withPort));
    // Built from pointer and size, so a wrong reported length fails the comparison even if the
    // characters are right.
    return std::string(text.GetValue(), text.GetSizeInElements());
}

TEST(KivBasSocketAddress, NewAddressIsEmpty)
{
    KivBasSocketAddress address;
    EXPECT_EQ(KivBasSocketAddress::FamilyUnspecified, address.GetFamily());
    EXPECT_EQ(0, address.GetDomain());
    EXPECT_EQ(0u, address.GetPort());
    EXPECT_EQ(0u, address.GetSocklen());
    // 128 bytes is the size of sockaddr_storage on Linux, and the largest length that Assign
    // accepts in the test further down.
    EXPECT_EQ(128u, address.GetBufferSize());
    EXPECT_EQ(KivBasSocketAddress::TypeUnspecified, address.GetType());
    // An empty address has no family, so there is no port field to write and no type to choose,
    // and both setters refuse.
    EXPECT_EQ(KIV_E_INVALID_ARG, address.SetPort(25));
    EXPECT_EQ(KIV_E_INVALID_ARG, address.SetType(KivBasSocketAddress::TypeStream));
    KivBasStringBase<char> text;
    EXPECT_EQ(KIV_E_NOT_SUPPORTED, address.ToString(text, false));
}

TEST(KivBasSocketAddress, Ipv4TextWithAndWithoutPort)
{
    const KivBasSocketAddress address = Ipv4("10.0.0.1", 25);
    EXPECT_EQ(KivBasSocketAddress::FamilyIPv4, address.GetFamily());
    EXPECT_EQ(PF_INET, address.GetDomain());
    EXPECT_EQ(AF_INET, address.GetSaFamily());
    EXPECT_EQ(25u, address.GetPort());
    EXPECT_EQ("10.0.0.1:25", Text(address, true));
    EXPECT_EQ("10.0.0.1", Text(address, false));
}

TEST(KivBasSocketAddress, PortIsStoredInNetworkOrder)
{
    KivBasSocketAddress address = Ipv4("127.0.0.1", 0);
    // The two bytes differ, so a missing swap would show: network order puts 0x12 at the lower
    // offset and 0x34 after it.
    ASSERT_EQ(KIV_OK, address.SetPort(0x1234));
    EXPECT_EQ(0x1234u, address.GetPort());
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(address.GetSockaddr());
    EXPECT_EQ(0x12, raw[offsetof(sockaddr_in, sin_port)]);
    EXPECT_EQ(0x34, raw[offsetof(sockaddr_in, sin_port) + 1]);
}

TEST(KivBasSocketAddress, Ipv6TextHasNoBrackets)
{
    KivBasSocketAddress address;
    ASSERT_EQ(KIV_OK, KivBasSocketAddressResolver::ParseIp(address, "::1"));
    EXPECT_EQ(KivBasSocketAddress::FamilyIPv6, address.GetFamily());
    EXPECT_EQ(AF_INET6, address.GetDomain());
    ASSERT_EQ(KIV_OK, address.SetPort(8080));
    // Address and port are joined by a plain colon for IPv6 too, so code that compares this text
    // must not expect the [::1]:8080 form used in URLs.
    EXPECT_EQ("::1:8080", Text(address, true));
    EXPECT_EQ("::1", Text(address, false));
}

TEST(KivBasSocketAddress, SetTypeOnlyForIpStreamOrDatagram)
{
    KivBasSocketAddress address = Ipv4("127.0.0.1", 1);
    EXPECT_EQ(KIV_E_INVALID_ARG, address.SetType(KivBasSocketAddress::TypeUnspecified));
    // The refused call has changed nothing: the native type is still 0, as after construction from
    // a sockaddr.
    EXPECT_EQ(0, address.GetNativeType());
    ASSERT_EQ(KIV_OK, address.SetType(KivBasSocketAddress::TypeDatagram));
    EXPECT_EQ(SOCK_DGRAM, address.GetNativeType());
    EXPECT_EQ(KivBasSocketAddress::TypeDatagram, address.GetType());
    ASSERT_EQ(KIV_OK, address.SetType(KivBasSocketAddress::TypeStream));
    EXPECT_EQ(SOCK_STREAM, address.GetNativeType());

    KivBasSocketAddress unixAddress;
    ASSERT_EQ(KIV_OK, unixAddress.SetUnixSocketAddress("/tmp/x"));
    EXPECT_EQ(KIV_E_INVALID_ARG, unixAddress.SetType(KivBasSocketAddress::TypeDatagram));
    // SetUnixSocketAddress itself selects the stream type, and the refused SetType leaves that
    // choice in place.
    EXPECT_EQ(SOCK_STREAM, unixAddress.GetNativeType());
}

TEST(KivBasSocketAddress, UnixPathLimit)
{
    struct Case {
        unsigned int pathLength;
        int result;
    };
    // The limit lies between 103 and 104 characters. Linux has 108 bytes for sun_path, so 107
    // characters and a terminator would fit the structure, but the class stops earlier. The empty
    // path is accepted.
    const Case cases[] = {{0, KIV_OK}, {1, KIV_OK}, {103, KIV_OK}, {104, KIV_E_BUFFER_TOO_SMALL}, {107, KIV_E_BUFFER_TOO_SMALL},
                          {500, KIV_E_BUFFER_TOO_SMALL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pathLength);
        const std::string path(c.pathLength, 'p');
        KivBasSocketAddress address;
        EXPECT_EQ(c.result, address.SetUnixSocketAddress(path.c_str()));
        // Checked for every case, because a path that is too long still turns the address into a
        // Unix one.
        EXPECT_EQ(KivBasSocketAddress::FamilyUnix, address.GetFamily());
        EXPECT_EQ(PF_UNIX, address.GetDomain());
        if (c.result == KIV_OK) {
            // The length covers the two-byte family field and the path without its terminator: 103
            // characters give 105, the empty path gives 2.
            EXPECT_EQ(c.pathLength + 2, address.GetSocklen());
            EXPECT_EQ(SOCK_STREAM, address.GetNativeType());
            EXPECT_EQ(path, Text(address, true));
        } else {
            // A refused path leaves length 0 and an empty path field, so no shortened path can be
            // mistaken for the one asked for.
            EXPECT_EQ(0u, address.GetSocklen());
            EXPECT_EQ(0, reinterpret_cast<const sockaddr_un*>(address.GetSockaddr())->sun_path[0]);
        }
    }
}

TEST(KivBasSocketAddress, UnixPathWithExplicitLengthIsTerminated)
{
    KivBasSocketAddress address;
    // Only the first 8 characters count. The source goes on with "def", so the terminator checked
    // below cannot come from the source and has to be put there by the class.
    ASSERT_EQ(KIV_OK, address.SetUnixSocketAddress("/run/abcdef", 8));
    EXPECT_STREQ("/run/abc", reinterpret_cast<const sockaddr_un*>(address.GetSockaddr())->sun_path);
    EXPECT_EQ("/run/abc", Text(address, false));
    EXPECT_EQ(KIV_E_INVALID_ARG, address.SetUnixSocketAddress(nullptr));
    EXPECT_EQ(0u, address.GetPort());
    EXPECT_EQ(KIV_E_INVALID_ARG, address.SetPort(1));
}

TEST(KivBasSocketAddress, AssignBeyondStorageFailsAndKeepsAddress)
{
    KivBasSocketAddress address = Ipv4("192.0.2.7", 99);
    // Larger than the storage, so the length of 129 still lies within real memory.
    unsigned char big[256];
    std::memset(big, 0x41, sizeof(big));
    // One byte more than the storage holds.
    EXPECT_EQ(KIV_E_INVALID_ARG, address.Assign(reinterpret_cast<sockaddr*>(big), 129));
    // The largest unsigned value would become -1 in a signed comparison and slip under the limit.
    EXPECT_EQ(KIV_E_INVALID_ARG, address.Assign(reinterpret_cast<sockaddr*>(big), 0xFFFFFFFFu));
    EXPECT_EQ("192.0.2.7:99", Text(address, true));
    // Exactly the storage size is still accepted. The filler bytes form no meaningful address, so
    // success here depends on the length and not on the content.
    EXPECT_EQ(KIV_OK, address.Assign(reinterpret_cast<sockaddr*>(big), 128));
    EXPECT_EQ(128u, address.GetSocklen());
}

TEST(KivBasSocketAddress, CopyKeepsTypeAndProtocol)
{
    KivBasSocketAddress address = Ipv4("127.0.0.1", 7);
    ASSERT_EQ(KIV_OK, address.SetType(KivBasSocketAddress::TypeStream));
    KivBasSocketAddress copy(address);
    KivBasSocketAddress assigned;
    assigned = address;
    // Iterates over pointers, since a list of objects would make further copies and test those
    // instead.
    for (const KivBasSocketAddress* a : {&copy, &assigned}) {
        EXPECT_EQ(SOCK_STREAM, a->GetNativeType());
        EXPECT_EQ(address.GetSocklen(), a->GetSocklen());
        // Compares the whole storage and not just the 16 bytes that an IPv4 address uses.
        EXPECT_EQ(0, std::memcmp(address.GetSockaddr(), a->GetSockaddr(), 128));
    }
}

TEST(KivBasSocketAddressResolver, ParseIpTable)
{
    struct Case {
        const char* text;
        int result;
        KivBasSocketAddress::Family family;
    };
    // Only numeric text parses. "localhost" would need a lookup, 300 exceeds the range of an
    // octet, and the empty text is an error too.
    const Case cases[] = {
        {"127.0.0.1", KIV_OK, KivBasSocketAddress::FamilyIPv4},
        {"::1", KIV_OK, KivBasSocketAddress::FamilyIPv6},
        {"localhost", KIV_E_HOST_NOT_FOUND, KivBasSocketAddress::FamilyUnspecified},
        {"300.1.1.1", KIV_E_HOST_NOT_FOUND, KivBasSocketAddress::FamilyUnspecified},
        {"", KIV_E_HOST_NOT_FOUND, KivBasSocketAddress::FamilyUnspecified},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        KivBasSocketAddress address;
        EXPECT_EQ(c.result, KivBasSocketAddressResolver::ParseIp(address, c.text));
        // After a failure the family is still unspecified, so the address does not look usable.
        EXPECT_EQ(c.family, address.GetFamily());
        EXPECT_EQ(0, address.GetNativeType());
    }
}

TEST(KivBasSocketAddressResolver, ResolveLoopbackName)
{
    KivBasSocketAddress address;
    // The hints ask for IPv4 with the datagram type, whatever the name suggests. The resolved
    // address still has native type 0, so the type in the hints is not carried over into the
    // result.
    const KivBasSocketAddressResolver::Hints hints = KivBasSocketAddressResolver::GetTcpIPv4Hints();
    EXPECT_EQ(KivBasSocketAddress::FamilyIPv4, hints.family);
    EXPECT_EQ(KivBasSocketAddress::TypeDatagram, hints.type);
    ASSERT_EQ(KIV_OK, KivBasSocketAddressResolver::Resolve(address, "localhost", hints));
    EXPECT_EQ(KivBasSocketAddress::FamilyIPv4, address.GetFamily());
    EXPECT_EQ("127.0.0.1", Text(address, false));
    EXPECT_EQ(0, address.GetNativeType());

    // Reuses the address that held an IPv4 result, so Resolve has to replace its family as well.
    // Numeric text is accepted here as well as names.
    EXPECT_EQ(KIV_OK, KivBasSocketAddressResolver::Resolve(
                          address, "::1", KivBasSocketAddressResolver::Hints(KivBasSocketAddress::FamilyIPv6,
                                                                             KivBasSocketAddress::TypeStream, 0)));
    EXPECT_EQ(KivBasSocketAddress::FamilyIPv6, address.GetFamily());
    // The family in the hints acts as a filter: valid IPv4 text finds nothing when IPv6 is asked
    // for.
    EXPECT_EQ(KIV_E_HOST_NOT_FOUND,
              KivBasSocketAddressResolver::Resolve(
                  address, "127.0.0.1",
                  KivBasSocketAddressResolver::Hints(KivBasSocketAddress::FamilyIPv6, KivBasSocketAddress::TypeStream, 0)));
}

}  // namespace
