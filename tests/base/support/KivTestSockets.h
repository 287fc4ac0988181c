// Looks at this process's own TCP sockets: which ones belong to a port, and
// whether they send small writes at once.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

namespace kivtest {

enum class PortSide { Local, Remote };

// The connected TCP descriptors of this process whose local or remote port is
// port (listening sockets left out).
inline std::vector<int> ConnectedSocketsOfPort(int port, PortSide side)
{
    std::vector<int> found;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr)
        return found;
    while (const dirent* entry = readdir(folder)) {
        const int descriptor = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || descriptor == dirfd(folder))
            continue;
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        const int named = side == PortSide::Local
                              ? getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length)
                              : getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
        int listening = 0;
        socklen_t size = sizeof(listening);
        if (named != 0 || getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening)
            continue;
        int foundPort = -1;
        if (address.ss_family == AF_INET)
            foundPort = ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
        else if (address.ss_family == AF_INET6)
            foundPort = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
        if (foundPort == port)
            found.push_back(descriptor);
    }
    closedir(folder);
    return found;
}

// True when the descriptor has Nagle's delay switched off.
inline bool SendsWithoutDelay(int descriptor)
{
    int on = 0;
    socklen_t size = sizeof(on);
    return getsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

}  // namespace kivtest
