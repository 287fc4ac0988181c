// The stream over a connected socket descriptor: it creates and connects the
// socket for an address, blocking or non-blocking, and reads and writes with
// the stream operations. A connect can also run asynchronously.
#pragma once

#include "base/KivBasSocketAddress.h"
#include "base/KivBasCommStream.h"
#include "base/detail/KivBasFdIO.h"

class KivBasSocket : public KivBasCommStream {
public:
    // Wraps an existing descriptor (-1: none), which the object then owns.
    explicit KivBasSocket(int descriptor = -1) : m_descriptor(descriptor) {}
    ~KivBasSocket() override { Close(); }

    bool Initialized() const override { return m_descriptor != -1; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    bool CanRead() const override { return true; }
    bool CanWrite() const override { return true; }
    // With transferred: one read; 0 bytes (the peer closed) is KIV_I_END_OF_STREAM.
    // Without: all size bytes or a failure (KIV_E_END_OF_STREAM when the peer closed).
    int Read(unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override;
    // Never raises SIGPIPE: a closed peer is an errno code (EPIPE).
    int Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
              KivBasAsyncStreamOperationContext* context = nullptr) override;

    int GetDescriptor() const { return m_descriptor; }
    // Closes the descriptor, if any; always 0.
    int Close();
    // Switches the descriptor and the way Read and Write wait: blocking calls
    // are bounded by the socket's own time-outs, non-blocking ones wait in
    // poll() without limit.
    int SetNonBlockingMode(bool nonBlocking);

    // Creates a new socket for address (closing any previous one) and connects
    // it; local is not used. A non-blocking connect without a context waits for
    // writability at most timeout milliseconds (negative: until the system
    // gives up) and returns KIV_W_TIMEOUT when the time runs out. With a
    // context (non-blocking only) it returns KIV_I_PENDING while the connect
    // goes on in a helper thread. A failure leaves no socket open.
    int Connect(const KivBasSocketAddress& address, const KivBasSocketAddress* local, bool nonBlocking,
                KivBasAsyncStreamOperationContext* context, int timeout = -1);
    // The outcome of a non-blocking connect, from SO_ERROR: 0 when connected.
    int GetConnectResult();
    // Waits without limit until the socket is readable.
    int WaitUntilReadable();
    // Waits at most timeout milliseconds (negative: no limit) until the socket
    // is writable; KIV_W_TIMEOUT when the time runs out.
    int WaitUntilWritable(int timeout);

    // One read or write (waiting for readiness in non-blocking mode): the
    // count, or -1 with errno set.
    int ReadBlockingInternal(unsigned char* buffer, unsigned int size);
    int WriteBlockingInternal(const unsigned char* data, unsigned int size);

    // Starts a helper thread for operation on this socket; its internal
    // context replaces the one context held. 0 when the thread runs.
    int StartAsyncOperation(detail::KivFdIOOperations operation, unsigned char* buffer, unsigned int size,
                            KivBasAsyncStreamOperationContext* context);

protected:
    bool m_nonBlocking = false;
    int m_descriptor;
};
