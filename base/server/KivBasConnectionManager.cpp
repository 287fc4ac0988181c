// Client-side connections: registration from any thread under the manager's
// lock, removal on the loop thread, and the close of all clients that Stop
// hands to the loop thread and waits for.
#include "base/server/KivBasConnectionManager.h"

#include "base/server/KivBasSrvLockGuard.h"

using LockGuard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

// Keeps client connections and their handlers in a map keyed by connection, and closes them
// together. Initialize comes first, then Start; the destructor runs Stop. Stop goes through
// DestroyAllClients, which registers this object as an event handler with the loop and waits;
// Handle then closes the clients there and signals m_allClosed. m_lock guards the map and is
// released while Handle closes a connection, since the close can come back through
// ConnectionShuttingDown, which takes the same lock.
KivBasConnectionManager::~KivBasConnectionManager()
{
    Stop();
}

int KivBasConnectionManager::Initialize(KivBasSrvCommunicationInstance* instance)
{
    m_instance = instance;
    int result = m_lock.Create(false);
    if (result >= 0)
        result = m_allClosed.Create(KivBasSyncEvent::ManualReset, false);
    return result;
}

int KivBasConnectionManager::Start()
{
    if (m_started)
        return KIV_OK;
    const int result = m_instance->Start();
    if (result >= 0)
        m_started = true;
    return result;
}

int KivBasConnectionManager::Stop()
{
    if (!m_started)
        return KIV_OK;
    // Cleared before the work, so a second Stop, such as the one in the destructor, returns at
    // once even if this one fails.
    m_started = false;
    const int destroyed = DestroyAllClients();
    // The loop must still run while the clients are closed, so the instance stops after them. It
    // stops even when closing them failed, and that first error is the one returned.
    const int stopped = m_instance->Stop();
    return destroyed < 0 ? destroyed : stopped;
}

int KivBasConnectionManager::PrepareHandler(KivBasSrvConnection* connection, KivBasSrvProtocolHandler* handler)
{
    handler->SetConnection(connection);
    connection->RegisterCallback(handler);
    connection->SetEventManager(&m_instance->GetEventManager());
    return KIV_OK;
}

int KivBasConnectionManager::RegisterClient(KivBasSmartPointer<KivBasSrvConnection>& connection,
                                            KivBasSmartPointer<KivBasSrvProtocolHandler>& handler)
{
    if (connection.IsEmpty() || handler.IsEmpty())
        return KIV_E_INVALID_ARG;
    LockGuard guard(m_lock, LockGuard::MayFail);
    if (!guard.Held())
        return guard.Result();
    handler->SetConnection(connection.Get());
    connection->RegisterCallback(handler.Get());
    connection->SetConnectionManager(this);
    // The item is in the map before the loop learns of the connection. An early
    // ConnectionShuttingDown from the loop thread waits for the lock and then finds it.
    int result = m_clients.Insert(connection.Get(), ConnItem(connection, handler));
    if (result < 0)
        return result;
    result = connection->RegisterForEvents(&m_instance->GetEventManager());
    if (result < 0)
        m_clients.Remove(connection.Get());
    return result;
}

void KivBasConnectionManager::ConnectionShuttingDown(KivBasSrvConnection* connection)
{
    // The item goes after the lock is given back: destroying the handler
    // must not run under it.
    ConnItem leaving;
    {
        LockGuard guard(m_lock, LockGuard::MustAcquire);
        ConnItem* item = m_clients.FindValue(connection);
        if (item == nullptr)
            return;
        // The copy holds its own references, so Remove does not give up the last ones while the
        // lock is held.
        leaving = *item;
        m_clients.Remove(connection);
    }
}

int KivBasConnectionManager::ConnectionUnregisteringFromManager(KivBasSrvConnection* connection,
                                                                KivBasSmartPointer<KivBasSrvConnection>& connectionOut,
                                                                KivBasSmartPointer<KivBasSrvProtocolHandler>& handlerOut)
{
    LockGuard guard(m_lock, LockGuard::MustAcquire);
    KivBasServerManager::TakeConnItem(m_clients, connection, connectionOut, handlerOut);
    return KIV_OK;
}

unsigned int KivBasConnectionManager::GetClientCount()
{
    LockGuard guard(m_lock, LockGuard::MustAcquire);
    return m_clients.GetSize();
}

int KivBasConnectionManager::DestroyAllClients()
{
    {
        // Held for this look only: Handle takes the same lock on the loop thread, so waiting with
        // it held would never end.
        LockGuard guard(m_lock, LockGuard::MayFail);
        if (!guard.Held())
            return guard.Result();
        if (m_clients.IsEmpty())
            return KIV_OK;
    }
    // Must come before the registration: Handle may run at once, and a later Reset would wipe out
    // its Set and leave the wait without an end.
    m_allClosed.Reset();
    const int result = m_instance->GetEventManager().RegisterEventHandler(this);
    if (result < 0)
        return result;
    return m_allClosed.InternalWait(-1);
}

int KivBasConnectionManager::Handle(KivBasSrvEvent*)
{
    LockGuard guard(m_lock, LockGuard::MustAcquire);
    // Begin is taken anew in each round, because the map can change while the lock is released.
    while (!m_clients.IsEmpty()) {
        // Held here, so that the item can go whether or not the connection
        // reports its end.
        KivBasSmartPointer<KivBasSrvConnection> connection = m_clients.Begin()->Value.connection;
        guard.Unlock();
        connection->CloseInstantly(KIV_E_SHUTTING_DOWN);
        guard.Relock();
        m_clients.Remove(connection.Get());
        guard.Unlock();
        // This may be the last reference, so it is given up without the lock.
        connection = KivBasSmartPointer<KivBasSrvConnection>();
        guard.Relock();
    }
    // The woken thread may go on to destroy the manager and its lock, so the guard lets go before
    // Set.
    guard.Unlock();
    m_allClosed.Set();
    return KIV_OK;
}
