// Listening sockets in the poll loop: creating and binding them (a stale pipe
// socket file is replaced), accepting one connection per readiness, pausing
// for the connection limiter or for a lack of descriptors, and stopping.
#include "base/server/KivBasSrvConnListener.h"

#include "base/server/KivBasSrvConnection.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace {
// The socket file of a Unix-domain address, or an empty text.
void SocketPath(const KivBasSocketAddress& address, KivBasStringBase<char>& path)
{
    if (address.GetFamily() != KivBasSocketAddress::FamilyUnix || address.ToString(path, false) < 0)
        path.Clear();
}

// Removes a socket file; anything else at that path is left alone, so a
// mistaken name never deletes a file that holds data.
void RemoveSocketFile(const KivBasStringBase<char>& path)
{
    struct stat status;
    if (!path.IsEmpty() && lstat(path.GetValue(), &status) == 0 && S_ISSOCK(status.st_mode))
        unlink(path.GetValue());
}

bool IsPassingAcceptError(int value)
{
    return value == EINTR || value == EAGAIN || value == EWOULDBLOCK || value == ECONNABORTED || value == EPROTO;
}

bool IsResourceAcceptError(int value)
{
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}
}  // namespace

KivBasSrvSocketListener::~KivBasSrvSocketListener()
{
    if (m_pauseTimer != nullptr) {
        m_pauseTimer->Stop();
        delete m_pauseTimer;
    }
    CloseSocket();
}

int KivBasSrvSocketListener::SetListeningAddress(const KivBasSocketAddress& address)
{
    m_listeningAddress = address;
    return KIV_OK;
}

bool KivBasSrvSocketListener::IsDescriptorTransportAllowed() const
{
    return m_listeningAddress.GetFamily() == KivBasSocketAddress::FamilyUnix;
}

int KivBasSrvSocketListener::CreateSocket()
{
    m_descriptor = socket(m_listeningAddress.GetDomain(), m_listeningAddress.GetNativeType() | SOCK_CLOEXEC,
                          m_listeningAddress.GetNativeProtocol());
    if (m_descriptor == -1)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    const int on = 1;
    if (setsockopt(m_descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1) {
        const int result = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
        CloseSocket();
        return result;
    }
    if (m_listeningAddress.GetFamily() == KivBasSocketAddress::FamilyUnix) {
        KivBasStringBase<char> path;
        const int result = m_listeningAddress.ToString(path, false);
        if (result < 0) {
            CloseSocket();
            return result;
        }
        // A socket file left by an earlier process would block bind.
        RemoveSocketFile(path);
    }
    if (bind(m_descriptor, m_listeningAddress.GetSockaddr(), m_listeningAddress.GetSocklen()) == -1) {
        const int result = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
        // Not ours yet: the file at the path must survive the close.
        ::close(m_descriptor);
        m_descriptor = -1;
        return result;
    }
    return KIV_OK;
}

int KivBasSrvSocketListener::Listen()
{
    if (listen(m_descriptor, static_cast<int>(m_backlog)) == -1) {
        const int result = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
        CloseSocket();
        return result;
    }
    return KIV_OK;
}

int KivBasSrvSocketListener::BeforeStart()
{
    const int result = CreateSocket();
    if (result < 0)
        return result;
    return Listen();
}

int KivBasSrvSocketListener::AfterStop()
{
    CloseSocket();
    return KIV_OK;
}

void KivBasSrvSocketListener::CloseSocket()
{
    if (m_descriptor == -1)
        return;
    KivBasStringBase<char> path;
    SocketPath(m_listeningAddress, path);
    RemoveSocketFile(path);
    ::close(m_descriptor);
    m_descriptor = -1;
}

int KivBasSrvSocketListener::Start()
{
    int result = BeforeStart();
    if (result < 0) {
        CloseSocket();
        return result;
    }
    m_acceptEvent = new (std::nothrow) KivBasSrvEvent(m_descriptor);
    if (m_acceptEvent == nullptr) {
        CloseSocket();
        return KIV_E_OUT_OF_MEMORY;
    }
    m_acceptEvent->CreateEvent(KivBasSrvEvent::EventAccept, this);
    result = m_eventManager->AddEvent(m_acceptEvent);
    if (result < 0) {
        delete m_acceptEvent;
        m_acceptEvent = nullptr;
        CloseSocket();
        return result;
    }
    m_accepting = true;
    return KIV_OK;
}

int KivBasSrvSocketListener::Stop()
{
    if (m_acceptEvent == nullptr)
        return KIV_OK;
    if (m_connectionLimiter != nullptr)
        m_connectionLimiter->UnregisterWaiting(this);
    if (m_pauseTimer != nullptr)
        m_pauseTimer->Stop();
    DropAcceptEvent();
    const int result = AfterStop();
    if (result < 0)
        CloseSocket();
    return result;
}

void KivBasSrvSocketListener::DropAcceptEvent()
{
    if (m_acceptEvent == nullptr)
        return;
    if (m_accepting)
        m_eventManager->RemoveEvent(m_acceptEvent);
    delete m_acceptEvent;
    m_acceptEvent = nullptr;
    m_accepting = false;
}

void KivBasSrvSocketListener::Fail(int code)
{
    CloseSocket();
    DropAcceptEvent();
    if (m_callback != nullptr)
        m_callback->ListeningFailed(code);
}

int KivBasSrvSocketListener::ContinueListening()
{
    if (m_acceptEvent == nullptr || m_accepting)
        return KIV_OK;
    const int result = m_eventManager->AddEvent(m_acceptEvent);
    if (result < 0) {
        Fail(result);
        return result;
    }
    m_accepting = true;
    return KIV_OK;
}

void KivBasSrvSocketListener::PauseForResources()
{
    if (m_pauseTimer == nullptr) {
        m_pauseTimer = new (std::nothrow) KivBasTimer(m_eventManager);
        if (m_pauseTimer == nullptr) {
            Fail(KIV_E_OUT_OF_MEMORY);
            return;
        }
    }
    m_pauseTimer->Stop();
    const int result = m_pauseTimer->Start(RESOURCE_PAUSE_MS, this, nullptr);
    if (result < 0) {
        Fail(result);
        return;
    }
    m_eventManager->RemoveEvent(m_acceptEvent);
    m_accepting = false;
}

bool KivBasSrvSocketListener::IsShortOfDescriptors() const
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return false;
    // The kernel hands out the lowest free descriptor, so every one below it
    // is in use. Waiting here instead of running into EMFILE keeps the
    // client in the backlog rather than accepting and dropping it.
    const int lowest = fcntl(m_descriptor, F_DUPFD_CLOEXEC, 0);
    if (lowest == -1)
        return true;
    ::close(lowest);
    return static_cast<rlim_t>(lowest) + m_descriptorReserve >= limit.rlim_cur;
}

int KivBasSrvSocketListener::OnTimerExpired(void*)
{
    if (m_pauseTimer != nullptr)
        m_pauseTimer->Stop();
    return ContinueListening();
}

int KivBasSrvSocketListener::Handle(KivBasSrvEvent* event)
{
    if (event == nullptr || event != m_acceptEvent)
        return KIV_OK;
    if (IsShortOfDescriptors()) {
        PauseForResources();
        return KIV_OK;
    }
    const int accepted = accept4(m_descriptor, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted == -1) {
        const int value = errno;
        // A client that gave up, or a wake-up with nothing left, changes
        // nothing; a lack of descriptors or buffers passes with time. Neither
        // may end a daemon's server.
        if (IsPassingAcceptError(value))
            return KIV_OK;
        if (IsResourceAcceptError(value)) {
            PauseForResources();
            return KIV_OK;
        }
        Fail(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, value));
        return KIV_OK;
    }
    KivBasSrvSocketConnection::SendWithoutDelay(accepted, m_listeningAddress.GetDomain());
    KivBasSrvSocketConnection* connection =
        new (std::nothrow) KivBasSrvSocketConnection(accepted, IsDescriptorTransportAllowed());
    if (connection == nullptr) {
        ::close(accepted);
        Fail(KIV_E_OUT_OF_MEMORY);
        return KIV_OK;
    }
    connection->SetConnectionLimiter(m_connectionLimiter);
    // accept4 made the socket non-blocking already.
    int result = KIV_OK;
    // Counted before the server manager sees it: a connection that the
    // manager refuses at once is released through its close, and a release
    // ahead of its registration would leave the count one too high for good.
    bool keepAccepting = true;
    if (m_connectionLimiter != nullptr)
        result = m_connectionLimiter->RegisterConnection(this, keepAccepting);
    m_callback->HandleNewConnection(connection, m_tag);
    if (result < 0) {
        Fail(result);
        return KIV_OK;
    }
    if (!keepAccepting) {
        // Further clients wait in the backlog until the limiter resumes us.
        m_eventManager->RemoveEvent(m_acceptEvent);
        m_accepting = false;
    }
    return KIV_OK;
}

int KivBasSrvPipeParameters::Initialize(const char* pipeName, const KivBasSecurityDescriptor* descriptor,
                                        unsigned int backlog, unsigned int secondCount, bool flag,
                                        KivBasPipeDirectionMode directionMode, KivBasPipeReadMode readMode,
                                        KivBasPipeWriteMode writeMode, unsigned int firstBufferSize,
                                        unsigned int secondBufferSize, int lastValue)
{
    int result;
    if (descriptor != nullptr) {
        result = m_securityDescriptor.Assign(*descriptor);
    } else {
        KivBasSecurityDescriptor::AccessControlEntry everybody;
        everybody.entity = KivBasSecurityDescriptor::EntityEveryone;
        everybody.rights = KivBasFlags<KivBasSecurityDescriptor::Right>(KivBasSecurityDescriptor::RightRead |
                                                                         KivBasSecurityDescriptor::RightWrite);
        result = m_securityDescriptor.Initialize(&everybody, 1);
    }
    if (result < 0)
        return result;
    m_backlog = backlog;
    m_secondCount = secondCount;
    m_flag = flag;
    m_directionMode = directionMode;
    m_readMode = readMode;
    m_writeMode = writeMode;
    m_firstBufferSize = firstBufferSize;
    m_secondBufferSize = secondBufferSize;
    m_lastValue = lastValue;
    return m_pipeName.Assign(pipeName != nullptr ? pipeName : "");
}

int KivBasSrvPipeListener::SetParameters(const KivBasSrvPipeParameters& parameters)
{
    KivBasSocketAddress address;
    int result = KivBasSrvMakePipeAddress(parameters.GetPipeName().GetValue(), address);
    if (result < 0)
        return result;
    result = m_pipeName.Assign(parameters.GetPipeName());
    if (result < 0)
        return result;
    SetListeningAddress(address);
    SetListenBacklog(parameters.GetBacklog());
    return m_securityDescriptor.Assign(parameters.GetSecurityDescriptor());
}

int KivBasSrvPipeListener::BeforeStart()
{
    int result = CreateSocket();
    if (result < 0)
        return result;
    KivBasStringBase<char> path;
    result = GetListeningAddress().ToString(path, false);
    if (result >= 0)
        result = m_securityDescriptor.ApplyToPath(path.GetValue());
    if (result < 0)
        return result;
    return Listen();
}
