// The asynchronous descriptor operations of sockets: a helper thread moves
// the bytes (or completes a connect) while the owner waits on, cancels or
// collects it through a wake-up pipe.
#pragma once

#include "base/KivBasAsyncStreamOperationContext.h"
#include "base/KivBasThread.h"
#include "base/detail/KivBasFdIO.h"

namespace detail {

// What the owner and the helper thread share: the wake-up pipe, written by
// the thread at the operation's end and by the owner's cancellation, and the
// count of bytes moved so far. Each side knows only this, not the other.
class KivBasFdIOChannel {
public:
    KivBasFdIOChannel() = default;
    KivBasFdIOChannel(const KivBasFdIOChannel&) = delete;
    KivBasFdIOChannel& operator=(const KivBasFdIOChannel&) = delete;
    ~KivBasFdIOChannel();

    // Creates the pipe (close-on-exec).
    int Open();
    bool IsOpen() const { return m_pipeWrite != -1; }
    int GetReadDescriptor() const { return m_pipeRead; }
    // Makes the pipe readable; the message itself is never read back.
    int WakeUp();

    unsigned int transferred = 0;

private:
    int m_pipeRead = -1;
    int m_pipeWrite = -1;
};

// Runs one read, write or connect on a descriptor it does not own.
class KivBasFdIOThread : public KivBasThread {
public:
    KivBasFdIOThread(int descriptor, KivFdIOOperations operation, unsigned char* buffer, unsigned int size,
                     KivBasFdIOChannel* channel)
        : KivBasThread(nullptr), m_descriptor(descriptor), m_operation(operation), m_buffer(buffer), m_size(size),
          m_channel(channel)
    {
    }

    int ThreadProcedure() override;

private:
    // Waits until the descriptor shows events or the pipe is readable:
    // 1 descriptor ready, 0 cancelled, -1 with errno on failure.
    int WaitForDescriptorOrCancel(short events);
    // Reads or writes the whole buffer; a read that meets the end of the
    // stream stops early with KIV_I_END_OF_STREAM.
    int TransferProcedure(bool reading);
    int ConnectProcedure();
    // Signals the end of the operation and gives the errno code of error.
    int EndWithError(int error);

    int m_descriptor;
    KivFdIOOperations m_operation;
    unsigned char* m_buffer;
    unsigned int m_size;
    KivBasFdIOChannel* m_channel;
};

// The internal context of one descriptor operation: owns the channel and the
// helper thread that uses it.
class KivBasAsyncStreamFdOperationInternalContext : public KivBasAsyncStreamOperationContext::InternalContext {
public:
    KivBasAsyncStreamFdOperationInternalContext() = default;
    // Cancels a running operation and waits for its thread before the pipe
    // is closed, so the thread never signals into a closed pipe.
    ~KivBasAsyncStreamFdOperationInternalContext() override;

    // Creates the wake-up pipe.
    int Initialize() { return m_channel.Open(); }
    int WaitForAsyncOperation(int timeout) override;
    int WaitForAsyncOperation(int, KivBasSyncWaitable*) override { return KIV_E_NOT_SUPPORTED; }
    int CancelAsyncOperation() override;
    int GetAsyncOperationResult(int& result, unsigned int& transferred) override;

    // Takes ownership of the helper thread.
    void SetThread(KivBasFdIOThread* thread) { m_thread = thread; }
    KivBasFdIOChannel* GetChannel() { return &m_channel; }

private:
    bool m_cancelled = false;
    bool m_joined = false;
    KivBasFdIOChannel m_channel;
    KivBasFdIOThread* m_thread = nullptr;
};

}  // namespace detail
