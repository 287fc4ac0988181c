// Socket addresses: family-dependent accessors, Unix-domain paths, numeric
// rendering, and resolution through getaddrinfo.
#include "base/KivBasSocketAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

#include "base/KivBasFormat.h"

namespace {
// inet_ntop writes the numeric address into a buffer of this many characters.
constexpr unsigned int ADDRESS_TEXT_SIZE = 128;
// ":<port>" is formatted into a buffer of this many characters.
constexpr unsigned int PORT_TEXT_SIZE = 16;
// Bytes before the path field of a Unix-domain address.
constexpr unsigned int UNIX_PATH_OFFSET = offsetof(sockaddr_un, sun_path);

// The length check in SetUnixSocketAddress compares with UNIX_PATH_LIMIT alone, so the copy into
// sun_path stays within the field only while this holds.
static_assert(KivBasSocketAddress::UNIX_PATH_LIMIT <= sizeof(sockaddr_un::sun_path));
}  // namespace

KivBasSocketAddress::KivBasSocketAddress()
{
    // Zeroed storage has the family AF_UNSPEC, so a new object reports FamilyUnspecified and port
    // 0 until an address is assigned.
    std::memset(&m_storage, 0, sizeof(m_storage));
}

KivBasSocketAddress::Family KivBasSocketAddress::GetFamily() const
{
    switch (m_storage.ss_family) {
    case AF_INET:
        return FamilyIPv4;
    case AF_INET6:
        return FamilyIPv6;
    case AF_UNIX:
        return FamilyUnix;
    default:
        return FamilyUnspecified;
    }
}

int KivBasSocketAddress::GetDomain() const
{
    switch (m_storage.ss_family) {
    case AF_INET:
        return PF_INET;
    case AF_INET6:
        return PF_INET6;
    case AF_UNIX:
        return PF_UNIX;
    default:
        return 0;
    }
}

KivBasSocketAddress::Type KivBasSocketAddress::GetType() const
{
    // The stored type carries no flag bits such as SOCK_CLOEXEC, which Connect adds only in its
    // socket() call; with such a bit set neither case would match.
    switch (m_nativeType) {
    case SOCK_STREAM:
        return TypeStream;
    case SOCK_DGRAM:
        return TypeDatagram;
    default:
        return TypeUnspecified;
    }
}

int KivBasSocketAddress::SetType(Type type)
{
    // The family comes from the stored address, so an IP address must be assigned before its type
    // can be set. Unix-domain addresses are refused here, as SetUnixSocketAddress picks their type
    // itself. The protocol is left alone.
    const Family family = GetFamily();
    if (family != FamilyIPv4 && family != FamilyIPv6)
        return KIV_E_INVALID_ARG;
    if (type == TypeStream)
        m_nativeType = SOCK_STREAM;
    else if (type == TypeDatagram)
        m_nativeType = SOCK_DGRAM;
    else
        return KIV_E_INVALID_ARG;
    return KIV_OK;
}

unsigned short KivBasSocketAddress::GetPort() const
{
    // The port is stored in network byte order and converted on the way out. Families without a
    // port give 0, which looks the same as an IP address whose port is 0.
    switch (GetFamily()) {
    case FamilyIPv4:
        return ntohs(reinterpret_cast<const sockaddr_in*>(&m_storage)->sin_port);
    case FamilyIPv6:
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&m_storage)->sin6_port);
    default:
        return 0;
    }
}

int KivBasSocketAddress::SetPort(unsigned short port)
{
    // The port lies at a place that depends on the family, so the address must be assigned first;
    // later assignments overwrite the port along with the rest.
    switch (GetFamily()) {
    case FamilyIPv4:
        reinterpret_cast<sockaddr_in*>(&m_storage)->sin_port = htons(port);
        return KIV_OK;
    case FamilyIPv6:
        reinterpret_cast<sockaddr_in6*>(&m_storage)->sin6_port = htons(port);
        return KIV_OK;
    default:
        return KIV_E_INVALID_ARG;
    }
}

int KivBasSocketAddress::Assign(const sockaddr* address, unsigned int length)
{
    // A longer address would run past the storage.
    if (length > STORAGE_SIZE || (address == nullptr && length != 0))
        return KIV_E_INVALID_ARG;
    // Clearing first keeps bytes of a longer earlier address from surviving behind a shorter one.
    // A length of 0 therefore resets the object to FamilyUnspecified. A refused call returns
    // before this point and changes nothing.
    std::memset(&m_storage, 0, sizeof(m_storage));
    if (length != 0)
        std::memcpy(&m_storage, address, length);
    m_length = length;
    return KIV_OK;
}

int KivBasSocketAddress::Assign(const addrinfo* info)
{
    if (info == nullptr)
        return KIV_E_INVALID_ARG;
    // Only the address bytes are taken from info; the socket type and protocol held here keep
    // their values.
    return Assign(info->ai_addr, static_cast<unsigned int>(info->ai_addrlen));
}

int KivBasSocketAddress::SetUnixSocketAddress(const char* path, unsigned int length)
{
    if (path == nullptr)
        return KIV_E_INVALID_ARG;
    // KIV_STRING_NPOS asks for the length to be measured, which needs a terminated path; with an
    // explicit length no terminator is needed.
    if (length == KIV_STRING_NPOS)
        length = static_cast<unsigned int>(std::strlen(path));

    std::memset(&m_storage, 0, sizeof(m_storage));
    m_storage.ss_family = AF_UNIX;
    // A length equal to the limit is refused too, so at least one zero byte from the memset
    // follows the path. On this failure the earlier address is already gone: the family is Unix
    // and the length 0.
    if (length >= UNIX_PATH_LIMIT) {
        m_length = 0;
        return KIV_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(reinterpret_cast<sockaddr_un*>(&m_storage)->sun_path, path, length);
    // The terminator is not counted. With the path field at offset 2, as on Linux, "/tmp/s" gives
    // 2 + 6 = 8, and ToString subtracts the offset again to find the path length.
    m_length = UNIX_PATH_OFFSET + length;
    m_nativeType = SOCK_STREAM;
    m_nativeProtocol = 0;
    return KIV_OK;
}

int KivBasSocketAddress::ToString(KivBasStringBase<char>& text, bool withPort) const
{
    // The text is built in a local and swapped in at the end, so a failure leaves the caller's
    // string untouched.
    KivBasStringBase<char> result;
    const Family family = GetFamily();
    if (family == FamilyUnix) {
        // Guards the unsigned subtraction: a length at or below the offset, such as 0 after a
        // refused path, gives an empty text instead of a huge count. withPort has no effect on
        // this branch.
        const unsigned int pathLength = m_length > UNIX_PATH_OFFSET ? m_length - UNIX_PATH_OFFSET : 0;
        const int r = result.Assign(reinterpret_cast<const sockaddr_un*>(&m_storage)->sun_path, pathLength);
        if (KIV_FAILED(r))
            return r;
        text.Swap(result);
        return KIV_OK;
    }
    if (family != FamilyIPv4 && family != FamilyIPv6)
        return KIV_E_NOT_SUPPORTED;

    char address[ADDRESS_TEXT_SIZE];
    const void* raw = family == FamilyIPv4
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&m_storage)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&m_storage)->sin6_addr);
    if (inet_ntop(m_storage.ss_family, raw, address, sizeof(address)) == nullptr)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    int r = result.Assign(address);
    if (KIV_FAILED(r))
        return r;
    if (withPort) {
        char port[PORT_TEXT_SIZE];
        r = KivFormatString(KivCodePageDefault, port, PORT_TEXT_SIZE, ":%u", nullptr, KIV_STRING_NPOS,
                            static_cast<unsigned int>(GetPort()));
        if (KIV_FAILED(r))
            return r;
        r = result.Append(port);
        if (KIV_FAILED(r))
            return r;
    }
    text.Swap(result);
    return KIV_OK;
}

KivBasSocketAddressResolver::Hints KivBasSocketAddressResolver::GetTcpIPv4Hints()
{
    return Hints(KivBasSocketAddress::FamilyIPv4, KivBasSocketAddress::TypeDatagram, 0);
}

namespace {
// Shared by ParseIp and Resolve, which differ in the flags and hints they pass. The address
// changes only when a result is found and fits its storage.
int ResolveWith(KivBasSocketAddress& address, const char* host, const KivBasSocketAddressResolver::Hints& hints,
                int flags)
{
    addrinfo request;
    // getaddrinfo requires the fields of the request that are not set here to be zero or null.
    std::memset(&request, 0, sizeof(request));
    request.ai_flags = flags;
    // A family other than IPv4 or IPv6 becomes AF_UNSPEC, which lets getaddrinfo return either
    // kind.
    request.ai_family = hints.family == KivBasSocketAddress::FamilyIPv4   ? AF_INET
                        : hints.family == KivBasSocketAddress::FamilyIPv6 ? AF_INET6
                                                                          : AF_UNSPEC;
    request.ai_socktype = hints.type == KivBasSocketAddress::TypeStream     ? SOCK_STREAM
                          : hints.type == KivBasSocketAddress::TypeDatagram ? SOCK_DGRAM
                                                                            : 0;
    request.ai_protocol = hints.protocol;

    addrinfo* found = nullptr;
    // No service is passed, so the lookup gives no port and the caller sets it with SetPort
    // afterwards. Every lookup failure, a temporary one included, is reported as
    // KIV_E_HOST_NOT_FOUND.
    if (host == nullptr || getaddrinfo(host, nullptr, &request, &found) != 0 || found == nullptr) {
        if (found != nullptr)
            freeaddrinfo(found);
        return KIV_E_HOST_NOT_FOUND;
    }
    // Only the first entry of the list is used. Assign copies its bytes, so the list can be freed
    // right after, whatever the result.
    const int r = address.Assign(found);
    freeaddrinfo(found);
    return r;
}
}  // namespace

int KivBasSocketAddressResolver::ParseIp(KivBasSocketAddress& address, const char* text)
{
    return ResolveWith(address, text, Hints(), AI_NUMERICHOST);
}

int KivBasSocketAddressResolver::Resolve(KivBasSocketAddress& address, const char* host, const Hints& hints)
{
    // Without AI_NUMERICHOST a host name may go through the system's resolver, so this call can
    // block; numeric text is accepted as well.
    return ResolveWith(address, host, hints, 0);
}
