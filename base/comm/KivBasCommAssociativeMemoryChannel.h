// A named channel reached through the store: the store names the endpoint
// (a pipe) on which the channel's owner listens, and the channel object is a
// stream over a Unix-domain connection to it. An open may wait for a path that
// is not reachable yet and complete later through an asynchronous context.
#pragma once

#include "base/KivBasAsyncStreamOperationContext.h"
#include "base/KivBasStreamUnixSocket.h"
#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"
#include "base/comm/KivBasCommAssociativeMemory.h"
#include "base/comm/KivBasCommChannelOperationContext.h"
#include "base/KivBasCommStream.h"
#include "base/comm/KivBasCommStreamConnection.h"

// Read and Write go to the socket unsynchronised: one reader and one writer at
// a time. A pending open completes on a store client thread, which connects
// the socket there. The caller of an asynchronous open keeps its context alive
// until the open has completed or the channel has been closed: the channel
// looks at a cancelled context when the path's connection comes.
class KivBasCommAssociativeMemoryChannel : public KivBasCommStream,
                                           public detail::KivBasCommAssociativeMemoryConnectionUpdateCallback {
public:
    enum OpenState : int { StateClosed = 0, StateOpening = 1, StateOpen = 2, StateCancelled = 3, StateFailed = 4 };

    explicit KivBasCommAssociativeMemoryChannel(KivBasCommAssociativeMemory& root);
    ~KivBasCommAssociativeMemoryChannel() override;

    // Closes the channel first when it is not closed. 0 when the socket is
    // connected; KIV_E_INVALID_ITEM_PATH when the store names an endpoint
    // that is not a plain pipe name; with a context and an unreachable path KIV_I_INITIALIZED_OFFLINE
    // (or KIV_I_PENDING when the path came meanwhile), completed later through
    // the context; any failure leaves the channel closed.
    int Open(const char* path, bool asynchronousMode, KivBasAsyncStreamOperationContext* context);
    // 0 also when closed already. A pending open's context is not completed.
    int Close();
    int Flush() { return KIV_OK; }

    bool Initialized() const override { return m_socket.Initialized(); }
    bool GetAsynchronousModeAllowed() const override { return false; }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return true; }
    // A context is accepted only in asynchronous mode, else KIV_E_ASYNC_NOT_ALLOWED.
    int Read(unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override;
    int Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
              KivBasAsyncStreamOperationContext* context = nullptr) override;
    // A plain channel travels to no other process and passes no descriptors.
    bool CanBeSentToOtherProcess() override { return false; }
    int WriteIdAndState(KivBasStream&, KivBasDescriptorTransport&) override { return KIV_E_NOT_SUPPORTED; }
    int ReadStateAndReconstruct(KivBasStream&, KivBasDescriptorTransport&) override { return KIV_E_NOT_SUPPORTED; }
    // The peer's process ID through the socket.
    KivBasCommTransportOperations* TransportOperations() override { return m_socket.TransportOperations(); }

    // Finishes a pending open.
    void ConnectionEstablished(const KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>& connection) override;
    // An open channel stays connected to its endpoint.
    void ConnectionClosed() override;

private:
    // Looks the endpoint up and connects the socket to it.
    int OpenChannel(bool asynchronousMode);
    // Turns an unreachable path into a pending open on the caller's context.
    int StartPendingOpen(bool asynchronousMode, KivBasAsyncStreamOperationContext& context);
    // Under the mutex: completes a pending open when the path is reachable.
    void FinishPendingOpen();

    KivBasCommAssociativeMemory& m_root;
    KivBasStreamUnixSocket m_socket;
    detail::KivBasCommStreamConnection m_stream;
    OpenState m_state = StateClosed;
    detail::KivBasCommChannelOperationContext* m_pending = nullptr;
    KivBasSyncEvent m_completion;
    bool m_asynchronousMode = false;
    KivBasSyncMutex m_mutex;
};
