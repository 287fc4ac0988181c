// Physical connections: the pipe connection's connect and disconnect, the
// registry's map of connections by pipe name, and the worker thread's passes.
#include "base/comm/KivBasCommPhysicalConnections.h"

#include "base/server/KivBasSrvLockGuard.h"

#include <new>
#include <sys/socket.h>
#include <sys/time.h>

namespace detail {

namespace {

using MutexGuard = KivBasSrvLockGuard<KivBasSyncMutex>;
using State = KivBasCommPhysicalConnectionBase::ConnectionState;

// Appended to a pipe name whose socket refuses us: the server listens there too.
constexpr char ACCESS_DENIED_PIPE_SUFFIX[] = "1";

// Read each time a deadline is put on a socket, so a new value reaches sockets opened later, and
// an open one only through SetReceiveDeadline(true).
std::atomic<int> g_socketDeadline{KIV_COMM_SOCKET_DEADLINE_MS};

// Splits the milliseconds into whole seconds and leftover microseconds: 2500 becomes 2 s and
// 500000 us. Zero gives an all-zero timeval, which the socket layer takes as no limit.
int SetSocketTimeout(int descriptor, int option, int milliseconds)
{
    timeval limit{};
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (milliseconds % 1000) * 1000;
    if (setsockopt(descriptor, SOL_SOCKET, option, &limit, sizeof limit) != 0) {
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    }
    return KIV_OK;
}

}  // namespace

void KivBasCommSetSocketDeadline(int milliseconds)
{
    // Relaxed order is enough because the number stands alone and publishes no other data.
    g_socketDeadline.store(milliseconds, std::memory_order_relaxed);
}

int KivBasCommGetSocketDeadline()
{
    return g_socketDeadline.load(std::memory_order_relaxed);
}

// ---- connection base

KivBasCommPhysicalConnectionBase::~KivBasCommPhysicalConnectionBase()
{
    // Initialize may have failed or never run, so only a mutex that was created is destroyed.
    if (m_requestMutex.Initialized()) {
        m_requestMutex.Destroy();
    }
}

int KivBasCommPhysicalConnectionBase::Initialize(const KivBasCommConnectionParameters& parameters,
                                                 KivBasSyncMutex* stateMutex)
{
    // Borrowed, not owned: whoever passes the mutex must keep it alive as long as the state is
    // read or changed.
    m_stateMutex = stateMutex;
    const int result = m_requestMutex.Create(false);
    return KIV_FAILED(result) ? result : m_parameters.Assign(parameters);
}

State KivBasCommPhysicalConnectionBase::GetState()
{
    MutexGuard guard(*m_stateMutex, MutexGuard::MustAcquire);
    return m_state;
}

// ---- pipe connection

KivBasCommPhysicalConnections::PipeConnection::PipeConnection()
    : m_protocolHandler(m_socket), m_messageHandler(m_protocolHandler, this)
{
}

KivBasCommPhysicalConnections::PipeConnection::~PipeConnection() = default;

int KivBasCommPhysicalConnections::PipeConnection::Initialize(const KivBasCommConnectionParameters& parameters,
                                                              WorkerThread* workerThread)
{
    m_workerThread = workerThread;
    // The state shares the worker's mutex, so Disconnect can change it and schedule the worker in
    // one locked step.
    return KivBasCommPhysicalConnectionBase::Initialize(parameters, &workerThread->GetWorkerMutex());
}

int KivBasCommPhysicalConnections::PipeConnection::OpenSocket(const char* name)
{
    int result = m_socket.Open(name, true, nullptr);
    if (KIV_FAILED(result)) {
        return result;
    }
    // The exchanges block on the socket with deadlines of the kernel's.
    result = m_socket.SetNonBlockingMode(false);
    const int deadline = KivBasCommGetSocketDeadline();
    if (KIV_SUCCEEDED(result)) {
        result = SetSocketTimeout(m_socket.GetDescriptor(), SO_SNDTIMEO, deadline);
    }
    if (KIV_SUCCEEDED(result)) {
        result = SetSocketTimeout(m_socket.GetDescriptor(), SO_RCVTIMEO, deadline);
    }
    // An open socket without both deadlines could block an exchange for good, so it is closed and
    // the caller sees a plain failure.
    if (KIV_FAILED(result)) {
        m_socket.Close();
    }
    return result;
}

int KivBasCommPhysicalConnections::PipeConnection::Connect()
{
    const KivBasStringBase<char>& pipeName = m_parameters.GetPipeConnectionPipeName();
    int result = OpenSocket(pipeName.GetValue());
    // Only a refusal leads to the second name, so "store" is followed by "store1"; other errors
    // return at once. The parameters keep the first name, so the registry's key does not change.
    if (result == KIV_E_ACCESS_DENIED) {
        KivBasStringBase<char> other;
        result = other.Assign(pipeName);
        if (KIV_SUCCEEDED(result)) {
            result = other.Append(ACCESS_DENIED_PIPE_SUFFIX);
        }
        if (KIV_SUCCEEDED(result)) {
            result = OpenSocket(other.GetValue());
        }
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    InitializeLogger(pipeName.GetValue());
    result = m_protocolHandler.InitializeProtocol(KIV_COMM_PROTOCOL_VERSION, 0);
    // The state becomes Connected only once the protocol is set up. After a failure it stays as it
    // was, so a NotConnected connection is still picked up by the next periodic pass.
    if (KIV_SUCCEEDED(result)) {
        // Written without the worker mutex: Connect runs under the client
        // mutex, as does every pass that reads the state.
        MutexGuard guard(*m_stateMutex, MutexGuard::MustAcquire);
        m_state = Connected;
    }
    return result;
}

// Marks the connection Closed and wakes the worker; users are told in a pass of the worker, not
// inside this call. A repeated call finds Closed already set and schedules nothing.
void KivBasCommPhysicalConnections::PipeConnection::Disconnect()
{
    MutexGuard guard(*m_stateMutex, MutexGuard::MustAcquire);
    const State previous = m_state;
    m_state = Closed;
    if (previous != Closed) {
        m_workerThread->ScheduleProcessingNolock();
    }
}

// Passing false sets a limit of 0, so receives wait without end; the send deadline from OpenSocket
// stays in force.
int KivBasCommPhysicalConnections::PipeConnection::SetReceiveDeadline(bool limited)
{
    return SetSocketTimeout(m_socket.GetDescriptor(), SO_RCVTIMEO, limited ? KivBasCommGetSocketDeadline() : 0);
}

int KivBasCommPhysicalConnections::PipeConnection::InitializeLogger(const char*)
{
    return KIV_OK;
}

// ---- registry element

void KivBasCommPhysicalConnections::Element::ProcessStateChange(State state, KivBasCommPhysicalConnections& registry)
{
    // Users may release the connection from inside their calls, which removes
    // them from the set: walk a copy, skipping those already gone.
    KivBasSet<KivBasCommPhysicalConnectionUser*> users;
    if (KIV_FAILED(users.Assign(m_users))) {
        // Without memory for the copy the change stays unreported; the next
        // pass tries again.
        registry.GetWorkerThread().ScheduleProcessing();
        return;
    }
    // A closed root connection is replaced instead of being reported as closed. Its users get the
    // new object through ReplaceClosedRootConnection, while users of other connections get
    // ConnectionStateChanged(Closed).
    if (m_root && state == KivBasCommPhysicalConnectionBase::Closed) {
        KivBasSmartPointer<KivBasCommPhysicalConnectionBase> replacement;
        if (KIV_FAILED(registry.CreateConnection(m_connection->GetConnectionParameters(), replacement))) {
            registry.GetWorkerThread().ScheduleProcessing();
            return;
        }
        m_connection = replacement;
        // The new connection starts a fresh history, so reaching Connected will count as a change
        // to report.
        m_lastState = KivBasCommPhysicalConnectionBase::NotConnected;
        for (KivBasSet<KivBasCommPhysicalConnectionUser*>::ConstIterator it = users.Begin(); it != users.End(); ++it) {
            if (m_users.Exists(*it)) {
                (*it)->ReplaceClosedRootConnection(m_connection);
            }
        }
        // The result is left to the state. Success makes Connected differ from the last state
        // NotConnected, which the next round in Process reports; failure leaves both NotConnected,
        // which a periodic pass retries.
        m_connection->Connect();
        registry.GetWorkerThread().ScheduleProcessing();
        return;
    }
    for (KivBasSet<KivBasCommPhysicalConnectionUser*>::ConstIterator it = users.Begin(); it != users.End(); ++it) {
        if (m_users.Exists(*it)) {
            (*it)->ConnectionStateChanged(state);
        }
    }
    // Keeps the state that was reported, not the present one: if it moved on during the callbacks,
    // the difference remains and a later round reports it.
    m_lastState = state;
}

// ---- worker thread

KivBasCommPhysicalConnections::WorkerThread::WorkerThread(KivBasCommPhysicalConnections& registry)
    : KivBasThread(nullptr), m_registry(registry)
{
}

KivBasCommPhysicalConnections::WorkerThread::~WorkerThread()
{
    // The thread uses the event and the mutex, so it must be stopped before they are destroyed.
    if (m_enabled) {
        DisableProcessing();
    }
    m_wakeUp.Destroy();
    if (m_workerMutex.Initialized()) {
        m_workerMutex.Destroy();
    }
}

int KivBasCommPhysicalConnections::WorkerThread::Initialize()
{
    int result = m_workerMutex.Create(false);
    if (KIV_SUCCEEDED(result)) {
        result = m_wakeUp.Create(KivBasSyncEvent::ManualReset, false);
    }
    if (KIV_SUCCEEDED(result)) {
        result = KivBasThread::Initialize();
    }
    return KIV_FAILED(result) ? result : KIV_OK;
}

// Only permits processing; the thread itself starts with the first request to
// ScheduleProcessingNolock.
int KivBasCommPhysicalConnections::WorkerThread::EnableProcessing()
{
    MutexGuard guard(m_workerMutex, MutexGuard::MustAcquire);
    m_enabled = true;
    return KIV_OK;
}

// Stops the worker and waits for it. The caller must not hold the client mutex, because a pass in
// progress needs it to finish and the wait would never end.
void KivBasCommPhysicalConnections::WorkerThread::DisableProcessing()
{
    bool wait = false;
    {
        MutexGuard guard(m_workerMutex, MutexGuard::MustAcquire);
        m_enabled = false;
        if (m_running) {
            m_wakeUp.Set();
            wait = true;
        } else {
            // The thread may have ended by itself through TerminateProcessingNolock; it still has
            // to be joined.
            wait = m_joinPending;
        }
        m_joinPending = false;
        m_running = false;
    }
    // Joined only after the worker mutex is released, as a pass that is still running takes that
    // mutex.
    if (wait && IsInitialized()) {
        StopThread(-1);
    }
}

void KivBasCommPhysicalConnections::WorkerThread::ScheduleProcessing()
{
    MutexGuard guard(m_workerMutex, MutexGuard::MustAcquire);
    ScheduleProcessingNolock();
}

// The caller holds the worker mutex. A running thread is woken, otherwise a new one is started; a
// request made while processing is disabled is dropped, not queued.
void KivBasCommPhysicalConnections::WorkerThread::ScheduleProcessingNolock()
{
    if (m_running) {
        m_wakeUp.Set();
        return;
    }
    if (!m_enabled) {
        return;
    }
    // The old thread is joined before m_running is set again, or it could read true on its way out
    // and carry on beside the new one.
    if (m_joinPending) {
        m_joinPending = false;
        // The finished thread needs neither mutex any more.
        if (IsInitialized()) {
            StopThread(-1);
        }
    }
    m_running = true;
    if (KIV_FAILED(StartThread(KivBasPlatform::PRIORITY_NORMAL, nullptr,
                               KivBasFlags<ThreadFlag>(ThreadFlagDefault)))) {
        // Cleared so that the next request tries to start the thread again instead of signalling
        // one that does not exist.
        m_running = false;
    }
}

bool KivBasCommPhysicalConnections::WorkerThread::TerminateProcessing()
{
    MutexGuard guard(m_workerMutex, MutexGuard::MustAcquire);
    return TerminateProcessingNolock();
}

// Marks the thread as finished while it is still on its way out; m_joinPending leaves the join to
// the next start or to DisableProcessing. Returns false when processing had already ended.
bool KivBasCommPhysicalConnections::WorkerThread::TerminateProcessingNolock()
{
    if (!m_running) {
        return false;
    }
    m_running = false;
    m_joinPending = true;
    return true;
}

int KivBasCommPhysicalConnections::WorkerThread::ThreadProcedure()
{
    // The first pass counts as periodic, so a connection whose first attempt failed is retried at
    // once rather than after a full interval.
    bool periodic = true;
    int result = KIV_OK;
    for (;;) {
        m_wakeUp.Reset();
        m_registry.Process(periodic);
        periodic = false;
        // The pass may have ended processing itself through CleanupAndSchedule, or
        // DisableProcessing may have done so meanwhile.
        if (!m_running) {
            return result;
        }
        m_wakeUp.Reset();
        result = m_wakeUp.Wait(KIV_COMM_RECONNECT_INTERVAL_MS);
        if (!m_running) {
            return result;
        }
        // Only a wait that ran its full time leads to reconnect attempts; a wake-up through the
        // event just handles state changes.
        if (result == KIV_W_TIMEOUT) {
            periodic = true;
        }
    }
}

// ---- registry

KivBasCommPhysicalConnections::KivBasCommPhysicalConnections(KivBasSyncMutex& clientMutex)
    : m_worker(*this), m_clientMutex(clientMutex)
{
}

KivBasCommPhysicalConnections::~KivBasCommPhysicalConnections()
{
    // A pass still running would walk the map that goes next.
    m_worker.DisableProcessing();
}

int KivBasCommPhysicalConnections::Initialize(KivBasLoggerBase* logger)
{
    m_logger = logger;
    return m_worker.Initialize();
}

int KivBasCommPhysicalConnections::Start()
{
    return m_worker.EnableProcessing();
}

void KivBasCommPhysicalConnections::Stop()
{
    m_worker.DisableProcessing();
}

int KivBasCommPhysicalConnections::CreateConnection(const KivBasCommConnectionParameters& parameters,
                                                    KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection)
{
    if (!parameters.IsPipeConnection()) {
        return KIV_E_NO_PIPE_NAME;
    }
    PipeConnection* pipe = new (std::nothrow) PipeConnection;
    if (pipe == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    KivBasSmartPointer<KivBasCommPhysicalConnectionBase> created;
    int result = created.Attach(pipe);
    if (KIV_FAILED(result)) {
        return result;
    }
    // Set before Initialize runs, so after a failure the output can hold a connection that is not
    // usable. Both callers pass a local pointer and drop it in that case.
    connection = created;
    return pipe->Initialize(parameters, &m_worker);
}

// Shares one connection among all users with equal parameters. KIV_OK does not mean connected: a
// failed first attempt still returns the connection, and the worker keeps trying, so the caller
// has to check the state.
int KivBasCommPhysicalConnections::GetOrCreateConnection(
    const KivBasCommConnectionParameters& parameters, KivBasCommPhysicalConnectionUser* user,
    KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection, bool root)
{
    if (KivBasSmartPointer<Element>* found = m_elements.FindValue(parameters)) {
        // The user set takes part in the element's lifetime, so the user is entered before the
        // connection is handed out.
        const int result = (*found)->m_users.Insert(user);
        if (KIV_FAILED(result)) {
            return result;
        }
        connection = (*found)->m_connection;
        return KIV_OK;
    }
    KivBasSmartPointer<KivBasCommPhysicalConnectionBase> created;
    int result = CreateConnection(parameters, created);
    if (KIV_FAILED(result)) {
        return result;
    }
    Element* raw = new (std::nothrow) Element(created, root);
    if (raw == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    KivBasSmartPointer<Element> element;
    result = element.Attach(raw);
    if (KIV_SUCCEEDED(result)) {
        result = element->m_users.Insert(user);
    }
    if (KIV_SUCCEEDED(result)) {
        result = m_elements.Insert(parameters, element);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    // The element is already in the map, so a failed attempt is found and retried by the worker's
    // passes.
    created->Connect();
    if (created->GetState() == KivBasCommPhysicalConnectionBase::Connected) {
        // The caller reports it; the worker thread has nothing to report.
        element->m_lastState = KivBasCommPhysicalConnectionBase::Connected;
    } else {
        m_worker.ScheduleProcessing();
    }
    connection = created;
    return KIV_OK;
}

void KivBasCommPhysicalConnections::ReleaseConnection(const KivBasCommConnectionParameters& parameters,
                                                      KivBasCommPhysicalConnectionUser* user)
{
    KivBasSmartPointer<Element>* found = m_elements.FindValue(parameters);
    if (found == nullptr) {
        return;
    }
    (*found)->m_users.Remove(user);
    // During a pass the worker is walking the map and may be inside this very element's callbacks,
    // so removal is left to CleanupAndSchedule.
    if (!m_processing && (*found)->WantsToBeDeleted()) {
        m_elements.Remove(parameters);
    }
}

// One pass, run wholly under the client mutex: retry, report, clean up. The worker mutex is taken
// inside it, so code holding the worker mutex must never wait for the client mutex.
void KivBasCommPhysicalConnections::Process(bool periodic)
{
    MutexGuard client(m_clientMutex, MutexGuard::MustAcquire);
    m_processing = true;
    if (periodic) {
        for (ElementMap::Iterator it = m_elements.Begin(); it != m_elements.End(); ++it) {
            Element& element = *it->Value;
            // Closed connections are not reconnected here; ProcessStateChange replaces a closed
            // root and reports the others.
            if (element.m_connection->GetState() == KivBasCommPhysicalConnectionBase::NotConnected &&
                element.m_lastState == KivBasCommPhysicalConnectionBase::NotConnected) {
                element.m_connection->Connect();
            }
        }
    }
    bool again = false;
    // Callbacks and reconnects can cause further changes, so rounds repeat until no change is left
    // that this pass should report.
    do {
        ProcessStateChanges();
        CleanupAndSchedule(again);
    } while (again);
    m_processing = false;
}

void KivBasCommPhysicalConnections::ProcessStateChanges()
{
    for (ElementMap::Iterator it = m_elements.Begin(); it != m_elements.End(); ++it) {
        Element& element = *it->Value;
        // Read once, so the comparison and the report use the same value even if Disconnect runs
        // in between.
        const State state = element.m_connection->GetState();
        if (state != element.m_lastState) {
            element.ProcessStateChange(state, *this);
        }
    }
}

void KivBasCommPhysicalConnections::CleanupAndSchedule(bool& again)
{
    // Held over the whole check so that no Disconnect slips in between reading the states and
    // ending the thread. It is either seen here or finds m_running false and starts a new thread.
    MutexGuard guard(m_worker.GetWorkerMutex(), MutexGuard::MustAcquire);
    again = false;
    bool allConnected = true;
    ElementMap::Iterator it = m_elements.Begin();
    while (it != m_elements.End()) {
        Element& element = *it->Value;
        if (element.WantsToBeDeleted()) {
            ElementMap::Iterator next;
            // Removal invalidates the current position, so the map supplies the next one and the
            // increment below is skipped.
            m_elements.Remove(it, next);
            it = next;
            continue;
        }
        const State state = element.m_connection->GetState();
        if (state != KivBasCommPhysicalConnectionBase::Connected) {
            allConnected = false;
        }
        // A closed root is left for a later pass. If its replacement could not be created,
        // repeating at once would spin here with the client mutex held.
        if (state != element.m_lastState && !(element.m_root && state == KivBasCommPhysicalConnectionBase::Closed)) {
            again = true;
        }
        ++it;
    }
    // With everything connected, or no elements at all, there is nothing to retry and the thread
    // ends; a later Disconnect starts it again. One unconnected element keeps it running for the
    // periodic attempts.
    if (!again && allConnected) {
        m_worker.TerminateProcessingNolock();
    }
}

// ---- connection handler

KivBasCommPhysicalConnectionHandler::~KivBasCommPhysicalConnectionHandler()
{
    // The connection is let go before the mutex that guards it is destroyed.
    KivBasSmartPointer<KivBasCommPhysicalConnectionBase> empty;
    m_connection = empty;
    if (m_mutex.Initialized()) {
        m_mutex.Destroy();
    }
}

int KivBasCommPhysicalConnectionHandler::Initialize()
{
    // A repeated call makes a fresh mutex, so no other thread may be using the handler at that
    // time.
    if (m_mutex.Initialized()) {
        m_mutex.Destroy();
    }
    return m_mutex.Create(false);
}

void KivBasCommPhysicalConnectionHandler::ConnectionEstablished(
    const KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection)
{
    MutexGuard guard(m_mutex, MutexGuard::MustAcquire);
    m_connection = connection;
}

void KivBasCommPhysicalConnectionHandler::ConnectionClosed()
{
    MutexGuard guard(m_mutex, MutexGuard::MustAcquire);
    KivBasSmartPointer<KivBasCommPhysicalConnectionBase> empty;
    m_connection = empty;
}

// Tells whether a connection is held, not what state it is in, and the answer may be outdated on
// return. Code that needs the connection should call GetConnection and check its result.
bool KivBasCommPhysicalConnectionHandler::IsOnline()
{
    MutexGuard guard(m_mutex, MutexGuard::MustAcquire);
    return !m_connection.IsEmpty();
}

int KivBasCommPhysicalConnectionHandler::GetConnection(KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection)
{
    MutexGuard guard(m_mutex, MutexGuard::MustAcquire);
    if (m_connection.IsEmpty()) {
        return KIV_E_NOT_CONNECTED;
    }
    // Copied under the mutex, so the caller's own pointer keeps the connection alive even if
    // ConnectionClosed clears the member right afterwards.
    connection = m_connection;
    return KIV_OK;
}

}  // namespace detail
