// The milter's life cycle around libmilter's process-wide state, and the
// filter description with its callbacks.
#include "tcpd/frontends/TcpdMilter.h"

#include <libmilter/mfapi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "base/server/KivBasSrvLogRecord.h"

// The description below is laid out for this version of libmilter's interface.
static_assert(SMFI_VERSION == 0x01000001, "the filter description is written for libmilter API 0x01000001");

namespace {

char FILTER_NAME[] = "kivdmilter";
// Add headers, change the body, add and delete recipients, change headers,
// quarantine.
constexpr unsigned long FILTER_FLAGS =
    SMFIF_ADDHDRS | SMFIF_CHGBODY | SMFIF_ADDRCPT | SMFIF_DELRCPT | SMFIF_CHGHDRS | SMFIF_QUARANTINE;
static_assert(FILTER_FLAGS == 0x3f);

// The socket prefix that names a Unix-domain socket's path.
constexpr char LOCAL_SOCKET_PREFIX[] = "local:";

// The milter libmilter's callbacks reach: set by Initialize before the main
// loop starts, cleared by Stop after it ended.
std::atomic<TcpdMilter*> g_milter{nullptr};

}  // namespace

namespace detail {

struct TcpdMilterCallbacks {
    static sfsistat Continue(SMFICTX*) { return SMFIS_CONTINUE; }
    static sfsistat Connect(SMFICTX*, char*, _SOCK_ADDR*) { return SMFIS_CONTINUE; }
    static sfsistat Text(SMFICTX*, char*) { return SMFIS_CONTINUE; }
    static sfsistat Arguments(SMFICTX*, char**) { return SMFIS_CONTINUE; }
    static sfsistat Header(SMFICTX*, char*, char*) { return SMFIS_CONTINUE; }
    static sfsistat Body(SMFICTX*, unsigned char*, size_t) { return SMFIS_CONTINUE; }
    // No mail is checked yet: the MTA keeps it and tries again.
    static sfsistat EndOfMessage(SMFICTX*)
    {
        const TcpdMilter* milter = g_milter.load();
        KIV_SRV_LOG(milter != nullptr ? milter->m_logger : nullptr, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_WARN,
                    KivLogInt32(SMFIS_TEMPFAIL));
        return SMFIS_TEMPFAIL;
    }
};

}  // namespace detail

namespace {

using Callbacks = detail::TcpdMilterCallbacks;

smfiDesc FilterDescription()
{
    smfiDesc description{};
    description.xxfi_name = FILTER_NAME;
    description.xxfi_version = SMFI_VERSION;
    description.xxfi_flags = FILTER_FLAGS;
    description.xxfi_connect = Callbacks::Connect;
    description.xxfi_helo = Callbacks::Text;
    description.xxfi_envfrom = Callbacks::Arguments;
    description.xxfi_envrcpt = Callbacks::Arguments;
    description.xxfi_header = Callbacks::Header;
    description.xxfi_eoh = Callbacks::Continue;
    description.xxfi_body = Callbacks::Body;
    description.xxfi_eom = Callbacks::EndOfMessage;
    description.xxfi_abort = Callbacks::Continue;
    description.xxfi_close = Callbacks::Continue;
    return description;
}

// A socket file left by an earlier run goes; any other file of that name
// stays, and opening the socket fails on it.
void RemoveStaleSocket(const char* socket)
{
    if (std::strncmp(socket, LOCAL_SOCKET_PREFIX, sizeof LOCAL_SOCKET_PREFIX - 1) != 0)
        return;
    const char* path = socket + sizeof LOCAL_SOCKET_PREFIX - 1;
    struct stat status;
    if (lstat(path, &status) == 0 && S_ISSOCK(status.st_mode))
        unlink(path);
}

}  // namespace

TcpdMilter::TcpdMilter(ITcpdMilterOwner* owner) : KivBasThread(nullptr), m_owner(owner) {}

TcpdMilter::~TcpdMilter() { Stop(); }

int TcpdMilter::Initialize()
{
    if (m_initialized)
        return KIV_E_TCPD_WRONG_STATE;
    m_logger = m_owner->GetTypedLogger();
    const char* socket = m_owner->GetMilterSocket();
    if (socket == nullptr || socket[0] == '\0') {
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(KIV_E_TCPD_FAILURE));
        return KIV_E_TCPD_FAILURE;
    }
    int result = m_socket.Assign(socket);
    if (KIV_SUCCEEDED(result))
        result = KivBasThread::Initialize();
    if (KIV_FAILED(result)) {
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(result));
        return result;
    }
    RemoveStaleSocket(socket);
    if (smfi_setconn(m_socket.Begin()) != MI_SUCCESS) {
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogString(socket),
                    KivLogErrorCode(KIV_E_TCPD_MILTER_SOCKET));
        return KIV_E_TCPD_MILTER_SOCKET;
    }
    g_milter.store(this);
    if (smfi_register(FilterDescription()) == MI_FAILURE) {
        g_milter.store(nullptr);
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR,
                    KivLogErrorCode(KIV_E_TCPD_MILTER_REGISTER));
        return KIV_E_TCPD_MILTER_REGISTER;
    }
    // Its answer only says whether the value was taken; any value is.
    smfi_settimeout(m_owner->GetMilterTimeout());
    // Opened here rather than in the main loop, so that a socket that cannot
    // be opened switches the milter off at start-up instead of later.
    if (smfi_opensocket(false) != MI_SUCCESS) {
        g_milter.store(nullptr);
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogString(socket),
                    KivLogErrorCode(KIV_E_TCPD_MILTER_SOCKET));
        return KIV_E_TCPD_MILTER_SOCKET;
    }
    m_stopping.store(false);
    m_initialized = true;
    return KIV_OK;
}

int TcpdMilter::Start()
{
    if (!m_initialized) {
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(KIV_E_TCPD_WRONG_STATE));
        return KIV_E_TCPD_WRONG_STATE;
    }
    return StartThread(KivBasPlatform::PRIORITY_NORMAL, nullptr, ThreadFlagDefault);
}

int TcpdMilter::ThreadProcedure()
{
    const int answer = smfi_main();
    if (!m_stopping.load()) {
        // libmilter ended its loop on its own, on a signal it took: the daemon
        // must not go on with a front end that is gone.
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogInt32(answer));
        m_owner->RequestStop();
    }
    if (answer == MI_FAILURE) {
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(KIV_E_TCPD_NO_RESULT));
        return KIV_E_TCPD_NO_RESULT;
    }
    return KIV_OK;
}

int TcpdMilter::Stop()
{
    if (!m_initialized)
        return KIV_OK;
    m_stopping.store(true);
    smfi_stop();
    const int result = StopThread(STOP_WAIT_MS);
    if (result != KIV_OK)
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(result));
    g_milter.store(nullptr);
    m_initialized = false;
    return result;
}
