// One socket address of any family (IPv4, IPv6, Unix-domain) with the socket
// type and protocol to create a socket for it, and the resolver that turns
// host names and numeric address texts into such addresses.
#pragma once

#include <sys/socket.h>

#include "base/KivBasResult.h"
#include "base/KivBasStringBase.h"

struct addrinfo;

class KivBasSocketAddress {
public:
    // Bytes of the address storage (the system's sockaddr_storage).
    static constexpr unsigned int STORAGE_SIZE = 128;
    // A Unix-domain path must stay below this many characters; the limit of
    // the product's other platforms, kept so that channel names fit everywhere.
    static constexpr unsigned int UNIX_PATH_LIMIT = 104;

    enum Family : int { FamilyUnspecified = 0, FamilyIPv4 = 1, FamilyIPv6 = 2, FamilyUnix = 3 };
    enum Type : int { TypeUnspecified = 0, TypeStream = 1, TypeDatagram = 2 };

    KivBasSocketAddress();
    KivBasSocketAddress(const KivBasSocketAddress& other) = default;
    KivBasSocketAddress& operator=(const KivBasSocketAddress& other) = default;

    const sockaddr* GetSockaddr() const { return reinterpret_cast<const sockaddr*>(&m_storage); }
    // Lets a system call (accept, getsockname) fill the storage.
    sockaddr* GetBuffer() { return reinterpret_cast<sockaddr*>(&m_storage); }
    unsigned int GetBufferSize() const { return STORAGE_SIZE; }
    unsigned int GetSocklen() const { return m_length; }

    int GetSaFamily() const { return m_storage.ss_family; }
    Family GetFamily() const;
    // The protocol family for socket().
    int GetDomain() const;
    int GetNativeType() const { return m_nativeType; }
    Type GetType() const;
    // Stream or datagram, for IPv4 and IPv6 addresses only; else KIV_E_INVALID_ARG.
    int SetType(Type type);
    int GetNativeProtocol() const { return m_nativeProtocol; }
    int GetProtocol() const { return m_nativeProtocol; }

    // The port in host byte order; 0 for other families than IPv4 and IPv6.
    unsigned short GetPort() const;
    int SetPort(unsigned short port);

    // Copies length bytes of address; type and protocol stay. A length above
    // the storage fails with KIV_E_INVALID_ARG and changes nothing.
    int Assign(const sockaddr* address, unsigned int length);
    int Assign(const addrinfo* info);

    // A Unix-domain stream address for path (KIV_STRING_NPOS: up to its zero).
    // A path of UNIX_PATH_LIMIT characters or more gives KIV_E_BUFFER_TOO_SMALL
    // and leaves an unusable Unix-domain address with an empty path.
    int SetUnixSocketAddress(const char* path, unsigned int length = KIV_STRING_NPOS);

    // The socket path, or the numeric address (":port" added when withPort).
    int ToString(KivBasStringBase<char>& text, bool withPort) const;

private:
    sockaddr_storage m_storage;
    unsigned int m_length = 0;
    int m_nativeType = 0;
    int m_nativeProtocol = 0;
};

static_assert(sizeof(sockaddr_storage) == KivBasSocketAddress::STORAGE_SIZE);

class KivBasSocketAddressResolver {
public:
    struct Hints {
        Hints() = default;
        Hints(KivBasSocketAddress::Family f, KivBasSocketAddress::Type t, int p) : family(f), type(t), protocol(p) {}

        KivBasSocketAddress::Family family = KivBasSocketAddress::FamilyUnspecified;
        KivBasSocketAddress::Type type = KivBasSocketAddress::TypeUnspecified;
        int protocol = 0;
    };

    // IPv4 with the datagram type, as callers of the "TCP" hints have always
    // received; the type only filters the resolver's answers.
    static Hints GetTcpIPv4Hints();
    // A numeric address text only, without any name lookup; KIV_E_HOST_NOT_FOUND
    // when the text is no address.
    static int ParseIp(KivBasSocketAddress& address, const char* text);
    // The first address the system resolver finds for host; KIV_E_HOST_NOT_FOUND
    // when it finds none. Type and protocol of address stay as they were.
    static int Resolve(KivBasSocketAddress& address, const char* host, const Hints& hints);
};
