// The store client's pipe connections to the store servers: one connection per
// server pipe, shared by every path that server serves, and a worker thread
// that retries connections that are down, reports state changes to their users,
// replaces a closed root connection and drops connections nobody uses.
#pragma once

#include "base/KivBasMap.h"
#include "base/KivBasSet.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStreamUnixSocket.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasThread.h"
#include "base/comm/KivBasCommAssociativeMemoryCallbacks.h"
#include "base/comm/KivBasCommClientMessageHandler.h"
#include "base/comm/KivBasCommConnectionParameters.h"
#include "base/daemon/KivBasLoggerBase.h"
#include "base/server/KivBasSrvSyncEvent.h"

#include <atomic>

namespace detail {

// A store server that answers nothing must not hold a client forever: a send
// or receive that runs this long fails like a broken pipe (the connection is
// then marked closed and rebuilt). Waits that are long by design, such as a
// lock acquisition behind another holder, lift the receive limit.
constexpr int KIV_COMM_SOCKET_DEADLINE_MS = 30000;
// The deadline in force for the pipe connections opened from now on, and for
// the receive limit that an exchange restores: KIV_COMM_SOCKET_DEADLINE_MS
// unless set otherwise (a test shortens it to see it expire).
void KivBasCommSetSocketDeadline(int milliseconds);
int KivBasCommGetSocketDeadline();
// How long the worker thread waits between connect attempts while a
// connection is down.
constexpr int KIV_COMM_RECONNECT_INTERVAL_MS = 100;

class KivBasCommPhysicalConnectionBase {
public:
    enum ConnectionState : int {
        NotConnected = 0,
        Connected = 1,
        Closed = 2,  // final: never connected again
    };

    KivBasCommPhysicalConnectionBase() = default;
    KivBasCommPhysicalConnectionBase(const KivBasCommPhysicalConnectionBase&) = delete;
    KivBasCommPhysicalConnectionBase& operator=(const KivBasCommPhysicalConnectionBase&) = delete;
    virtual ~KivBasCommPhysicalConnectionBase();

    virtual void Disconnect() = 0;
    virtual KivBasCommClientMessageHandler& GetMessageHandler() = 0;
    virtual int Connect() = 0;
    // Lifts (false) or restores (true) the receive deadline for one exchange
    // that waits by design; called with the request mutex held.
    virtual int SetReceiveDeadline(bool limited) = 0;

    // Stores the state mutex, creates the request mutex, copies the parameters.
    int Initialize(const KivBasCommConnectionParameters& parameters, KivBasSyncMutex* stateMutex);
    ConnectionState GetState();
    const KivBasCommConnectionParameters& GetConnectionParameters() const { return m_parameters; }
    // Held for one whole command/response exchange.
    KivBasSyncMutex& GetRequestMutex() { return m_requestMutex; }

protected:
    KivBasSyncMutex m_requestMutex;
    KivBasSyncMutex* m_stateMutex = nullptr;
    KivBasCommConnectionParameters m_parameters;
    ConnectionState m_state = NotConnected;
};

// Whoever uses a registry connection for a path: told, on the worker thread and
// with the client mutex held, when the connection's state changes, and (for
// the store root) when a closed connection was replaced by a new one.
class KivBasCommPhysicalConnectionUser {
public:
    virtual void ConnectionStateChanged(KivBasCommPhysicalConnectionBase::ConnectionState state) = 0;
    virtual void ReplaceClosedRootConnection(const KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection) = 0;

protected:
    ~KivBasCommPhysicalConnectionUser() = default;
};

class KivBasCommPhysicalConnections {
public:
    class WorkerThread;

    class PipeConnection : public KivBasCommPhysicalConnectionBase {
    public:
        PipeConnection();
        ~PipeConnection() override;

        int Initialize(const KivBasCommConnectionParameters& parameters, WorkerThread* workerThread);
        void Disconnect() override;
        KivBasCommClientMessageHandler& GetMessageHandler() override { return m_messageHandler; }
        // Opens the socket (once more with "1" appended to the name when
        // access is denied) and runs the client handshake; Connected on success.
        int Connect() override;
        int SetReceiveDeadline(bool limited) override;
        int InitializeLogger(const char* pipeName);

    private:
        int OpenSocket(const char* name);

        KivBasStreamUnixSocket m_socket;
        KivBasCommPipeProtocol::ClientConnectionHandler m_protocolHandler;
        KivBasCommClientMessageHandler m_messageHandler;
        WorkerThread* m_workerThread = nullptr;
    };

    class Element {
    public:
        Element(const KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection, bool root)
            : m_connection(connection), m_root(root)
        {
        }
        bool WantsToBeDeleted() const { return m_users.GetSize() == 0; }
        void ProcessStateChange(KivBasCommPhysicalConnectionBase::ConnectionState state,
                                KivBasCommPhysicalConnections& registry);

        KivBasSmartPointer<KivBasCommPhysicalConnectionBase> m_connection;
        KivBasSet<KivBasCommPhysicalConnectionUser*> m_users;
        KivBasCommPhysicalConnectionBase::ConnectionState m_lastState = KivBasCommPhysicalConnectionBase::NotConnected;
        bool m_root;
    };

    class WorkerThread : public KivBasThread {
    public:
        explicit WorkerThread(KivBasCommPhysicalConnections& registry);
        ~WorkerThread() override;

        int Initialize();
        int EnableProcessing();
        void DisableProcessing();
        void ScheduleProcessing();
        void ScheduleProcessingNolock();
        bool TerminateProcessing();
        bool TerminateProcessingNolock();
        int ThreadProcedure() override;
        KivBasSyncMutex& GetWorkerMutex() { return m_workerMutex; }

    private:
        KivBasCommPhysicalConnections& m_registry;
        KivBasSrvSyncEvent m_wakeUp;
        bool m_enabled = false;
        // Written under the worker mutex; the thread reads it without, since
        // ScheduleProcessingNolock may wait for the thread's end holding it.
        std::atomic<bool> m_running{false};
        bool m_joinPending = false;
        KivBasSyncMutex m_workerMutex;
    };

    using ElementMap = KivBasMap<KivBasCommConnectionParameters, KivBasSmartPointer<Element>>;

    explicit KivBasCommPhysicalConnections(KivBasSyncMutex& clientMutex);
    ~KivBasCommPhysicalConnections();

    int Initialize(KivBasLoggerBase* logger);
    int Start();
    void Stop();

    // The caller holds the client mutex. A new connection is tried once at
    // once; when that fails the worker thread retries. The existing connection
    // of the pipe is handed out whatever its state.
    int GetOrCreateConnection(const KivBasCommConnectionParameters& parameters,
                              KivBasCommPhysicalConnectionUser* user,
                              KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection, bool root);
    void ReleaseConnection(const KivBasCommConnectionParameters& parameters, KivBasCommPhysicalConnectionUser* user);
    // A new connection object, not connected; only pipes are supported.
    int CreateConnection(const KivBasCommConnectionParameters& parameters,
                         KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection);

    void Process(bool periodic);
    void ProcessStateChanges();
    void CleanupAndSchedule(bool& again);

    WorkerThread& GetWorkerThread() { return m_worker; }
    KivBasLoggerBase* GetLogger() const { return m_logger; }

private:
    WorkerThread m_worker;
    ElementMap m_elements;
    KivBasSyncMutex& m_clientMutex;
    bool m_processing = false;
    KivBasLoggerBase* m_logger = nullptr;
};

// The connection that currently serves one path, as a stream connection holds
// it; told of changes through the connection-update callback.
class KivBasCommPhysicalConnectionHandler : public KivBasCommAssociativeMemoryConnectionUpdateCallback {
public:
    KivBasCommPhysicalConnectionHandler() = default;
    ~KivBasCommPhysicalConnectionHandler();

    // Creates the mutex anew.
    int Initialize();
    void ConnectionEstablished(const KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection) override;
    void ConnectionClosed() override;
    bool IsOnline();
    // A counted copy of the held connection; KIV_E_NOT_CONNECTED without one.
    int GetConnection(KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection);

private:
    KivBasSyncMutex m_mutex;
    KivBasSmartPointer<KivBasCommPhysicalConnectionBase> m_connection;
};

}  // namespace detail
