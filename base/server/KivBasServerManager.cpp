// Start and stop of a server manager are handed to the loop thread (a start
// registration and a pipe-based stop request) and waited for with events;
// everything about listeners and connections happens on the loop thread.
#include "base/server/KivBasServerManager.h"

#include <new>

int KivBasServerManager::Initialize(KivBasSrvCommunicationInstance* instance)
{
    m_instance = instance;
    m_finishTimer.emplace(&instance->GetEventManager());
    int result = m_startedEvent.Create(KivBasSyncEvent::ManualReset, false);
    if (result >= 0)
        result = m_stopRequest.Create(KivBasSyncEvent::ManualReset, false);
    // Created last, and only when the other two succeeded. IsInitialized looks at this event
    // alone, so it stands for all three.
    if (result >= 0)
        result = m_stoppedEvent.Create(KivBasSyncEvent::ManualReset, false);
    return result;
}

int KivBasServerManager::RegisterListener(KivBasSrvConnListener* listener)
{
    listener->SetCallback(this);
    listener->SetEventManager(&m_instance->GetEventManager());
    return m_listeners.PushBack(listener);
}

int KivBasServerManager::Start()
{
    m_listeningFailure = KIV_OK;
    int result = m_instance->Start();
    if (result < 0)
        return result;
    m_running = true;
    // The loop thread answers this registration by calling Handle with a null event, which runs
    // StartWork there.
    result = m_instance->GetEventManager().RegisterEventHandler(this);
    if (result < 0) {
        m_running = false;
        m_instance->Stop();
        return result;
    }
    // StartWork sets this event on success and on failure, after writing m_startResult, so the
    // wait ends either way and the result can be read. The event is manual-reset and must be
    // cleared for the next start.
    m_startedEvent.InternalWait(-1);
    m_startedEvent.Reset();
    if (m_startResult < 0) {
        m_running = false;
        m_instance->Stop();
        return m_startResult;
    }
    return KIV_OK;
}

int KivBasServerManager::Stop(int finishMs)
{
    if (!m_running)
        return KIV_OK;
    m_running = false;
    // Stored before the request is set, because StopWork reads it once, as soon as the request
    // wakes the loop.
    m_finishMs.store(finishMs);
    m_stopRequest.Set();
    // If a listener failure has already stopped the work, this event is still set and the wait
    // returns at once.
    m_stoppedEvent.InternalWait(-1);
    m_stoppedEvent.Reset();
    // Left set, the request would fire the stop event of the next start immediately.
    m_stopRequest.Reset();
    m_instance->Stop();
    return m_listeningFailure;
}

int KivBasServerManager::Handle(KivBasSrvEvent* event)
{
    if (event == nullptr)
        StartWork();
    else if (event == m_stopEvent)
        StopWork();
    return KIV_OK;
}

void KivBasServerManager::StartWork()
{
    int result = KIV_OK;
    // End means that no listener failed, so the rollback below covers the whole list. With three
    // listeners, a failure of the second stops only the first, while a failure to add the stop
    // event stops all three.
    KivBasList<KivBasSrvConnListener*>::Iterator failed = m_listeners.End();
    for (KivBasList<KivBasSrvConnListener*>::Iterator it = m_listeners.Begin(); it != m_listeners.End(); ++it) {
        result = (*it)->Start();
        if (result < 0) {
            failed = it;
            break;
        }
    }
    if (result >= 0) {
        m_stopEvent = new (std::nothrow) KivBasSrvEvent(m_stopRequest.GetReadDescriptor());
        if (m_stopEvent == nullptr) {
            result = KIV_E_OUT_OF_MEMORY;
        } else {
            m_stopEvent->CreateEvent(KivBasSrvEvent::EventRead, this);
            result = m_instance->GetEventManager().AddEvent(m_stopEvent);
            if (result < 0) {
                delete m_stopEvent;
                m_stopEvent = nullptr;
            }
        }
    }
    if (result < 0) {
        for (KivBasList<KivBasSrvConnListener*>::Iterator it = m_listeners.Begin(); it != failed; ++it)
            (*it)->Stop();
    }
    m_startResult = result;
    m_startedEvent.Set();
}

void KivBasServerManager::StopWork()
{
    // Served once: the request stays set while connections finish.
    m_instance->GetEventManager().RemoveEvent(m_stopEvent);
    delete m_stopEvent;
    m_stopEvent = nullptr;
    for (KivBasList<KivBasSrvConnListener*>::Iterator it = m_listeners.Begin(); it != m_listeners.End(); ++it)
        (*it)->Stop();
    const int finishMs = m_finishMs.load();
    bool anyFinishing = false;
    if (finishMs > 0) {
        for (auto entry = m_connections.Begin(); !(entry == m_connections.End()); ++entry) {
            // Decided for each connection before any is closed. Without a time limit the flags
            // keep their default of false, and the first CloseConnections takes everyone.
            entry->Value.finishing = !entry->Value.handler.IsEmpty() && entry->Value.handler->FinishBeforeStop();
            anyFinishing = anyFinishing || entry->Value.finishing;
        }
    }
    CloseConnections(false);
    // If the timer cannot start, nothing would bound the wait, so control falls through to closing
    // the rest.
    if (anyFinishing && m_finishTimer && m_finishTimer->Start(finishMs, this, nullptr) >= 0) {
        // Set only after the closing above, so an end reported during it cannot call EndStop
        // early. The check for an empty map makes up for that.
        m_finishing = true;
        // Those that finished while the others were closed are gone already.
        if (m_connections.IsEmpty())
            EndStop();
        return;
    }
    // Without a bound nothing may stay.
    CloseConnections(true);
    EndStop();
}

void KivBasServerManager::CloseConnections(bool everyone)
{
    for (;;) {
        // Each pass starts again from the beginning, because a close can re-enter
        // ConnectionShuttingDown and remove entries, leaving an iterator stale. Finishing entries
        // are skipped each time, so the loop ends when only they remain.
        auto entry = m_connections.Begin();
        while (!everyone && !(entry == m_connections.End()) && entry->Value.finishing)
            ++entry;
        if (entry == m_connections.End())
            return;
        KivBasSrvConnection* connection = entry->Key;
        connection->CloseInstantly(KIV_E_SHUTTING_DOWN);
        // A connection that did not report its end must not stall the stop.
        m_connections.Remove(connection);
    }
}

void KivBasServerManager::EndStop()
{
    m_finishing = false;
    if (m_finishTimer)
        m_finishTimer->Stop();
    // Comes last: it releases the thread waiting in Stop, which goes on to stop the instance.
    m_stoppedEvent.Set();
}

int KivBasServerManager::OnTimerExpired(void*)
{
    // An expiry that arrives after the stop has ended does nothing.
    if (!m_finishing)
        return KIV_OK;
    // Closing reports each end: the stop must not end in the middle.
    m_finishing = false;
    CloseConnections(true);
    EndStop();
    return KIV_OK;
}

void KivBasServerManager::HandleNewConnection(KivBasSrvConnection* connection, unsigned int tag)
{
    KivBasSmartPointer<KivBasSrvConnection> held;
    if (held.Attach(connection) < 0)
        return;
    KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
    int result = GetProtocolHandler(handler, tag);
    // Success without a handler counts as a failure, since the handler is dereferenced below.
    if (result >= 0 && handler.IsEmpty())
        result = KIV_E_FAILED;
    if (result < 0) {
        // Closed rather than only dropped, so that its limiter counts it out.
        connection->CloseInstantly(result);
        return;
    }
    handler->SetConnection(connection);
    connection->RegisterCallback(handler.Get());
    connection->SetConnectionManager(this);
    // Entered before event registration, so that an end reported by an early event finds its
    // entry.
    result = m_connections.Insert(connection, ConnItem(held, handler));
    if (result < 0) {
        // Detached first, so that the close does not report an end for an entry that was never
        // inserted.
        connection->SetConnectionManager(nullptr);
        connection->CloseInstantly(result);
        return;
    }
    result = connection->RegisterForEvents(&m_instance->GetEventManager());
    // The manager stays set here, so the close can report back and have the entry removed.
    if (result < 0)
        connection->CloseInstantly(result);
}

void KivBasServerManager::ListeningFailed(int code)
{
    // Kept for the owner's Stop, which is still needed: m_running stays true, and Stop returns
    // this code.
    m_listeningFailure = code;
    m_finishMs.store(0);
    m_stopRequest.Set();
}

void KivBasServerManager::ConnectionShuttingDown(KivBasSrvConnection* connection)
{
    m_connections.Remove(connection);
    // With two finishing connections, the first end leaves one entry and the second empties the
    // map and ends the stop before the timer does.
    if (m_finishing && m_connections.IsEmpty())
        EndStop();
}

void KivBasServerManager::TakeConnItem(ConnectionMap& map, KivBasSrvConnection* connection,
                                       KivBasSmartPointer<KivBasSrvConnection>& connectionOut,
                                       KivBasSmartPointer<KivBasSrvProtocolHandler>& handlerOut)
{
    ConnItem* item = map.FindValue(connection);
    if (item == nullptr)
        return;
    // Both references are copied out before the removal destroys the entry that holds them.
    connectionOut = item->connection;
    handlerOut = item->handler;
    map.Remove(connection);
}

int KivBasServerManager::ConnectionUnregisteringFromManager(KivBasSrvConnection* connection,
                                                            KivBasSmartPointer<KivBasSrvConnection>& connectionOut,
                                                            KivBasSmartPointer<KivBasSrvProtocolHandler>& handlerOut)
{
    TakeConnItem(m_connections, connection, connectionOut, handlerOut);
    // Also returned for an unknown connection, so the caller tells the cases apart by the
    // out-parameters.
    return KIV_OK;
}

int KivBasServerManager::RegisterClient(KivBasSmartPointer<KivBasSrvConnection>&,
                                        KivBasSmartPointer<KivBasSrvProtocolHandler>&)
{
    // Neither reference is touched, so the caller keeps what it passed.
    return KIV_E_NOT_SUPPORTED;
}
