// A named channel as a stream: a Unix-domain stream socket whose file lives
// in the installation's run folder, which can also pass open descriptors.
#pragma once

#include "base/KivBasSocket.h"

class KivBasStreamUnixSocket : public KivBasSocket {
public:
    // Wraps an existing connected descriptor (-1: none), which it then owns.
    explicit KivBasStreamUnixSocket(int descriptor = -1) : KivBasSocket(descriptor), m_peerOperations(*this) {}

    // Connects to the channel name in the run folder: 0, KIV_I_PENDING for an
    // asynchronous connect, KIV_E_BUFFER_TOO_SMALL when the path is 104
    // characters or more, KIV_E_ACCESS_DENIED when the socket file refuses us.
    int Open(const char* name, bool nonBlocking, KivBasAsyncStreamOperationContext* context);

    // The context is ignored: descriptors travel synchronously.
    int ReadDescriptor(unsigned long long& descriptor, KivBasAsyncStreamOperationContext* context) override;
    int WriteDescriptor(unsigned long long descriptor, KivBasAsyncStreamOperationContext* context) override;
    bool IsDescriptorTransportAllowed() override { return true; }
    // Transport queries that know the peer: its process ID from the kernel.
    KivBasCommTransportOperations* TransportOperations() override { return &m_peerOperations; }

private:
    class PeerOperations : public KivBasCommTransportOperations {
    public:
        explicit PeerOperations(KivBasStreamUnixSocket& socket) : m_socket(socket) {}
        // SO_PEERCRED of the connected socket; what the peer says counts for nothing.
        int GetRemoteProcessId(unsigned int& processId) override;

    private:
        KivBasStreamUnixSocket& m_socket;
    };

    PeerOperations m_peerOperations;
};
