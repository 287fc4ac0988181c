// The request/response layer over a sequence of client connections of one
// pipe protocol: callers on any thread send requests under 32-bit ids, which
// are queued and written one after another on the connection's loop; every
// message that arrives goes to the subclass; a lost connection fails the
// requests that were still waiting for their final reply.
#pragma once

#include "base/KivBasList.h"
#include "base/KivBasMap.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasSyncMutex.h"
#include "base/server/KivBasSrvLockGuard.h"
#include "component/KivBasProtocolPersistentHandlerBase.h"

// Lock order: this handler's mutex comes before any lock that the subclass's
// callbacks take, for they all run with it held. The channel that asks it for
// transports must be destroyed first: a transport points at its handler.
template <class PP>
class KivBasProtocolCancellableRequestResponsePersistentHandler : public KivBasProtocolPersistentHandlerBase<PP> {
    using Base = KivBasProtocolPersistentHandlerBase<PP>;

public:
    using Transport = typename Base::Transport;
    using Loader = typename Base::Loader;
    using MessagePointer = KivBasSmartPointer<typename PP::Message>;

    KivBasProtocolCancellableRequestResponsePersistentHandler() = default;
    ~KivBasProtocolCancellableRequestResponsePersistentHandler() override = default;

    // Once, before the channel opens: the mutex, and the version that every
    // connection offers first.
    int Initialize(unsigned short version)
    {
        const int result = m_mutex.Create(false);
        if (KIV_FAILED(result))
            return result;
        this->SetProtocolVersion(version);
        m_initialized = true;
        return KIV_OK;
    }
    bool IsInitialized() const { return m_initialized; }

    // Any thread. Records id as pending and queues the message (shared with
    // the caller, who must not change it until it was written); an id already
    // pending keeps one entry with the newest context. KIV_E_NOT_CONNECTED
    // before a handshake has finished; nothing is recorded on failure.
    int SendRequest(const MessagePointer& message, unsigned int id, unsigned int context = 0)
    {
        Guard guard(m_mutex, Guard::MayFail);
        if (!guard.Held())
            return guard.Result();
        if (m_transport == nullptr)
            return KIV_E_NOT_CONNECTED;
        int result = m_pending.Insert(id, RequestItem{context, false});
        if (KIV_FAILED(result))
            return result;
        result = m_queue.PushBack(QueueItem{id, message});
        if (KIV_FAILED(result)) {
            m_pending.Remove(id);
            return result;
        }
        if (!m_sending) {
            m_sending = true;
            m_transport->WakeUp();
        }
        return KIV_OK;
    }

    // The subclass calls it on the final reply to id: a later loss no longer
    // fails that request. KIV_I_NOT_MEMBER when id was not pending.
    int CompleteRequest(unsigned int id)
    {
        Guard guard(m_mutex, Guard::MayFail);
        if (!guard.Held())
            return guard.Result();
        if (!m_pending.Exists(id))
            return KIV_I_NOT_MEMBER;
        return m_pending.Remove(id);
    }

    int OnProtocolMessage(Transport& transport, Loader& loader) override
    {
        Guard guard(m_mutex, Guard::MayFail);
        if (!guard.Held())
            return guard.Result();
        const int result = HandleMessage(loader);
        guard.Unlock();
        return KIV_FAILED(result) ? result : transport.StartReceiving();
    }
    int OnProtocolMessageSend(Transport& transport) override { return SendNextQueued(transport); }
    int OnWokenUp(Transport& transport) override
    {
        const int result = transport.Suspend();
        return KIV_FAILED(result) ? result : SendNextQueued(transport);
    }
    int OnProtocolInitialized(Transport& transport) override
    {
        int result = transport.StartReceiving();
        if (KIV_SUCCEEDED(result))
            result = transport.Suspend();
        if (KIV_FAILED(result))
            return result;
        Guard guard(m_mutex, Guard::MayFail);
        if (!guard.Held())
            return guard.Result();
        m_transport = &transport;
        return OnConnected();
    }
    void BeforeHandlerDestruction(Transport& transport, int code) override
    {
        // The transport must be forgotten before it is destroyed.
        Guard guard(m_mutex, Guard::MustAcquire);
        // A connection that never finished its handshake was never ours.
        if (m_transport != &transport)
            return;
        m_transport = nullptr;
        m_sending = false;
        m_queue.Clear();
        OnConnectionLost(code);
        for (typename PendingMap::Iterator it = m_pending.Begin(); it != m_pending.End(); ++it)
            if (!it->Value.cancelled)
                OnRequestFailed(it->Key, it->Value.context);
        m_pending.Clear();
    }

protected:
    // The subclass's part; every one runs on the connection's loop with the
    // mutex held, so it may call SendRequest and CompleteRequest.

    // Reads one received message through the loader and acts on it; a
    // negative result ends the connection. On an unframed connection
    // KIV_E_MESSAGE_INCOMPLETE (what the loader reports for data that ends
    // early) reads one more byte and calls it again with the message from
    // its start: act only once the whole message has loaded.
    virtual int HandleMessage(Loader& loader) = 0;
    // A connection has finished its handshake; a negative result ends it.
    virtual int OnConnected() { return KIV_OK; }
    // Once for a connection that had been connected, with the code that ended it.
    virtual void OnConnectionLost(int) {}
    // After OnConnectionLost, once for every request still pending, in
    // ascending id order.
    virtual void OnRequestFailed(unsigned int, unsigned int) {}

private:
    struct QueueItem {
        unsigned int id;
        MessagePointer message;
    };
    struct RequestItem {
        unsigned int context;
        bool cancelled;
    };
    using PendingMap = KivBasMap<unsigned int, RequestItem>;

    using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

    // The head of the queue goes out; it leaves the queue only when the
    // transport took it. An empty queue ends the burst.
    int SendNextQueued(Transport& transport)
    {
        Guard guard(m_mutex, Guard::MayFail);
        if (!guard.Held())
            return guard.Result();
        if (m_queue.IsEmpty()) {
            m_sending = false;
            return KIV_OK;
        }
        const int result = transport.SendProtocolMessage(*m_queue.Front().message);
        if (KIV_SUCCEEDED(result))
            m_queue.PopFront();
        return result;
    }

    Transport* m_transport = nullptr;
    bool m_sending = false;
    bool m_initialized = false;
    KivBasList<QueueItem> m_queue;
    PendingMap m_pending;
    KivBasSyncMutex m_mutex;
};
