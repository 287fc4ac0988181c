// The milter's life cycle around libmilter's process-wide state, the filter
// description, its callbacks and the end of a message.
#include "tcpd/frontends/TcpdMilter.h"

#include <libmilter/mfapi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "base/server/KivBasSrvLogRecord.h"
#include "tcpd/frontends/MilterMailContentChangeCB.h"
#include "tcpd/frontends/TcpdMilterCallbacks.h"
#include "tcpd/frontends/TcpdMilterConnection.h"

// The description below is laid out for this version of libmilter's interface.
static_assert(SMFI_VERSION == 0x01000001, "the filter description is written for libmilter API 0x01000001");

namespace {

// An array that can be written, because libmilter's description takes the name as a plain char
// pointer.
char FILTER_NAME[] = "kivdmilter";
// Add headers, change the body, add and delete recipients, change headers,
// quarantine.
constexpr unsigned long FILTER_FLAGS =
    SMFIF_ADDHDRS | SMFIF_CHGBODY | SMFIF_ADDRCPT | SMFIF_DELRCPT | SMFIF_CHGHDRS | SMFIF_QUARANTINE;
// The six flags are the bits 0x01 to 0x20, which add up to 0x3f; adding or removing a flag above
// means changing this value too.
static_assert(FILTER_FLAGS == 0x3f);

// How a header line is written to the mail file.
constexpr char FIELD_SEPARATOR[] = ": ";
// Written with sizeof minus one, so that CR and LF go out without the terminating zero.
constexpr char LINE_END[] = "\r\n";
// The output file's name is the mail file's with this appended.
constexpr char OUTPUT_SUFFIX[] = ".out";

// The socket prefix that names a Unix-domain socket's path.
constexpr char LOCAL_SOCKET_PREFIX[] = "local:";

// The milter libmilter's callbacks reach: set by Initialize before the main
// loop starts, cleared by Stop after it ended.
std::atomic<TcpdMilter*> g_milter{nullptr};

}  // namespace

namespace detail {

// Null before Connect has stored a record and again after Release; callers have to test for it.
TcpdMilterConnection* TcpdMilterCallbacks::Record(SMFICTX* context)
{
    return static_cast<TcpdMilterConnection*>(smfi_getpriv(context));
}

// Resetting the private pointer keeps a second Release from deleting the record twice: deleting
// null does nothing. Both Connect and Close rely on that.
void TcpdMilterCallbacks::Release(SMFICTX* context)
{
    delete Record(context);
    smfi_setpriv(context, nullptr);
}

// The temporary failure tells the mail server to have the mail tried again later, so a local error
// neither loses it nor lets it through unchecked.
sfsistat TcpdMilterCallbacks::Fail(const TcpdMilter* milter, int result)
{
    KIV_SRV_LOG(milter->m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(result));
    return SMFIS_TEMPFAIL;
}

// The common frame of the callbacks that only feed the record: it runs write when both the milter
// and the record exist, and turns a failure into SMFIS_TEMPFAIL. Without a milter there is no
// logger to reach, so that case is answered without a log entry.
template <typename Write>
sfsistat TcpdMilterCallbacks::With(SMFICTX* context, Write write)
{
    const TcpdMilter* milter = g_milter.load();
    if (milter == nullptr)
        return SMFIS_TEMPFAIL;
    TcpdMilterConnection* record = Record(context);
    if (record == nullptr)
        return Fail(milter, KIV_E_TCPD_WRONG_STATE);
    const int result = write(*record, *milter);
    return KIV_FAILED(result) ? Fail(milter, result) : SMFIS_CONTINUE;
}

sfsistat TcpdMilterCallbacks::Connect(SMFICTX* context, char*, _SOCK_ADDR*)
{
    const TcpdMilter* milter = g_milter.load();
    if (milter == nullptr)
        return SMFIS_TEMPFAIL;
    // A record still attached to this context would leak when smfi_setpriv replaces the pointer
    // below.
    Release(context);
    auto* record = new (std::nothrow) TcpdMilterConnection;
    if (record == nullptr)
        return Fail(milter, KIV_E_TCPD_ALLOCATION);
    int result = record->Renew();
    if (KIV_SUCCEEDED(result) && smfi_setpriv(context, record) != MI_SUCCESS)
        result = KIV_E_TCPD_FAILURE;
    // The record belongs to the context only once smfi_setpriv has taken it. On each failing path
    // it has not, so it is deleted here; after success Release frees it.
    if (KIV_FAILED(result)) {
        delete record;
        return Fail(milter, result);
    }
    return SMFIS_CONTINUE;
}

sfsistat TcpdMilterCallbacks::Helo(SMFICTX* context, char* name)
{
    return With(context, [name](TcpdMilterConnection& record, const TcpdMilter&) { return record.WriteEnvelope(name); });
}

// libmilter passes a null-terminated array: the address first, then any ESMTP parameters. Each is
// written in turn, and the first failure ends the loop.
sfsistat TcpdMilterCallbacks::Sender(SMFICTX* context, char** arguments)
{
    return With(context, [arguments](TcpdMilterConnection& record, const TcpdMilter&) {
        int result = KIV_OK;
        for (char** argument = arguments; KIV_SUCCEEDED(result) && *argument != nullptr; ++argument)
            result = record.WriteEnvelope(*argument);
        return result;
    });
}

sfsistat TcpdMilterCallbacks::Recipient(SMFICTX* context, char** arguments)
{
    return With(context, [arguments](TcpdMilterConnection& record, const TcpdMilter& milter) {
        int result = KIV_OK;
        for (char** argument = arguments; KIV_SUCCEEDED(result) && *argument != nullptr; ++argument)
            result = record.WriteEnvelope(*argument);
        if (KIV_SUCCEEDED(result) && arguments[0] != nullptr) {
            // Only the address is added, not the parameters behind it. A failure here is logged
            // but kept out of result, so the recipient is still answered by how the envelope
            // writes went.
            const int added = record.AddRecipient(arguments[0]);
            if (KIV_FAILED(added))
                KIV_SRV_LOG(milter.m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR,
                            KivLogErrorCode(added));
        }
        return result;
    });
}

// Rebuilds the line from its parts: the name Subject and the value Hi become "Subject: Hi" with CR
// LF behind it. Each write depends on the one before, so nothing follows a failed part.
sfsistat TcpdMilterCallbacks::Header(SMFICTX* context, char* name, char* value)
{
    return With(context, [name, value](TcpdMilterConnection& record, const TcpdMilter&) {
        int result = record.WriteMail(name, std::strlen(name));
        if (KIV_SUCCEEDED(result))
            result = record.WriteMail(FIELD_SEPARATOR, sizeof FIELD_SEPARATOR - 1);
        if (KIV_SUCCEEDED(result))
            result = record.WriteMail(value, std::strlen(value));
        if (KIV_SUCCEEDED(result))
            result = record.WriteMail(LINE_END, sizeof LINE_END - 1);
        return result;
    });
}

// Writes the empty line that separates the headers from the body, so it has to come after the last
// Header and before the first Body.
sfsistat TcpdMilterCallbacks::EndOfHeader(SMFICTX* context)
{
    return With(context,
                [](TcpdMilterConnection& record, const TcpdMilter&) {
                    return record.WriteMail(LINE_END, sizeof LINE_END - 1);
                });
}

sfsistat TcpdMilterCallbacks::Body(SMFICTX* context, unsigned char* data, size_t length)
{
    return With(context, [data, length](TcpdMilterConnection& record, const TcpdMilter&) {
        return record.WriteBody(data, length);
    });
}

sfsistat TcpdMilterCallbacks::EndOfMessage(SMFICTX* context)
{
    TcpdMilter* milter = g_milter.load();
    if (milter == nullptr)
        return SMFIS_TEMPFAIL;
    TcpdMilterConnection* record = Record(context);
    if (record == nullptr)
        return Fail(milter, KIV_E_TCPD_WRONG_STATE);
    const sfsistat answer = milter->EndOfMessage(context, *record);
    // One connection can carry several messages, so the record is renewed here as in Connect and
    // Abort. The answer is already settled: a failed renewal is logged and does not change what
    // happens to this mail.
    const int renewed = record->Renew();
    if (KIV_FAILED(renewed))
        KIV_SRV_LOG(milter->m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(renewed));
    return answer;
}

// Ends the current message, not the connection: the record stays attached for a next message until
// Close releases it.
sfsistat TcpdMilterCallbacks::Abort(SMFICTX* context)
{
    return With(context, [](TcpdMilterConnection& record, const TcpdMilter&) { return record.Renew(); });
}

sfsistat TcpdMilterCallbacks::Close(SMFICTX* context)
{
    Release(context);
    return SMFIS_CONTINUE;
}

}  // namespace detail

namespace {

using Callbacks = detail::TcpdMilterCallbacks;

smfiDesc FilterDescription()
{
    // The braces zero every member, so callbacks not set below stay null and libmilter passes over
    // those stages.
    smfiDesc description{};
    description.xxfi_name = FILTER_NAME;
    description.xxfi_version = SMFI_VERSION;
    description.xxfi_flags = FILTER_FLAGS;
    description.xxfi_connect = Callbacks::Connect;
    description.xxfi_helo = Callbacks::Helo;
    description.xxfi_envfrom = Callbacks::Sender;
    description.xxfi_envrcpt = Callbacks::Recipient;
    description.xxfi_header = Callbacks::Header;
    description.xxfi_eoh = Callbacks::EndOfHeader;
    description.xxfi_body = Callbacks::Body;
    description.xxfi_eom = Callbacks::EndOfMessage;
    description.xxfi_abort = Callbacks::Abort;
    description.xxfi_close = Callbacks::Close;
    return description;
}

// What a file-system object is, for the log.
const char* FileKind(mode_t mode)
{
    if (S_ISREG(mode))
        return "regular file";
    if (S_ISDIR(mode))
        return "directory";
    if (S_ISLNK(mode))
        return "symbolic link";
    if (S_ISFIFO(mode))
        return "FIFO";
    if (S_ISCHR(mode))
        return "character device";
    if (S_ISBLK(mode))
        return "block device";
    // Sockets end up here as well, but RemoveStaleSocket has returned for them before it asks for
    // a name.
    return "unknown file type";
}

// A socket file left by an earlier run goes; any other file of that name
// stays, and opening the socket fails on it: the log names what is in the
// way, so that an administrator can see why the milter did not start.
void RemoveStaleSocket(const char* socket, KivBasLoggerBase* logger)
{
    if (std::strncmp(socket, LOCAL_SOCKET_PREFIX, sizeof LOCAL_SOCKET_PREFIX - 1) != 0)
        return;
    // Skips the six characters of the prefix: "local:/run/a.sock" gives "/run/a.sock".
    const char* path = socket + sizeof LOCAL_SOCKET_PREFIX - 1;
    struct stat status;
    // lstat looks at the name itself, so a symbolic link to a socket counts as a link and stays.
    // With nothing at the path there is nothing to clear.
    if (lstat(path, &status) != 0)
        return;
    if (S_ISSOCK(status.st_mode)) {
        unlink(path);
        return;
    }
    KIV_SRV_LOG(logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogString("Milter socket path is taken by"),
                KivLogString(FileKind(status.st_mode)), KivLogString(path), KivLogString("(not removed)"));
}

}  // namespace

// The owner is used from the milter's thread and from callbacks, so it must outlive both.
TcpdMilter::TcpdMilter(ITcpdMilterOwner* owner) : KivBasThread(nullptr), m_owner(owner) {}

TcpdMilter::~TcpdMilter() { Stop(); }

// m_initialized is set only at the very end, so Stop does nothing after a failed Initialize. Each
// failure after g_milter was stored must therefore clear it itself.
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
    // Has to run before smfi_opensocket, which is called with false below and so does not remove
    // an existing socket itself.
    RemoveStaleSocket(socket, m_logger);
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
    // Were it still true from an earlier Stop, ThreadProcedure would take a loop that ended on its
    // own for a requested stop and not tell the owner.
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
    // Blocks this thread until libmilter's loop ends. The callbacks run on libmilter's own threads
    // meanwhile, which is why they find the milter through an atomic pointer.
    const int answer = smfi_main();
    if (!m_stopping.load()) {
        // libmilter ended its loop on its own, on a signal it took: the daemon
        // must not go on with a front end that is gone.
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogInt32(answer));
        m_owner->RequestStop();
    }
    // Tested apart from m_stopping, so a failed loop is reported through the thread's result even
    // when a stop was asked for.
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
    // Must come before smfi_stop: the loop may end right after that call, and ThreadProcedure
    // would then ask the owner to stop the daemon.
    m_stopping.store(true);
    smfi_stop();
    const int result = StopThread(STOP_WAIT_MS);
    if (result != KIV_OK)
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(result));
    // Done whatever StopThread answered. Callbacks that load the pointer from now on get null and
    // answer SMFIS_TEMPFAIL; Close does not need it and still frees its record.
    g_milter.store(nullptr);
    m_initialized = false;
    return result;
}

// Finishes the mail file, has the owner check it and turns the result into libmilter's answer. The
// output path is derived from the input: a mail file /tmp/m1 gets /tmp/m1.out. If either path
// cannot be made, no check runs and the mail is answered with a temporary failure.
int TcpdMilter::EndOfMessage(SMFICTX* context, TcpdMilterConnection& connection)
{
    KivBasStringBase<char> input;
    KivBasStringBase<char> output;
    int result = connection.FinishMail(input);
    if (KIV_SUCCEEDED(result))
        result = output.Assign(input);
    if (KIV_SUCCEEDED(result))
        result = output.Append(OUTPUT_SUFFIX);
    if (KIV_FAILED(result)) {
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(result));
        return SMFIS_TEMPFAIL;
    }
    MilterMailContentChangeCB callback(context, connection, m_logger);
    uint32_t changes = 0;
    result = m_owner->CheckMilterMail(input, output, changes, &callback);
    sfsistat answer = SMFIS_CONTINUE;
    // KIV_E_TCPD_INFECTED is a failure code but also a finished check, so it is let through to the
    // branches below; other failures mean there is no verdict on the mail.
    if (KIV_FAILED(result) && result != KIV_E_TCPD_INFECTED) {
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(result));
        answer = SMFIS_TEMPFAIL;
    } else if (result == KIV_I_TCPD_DROPPED) {
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_WARN, KivLogErrorCode(result));
        // The mail server accepts a discarded mail and drops it silently, so a changed body no
        // longer matters and is not sent.
        answer = SMFIS_DISCARD;
    } else if ((changes & ITcpdMilterOwner::BODY_CHANGED) != 0 && KIV_FAILED(callback.ReplaceBody(output))) {
        // Without the new body the mail server would pass on the old one, so the mail is put off
        // instead.
        answer = SMFIS_TEMPFAIL;
    }
    // Whatever became of the mail, its edited copy must not stay behind.
    DeleteOutput(output);
    return answer;
}

// A check that wrote no output file leads to ENOENT, which is expected and not logged. Other
// errors are only a warning; the answer for the mail stands.
void TcpdMilter::DeleteOutput(const KivBasStringBase<char>& path)
{
    if (unlink(path.GetValue()) != 0 && errno != ENOENT)
        KIV_SRV_LOG(m_logger, KIV_LOG_SOURCE_MILTER, KIV_LOG_LEVEL_WARN, KivLogString(path.GetValue()),
                    KivLogErrorCode(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_WARNING)));
}
