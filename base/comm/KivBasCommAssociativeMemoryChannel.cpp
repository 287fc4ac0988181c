// The channel element: the endpoint looked up through the store, a socket
// connected to it, and opens that wait for the channel's path.
#include "base/comm/KivBasCommAssociativeMemoryChannel.h"

#include "base/server/KivBasSrvConnection.h"
#include "base/server/KivBasSrvLockGuard.h"

#include <new>

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
using Type = detail::KivBasCommElementType;

KivBasCommAssociativeMemoryChannel::KivBasCommAssociativeMemoryChannel(KivBasCommAssociativeMemory& root)
    : m_root(root)
{
    // Without the event an asynchronous open fails when it installs its
    // context; nothing else needs it.
    m_completion.Create(KivBasSyncEvent::ManualReset, false);
}

KivBasCommAssociativeMemoryChannel::~KivBasCommAssociativeMemoryChannel()
{
    if (m_state != StateClosed) {
        Close();
    }
    m_mutex.Destroy();
    m_completion.Destroy();
}

int KivBasCommAssociativeMemoryChannel::Open(const char* path, bool asynchronousMode,
                                             KivBasAsyncStreamOperationContext* context)
{
    // A channel that is pending, cancelled or open is unregistered and its socket closed before
    // the new path is taken; if that fails, the old state stays.
    if (m_state != StateClosed) {
        const int closed = Close();
        if (KIV_FAILED(closed)) {
            return closed;
        }
    }
    KivBasStringBase<char> copy;
    int result = copy.Assign(path);
    if (KIV_FAILED(result)) {
        return result;
    }
    result = m_stream.Initialize(copy, Type::Channel);
    if (KIV_FAILED(result)) {
        return result;
    }
    // Created once and kept across later opens. It must exist before the registration, whose
    // ConnectionEstablished call locks it.
    if (!m_mutex.Initialized()) {
        result = m_mutex.Create(false);
        if (KIV_FAILED(result)) {
            return result;
        }
    }
    result = m_root.RegisterElement(m_stream.GetPath(), *this, Type::Channel);
    if (KIV_FAILED(result)) {
        m_stream.Destroy();
        return result;
    }
    // m_state is still StateClosed here, so a ConnectionEstablished running at the same time finds
    // nothing to finish and leaves the socket to this call.
    result = OpenChannel(asynchronousMode);

    Guard guard(m_mutex, Guard::MustAcquire);
    // Only KIV_E_NOT_CONNECTED together with a context becomes a pending open; without a context
    // it is a failure like the others and closes the channel.
    if (result == KIV_E_NOT_CONNECTED && context != nullptr) {
        result = StartPendingOpen(asynchronousMode, *context);
    } else if (KIV_SUCCEEDED(result)) {
        m_state = StateOpen;
    }
    if (KIV_FAILED(result)) {
        // Any state but StateClosed will do for Close to run its full course and unregister the
        // path. The mutex is released first because Close locks it itself, and because the store
        // client calls ConnectionEstablished with its own mutex held.
        m_state = StateFailed;
        guard.Unlock();
        Close();
        return result;
    }
    guard.Unlock();
    return KIV_SUCCEEDED(result) && !m_stream.IsOnline() ? KIV_I_INITIALIZED_OFFLINE : result;
}

int KivBasCommAssociativeMemoryChannel::StartPendingOpen(bool asynchronousMode,
                                                         KivBasAsyncStreamOperationContext& context)
{
    // An event still set by an earlier open would make the new one look complete at once.
    int result = m_completion.Reset();
    if (KIV_FAILED(result)) {
        return result;
    }
    auto* pending = new (std::nothrow) detail::KivBasCommChannelOperationContext();
    if (pending == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    result = pending->Initialize(m_completion);
    if (KIV_FAILED(result)) {
        delete pending;
        return result;
    }
    // From here the channel only borrows the object: m_pending is set to null in Close, never
    // deleted.
    context.SetInternalContext(pending);
    m_pending = pending;
    m_state = StateOpening;
    m_asynchronousMode = asynchronousMode;
    // The path's connection may have come between the failed look-up and now;
    // its ConnectionEstablished then found nothing pending.
    FinishPendingOpen();
    return KIV_I_PENDING;
}

int KivBasCommAssociativeMemoryChannel::OpenChannel(bool asynchronousMode)
{
    KivBasCommAssociativeMemoryChannelParameters parameters;
    // The result is passed on unchanged, since Open recognises an unreachable path by
    // KIV_E_NOT_CONNECTED.
    const int result = m_stream.GetChannelParameters(parameters);
    if (KIV_FAILED(result)) {
        return result;
    }
    // The endpoint comes from whoever published the channel: only a plain
    // pipe name may become a socket path in the run folder.
    if (!KivBasSrvIsValidPipeName(parameters.GetPipeName().GetValue())) {
        return KIV_E_INVALID_ITEM_PATH;
    }
    return m_socket.Open(parameters.GetPipeName().GetValue(), asynchronousMode, nullptr);
}

void KivBasCommAssociativeMemoryChannel::FinishPendingOpen()
{
    // Both StartPendingOpen and ConnectionEstablished may call this for one open; whichever
    // connects first leaves StateOpening, and the other returns here.
    if (m_state != StateOpening || !m_stream.IsOnline()) {
        return;
    }
    if (m_pending->IsCancelled()) {
        m_state = StateCancelled;
        return;
    }
    const int result = OpenChannel(m_asynchronousMode);
    if (KIV_FAILED(result)) {
        // Stays pending until the path's connection comes again.
        return;
    }
    // Result and state are stored before the event is set, so a waiter woken by it finds them in
    // place.
    m_pending->SetOperationResult(result);
    m_state = StateOpen;
    m_completion.Set();
}

int KivBasCommAssociativeMemoryChannel::Close()
{
    if (m_state == StateClosed) {
        return KIV_OK;
    }
    // Runs without the mutex, which ConnectionEstablished takes while the client's is held. On
    // failure nothing has been changed, so Close can be called again. The stream is destroyed only
    // afterwards because it supplies the path.
    const int result = m_root.UnregisterElement(m_stream.GetPath(), *this, Type::Channel);
    if (KIV_FAILED(result)) {
        return result;
    }
    m_stream.Destroy();
    if (m_socket.Initialized()) {
        m_socket.Close();
    }
    Guard guard(m_mutex, Guard::MustAcquire);
    m_pending = nullptr;
    m_state = StateClosed;
    return KIV_OK;
}

int KivBasCommAssociativeMemoryChannel::Read(unsigned char* buffer, unsigned int size, unsigned int* transferred,
                                             KivBasAsyncStreamOperationContext* context)
{
    // m_state is not looked at: during a pending open the call goes to the unconnected socket,
    // whose result is returned.
    return m_socket.Read(buffer, size, transferred, context);
}

int KivBasCommAssociativeMemoryChannel::Write(const unsigned char* buffer, unsigned int size,
                                              unsigned int* transferred, KivBasAsyncStreamOperationContext* context)
{
    return m_socket.Write(buffer, size, transferred, context);
}

void KivBasCommAssociativeMemoryChannel::ConnectionEstablished(
    const KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>& connection)
{
    m_stream.ConnectionEstablished(connection);
    Guard guard(m_mutex, Guard::MustAcquire);
    FinishPendingOpen();
}

void KivBasCommAssociativeMemoryChannel::ConnectionClosed()
{
    // m_state and m_pending stay as they are, so an open that is still waiting is tried again at
    // the next ConnectionEstablished.
    m_stream.ConnectionClosed();
    m_completion.Reset();
}
