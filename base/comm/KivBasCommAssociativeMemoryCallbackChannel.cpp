// The callback channel: transports built when the path becomes reachable,
// dropped when it goes, and replaced when their handler ends.
#include "base/comm/KivBasCommAssociativeMemoryCallbackChannel.h"

#include "base/server/KivBasSrvConnection.h"
#include "base/server/KivBasSrvLockGuard.h"
#include "base/server/KivBasSrvRequest.h"

#include <new>

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
using Type = detail::KivBasCommElementType;

KivBasCommAssociativeMemoryCallbackChannel::KivBasCommAssociativeMemoryCallbackChannel(
    KivBasCommAssociativeMemory& root)
    : m_root(root)
{
}

KivBasCommAssociativeMemoryCallbackChannel::~KivBasCommAssociativeMemoryCallbackChannel()
{
    if (m_active != 0) {
        Destroy();
    }
    m_wake.Destroy();
    m_mutex.Destroy();
}

int KivBasCommAssociativeMemoryCallbackChannel::Initialize(const char* path, KivBasPersistentHandlerBase* factory,
                                                           KivBasSrvCommunicationInstance* instance)
{
    if (factory == nullptr || instance == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    m_factory = factory;
    int result = m_path.Assign(path);
    if (KIV_SUCCEEDED(result)) {
        result = m_mutex.Create(false);
    }
    if (KIV_SUCCEEDED(result)) {
        result = m_wake.Create(KivBasSyncEvent::ManualReset, false);
    }
    if (KIV_SUCCEEDED(result)) {
        result = m_manager.Initialize(instance);
    }
    if (KIV_SUCCEEDED(result)) {
        result = m_stream.Initialize(m_path, Type::Channel);
    }
    // The manager runs before the path is registered, because the registration can call
    // ConnectionEstablished at once, and that hands a client to the manager.
    if (KIV_SUCCEEDED(result)) {
        result = m_manager.Start();
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    // Set before the registration: a path that is reachable already builds the
    // first transport inside it, and that transport's end must be replaced.
    m_active = 1;
    result = m_root.RegisterElement(m_path, *this, Type::Channel);
    if (KIV_FAILED(result)) {
        {
            Guard guard(m_mutex, Guard::MustAcquire);
            m_active = 0;
        }
        m_manager.Stop();
        return result;
    }
    m_registered = 1;
    return KIV_OK;
}

int KivBasCommAssociativeMemoryCallbackChannel::Destroy()
{
    if (m_registered == 0 || m_active == 0) {
        return KIV_OK;
    }
    {
        // A ReplaceMe woken from its pause takes the mutex next and then finds m_active cleared.
        // The mutex is released before the unregistration, because ConnectionEstablished arrives
        // with the client's mutex held and then asks for this one.
        Guard guard(m_mutex, Guard::MustAcquire);
        m_active = 0;
        m_wake.Set();
    }
    const int unregistered = m_root.UnregisterElement(m_stream.GetPath(), *this, Type::Channel);
    const int stopped = m_manager.Stop();
    m_stream.Destroy();
    return KIV_FAILED(unregistered) ? unregistered : stopped;
}

int KivBasCommAssociativeMemoryCallbackChannel::CreateTransport(KivBasPersistentHandlerBase* factory)
{
    // BuildAndSeeIfItEnded gets here with the mutex already held by this thread, so the mutex must
    // allow nested locking.
    Guard guard(m_mutex, Guard::MustAcquire);
    m_building = 1;
    const int result = BuildTransport(factory);
    // Cleared only after BuildTransport has returned, so a handler released with its local smart
    // pointers still counts as ending inside the build.
    m_building = 0;
    return result;
}

int KivBasCommAssociativeMemoryCallbackChannel::BuildTransport(KivBasPersistentHandlerBase* factory)
{
    KivBasCommAssociativeMemoryChannelParameters parameters;
    int result = m_stream.GetChannelParameters(parameters);
    if (KIV_FAILED(result)) {
        return result;
    }
    auto* pipe = new (std::nothrow) KivBasSrvPipeConnection(-1);
    if (pipe == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    result = pipe->Open(parameters.GetPipeName().GetValue());
    if (KIV_FAILED(result)) {
        delete pipe;
        return result;
    }
    // Up to here a failure deletes the pipe by hand; once attached, it is released with the smart
    // pointer, for instance when the factory fails.
    KivBasSmartPointer<KivBasSrvConnection> connection;
    result = connection.Attach(pipe);
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
    result = factory->GetProtocolHandler(handler, this);
    if (KIV_FAILED(result)) {
        return result;
    }
    m_lastBuilt = Clock::now();
    return m_manager.RegisterClient(connection, handler);
}

bool KivBasCommAssociativeMemoryCallbackChannel::BuildAndSeeIfItEnded(KivBasPersistentHandlerBase* factory)
{
    m_replacePending = 0;
    const int result = CreateTransport(factory);
    // A failed build gives false even when its handler ended, so ReplaceMe stops instead of
    // looping on an endpoint that cannot be opened.
    const bool ended = m_replacePending != 0 && KIV_SUCCEEDED(result);
    m_replacePending = 0;
    return ended;
}

void KivBasCommAssociativeMemoryCallbackChannel::ReplaceMe(KivBasPersistentHandlerBase* factory)
{
    // A loop, not a recursion: a transport that ends while it is being built
    // (its handler's last reference goes inside the build, on this thread)
    // is replaced by the next round.
    for (;;) {
        int delay = 0;
        {
            Guard guard(m_mutex, Guard::MustAcquire);
            // The flag is set and cleared with the mutex held, so only the building thread can
            // find it set. Such a call just leaves a note: m_replacePending becomes 1, the build
            // returns success, BuildAndSeeIfItEnded gives true, and the caller runs the next
            // round.
            if (m_building != 0) {
                m_replacePending = 1;
                return;
            }
            if (m_active == 0 || !m_stream.IsOnline()) {
                return;
            }
            const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastBuilt);
            delay = m_backOff.Next(lived);
        }
        if (delay > 0) {
            // Without the mutex: Destroy and a lost path end the pause early.
            m_wake.InternalWait(delay);
        }
        Guard guard(m_mutex, Guard::MustAcquire);
        // Checked again because the mutex was free during the pause, so the channel may have been
        // stopped or its path lost meanwhile.
        if (m_active == 0 || !m_stream.IsOnline() || !BuildAndSeeIfItEnded(factory)) {
            return;
        }
    }
}

void KivBasCommAssociativeMemoryCallbackChannel::ConnectionEstablished(
    const KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>& connection)
{
    m_stream.ConnectionEstablished(connection);
    bool ended = false;
    {
        Guard guard(m_mutex, Guard::MustAcquire);
        // ConnectionClosed leaves this manual-reset event set; without the reset every later pause
        // would end at once.
        m_wake.Reset();
        m_backOff.Reset();
        ended = BuildAndSeeIfItEnded(m_factory);
    }
    // Outside the guard's scope on purpose: with the mutex still held here, the pause in ReplaceMe
    // would keep Destroy waiting for it.
    if (ended) {
        ReplaceMe(m_factory);
    }
}

void KivBasCommAssociativeMemoryCallbackChannel::ConnectionClosed()
{
    // The stream goes offline before the event is set, so a ReplaceMe woken by it fails its
    // IsOnline check and builds nothing.
    m_stream.ConnectionClosed();
    m_wake.Set();
    // The handlers' ReplaceMe calls that follow find the path offline.
    m_manager.DestroyAllClients();
}
