// The stream connection's store operations, each one exchange with its trace
// and failure records, and the value stream's read and write loops.
#include "base/comm/KivBasCommStreamConnection.h"

#include "base/server/KivBasSrvLockGuard.h"
#include "base/server/KivBasSrvLogRecord.h"

#include <cstring>
#include <tuple>

namespace detail {

namespace {

using MutexGuard = KivBasSrvLockGuard<KivBasSyncMutex>;
using Connection = KivBasSmartPointer<KivBasCommPhysicalConnectionBase>;

// Uses this, so it works only inside a member function or a lambda that captures it. The record
// names the connection object, which tells several open connections apart.
#define KIV_COMM_TRACE(logger, ...) \
    KIV_SRV_LOG(logger, KIV_LOG_SOURCE_COMM_INTERNALS, KIV_LOG_LEVEL_DEBUG, KivLogObject(this), __VA_ARGS__)
// The error-level twin of the trace macro. Issue writes it once per failed operation, with the
// result code as the last item.
#define KIV_COMM_FAILURE(logger, ...) \
    KIV_SRV_LOG(logger, KIV_LOG_SOURCE_COMM_INTERNALS, KIV_LOG_LEVEL_ERROR, KivLogObject(this), __VA_ARGS__)

}  // namespace

// ---- the exchange

int KivBasCommStreamConnection::Exchange(KivBasCommPhysicalConnectionBase& connection,
                                         KivBasCommPipeProtMessage& command, KivBasCommPipeProtMessage& response,
                                         unsigned int form)
{
    // Held from the send until the response is in, so that two threads sharing a connection cannot
    // receive each other's answers. The lock itself may fail, and then nothing has been sent.
    MutexGuard guard(connection.GetRequestMutex(), MutexGuard::MayFail);
    if (!guard.Held()) {
        return guard.Result();
    }
    KivBasCommClientMessageHandler& handler = connection.GetMessageHandler();
    KivBasLoggerBase* logger = GetLogger(connection);
    // A connection may have no logger, and most operations do not ask for message records; both
    // conditions are checked before Log is called.
    if ((form & ExchangeLogsMessages) != 0 && logger != nullptr) {
        command.Log(logger, "Sending: ");
    }
    int result = handler.SendMessage(command);
    if (KIV_FAILED(result)) {
        return result;
    }
    // Some commands are answered late on purpose, such as acquiring a lock that is taken. For
    // these the normal deadline would turn waiting into a failure.
    const bool waits = (form & ExchangeWaitsByDesign) != 0;
    if (waits) {
        // Done after the send, so the deadline is lifted for the wait alone. If lifting fails, the
        // receive below is skipped.
        result = connection.SetReceiveDeadline(false);
    }
    if (KIV_SUCCEEDED(result)) {
        result = handler.ReceiveMessage(response);
    }
    if (waits) {
        // Runs even when lifting or receiving failed, because later requests may use the same
        // connection and expect a deadline. The earlier failure wins: if the receive failed, its
        // code is returned and not the one from here.
        const int restored = connection.SetReceiveDeadline(true);
        if (KIV_SUCCEEDED(result) && KIV_FAILED(restored)) {
            result = restored;
        }
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    if ((form & ExchangeLogsMessages) != 0 && logger != nullptr) {
        response.Log(logger, "Received: ");
    }
    // Success here means that an answer arrived. The error code inside it has not been looked at
    // yet; that is left to Issue.
    return KIV_OK;
}

// The version belongs to a connection, so it can be asked only once GetConnection has delivered
// one.
unsigned short KivBasCommStreamConnection::GetVersion(KivBasCommPhysicalConnectionBase& connection)
{
    return connection.GetMessageHandler().GetConnectionHandler().GetProtocolVersion();
}

// May return null, as the check in Exchange shows.
KivBasLoggerBase* KivBasCommStreamConnection::GetLogger(KivBasCommPhysicalConnectionBase& connection)
{
    return connection.GetMessageHandler().GetConnectionHandler().GetLogger();
}

// ---- life cycle

KivBasCommStreamConnection::~KivBasCommStreamConnection() = default;

// Binds this object to one item of the store: the path kept here is sent with the operations that
// follow. It can be called again, in which case the earlier binding is taken down first.
int KivBasCommStreamConnection::Initialize(const KivBasStringBase<char>& path, KivBasCommElementType::Type type)
{
    if (m_initialized) {
        Destroy();
    }
    // The path is stored before the base is initialized, and a failure of either leaves
    // m_initialized unset.
    int result = m_path.Assign(path);
    if (KIV_SUCCEEDED(result)) {
        result = KivBasCommPhysicalConnectionHandler::Initialize();
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    // Only these two types have data to stream. For the others the value stream is not bound to
    // this connection.
    if (type == KivBasCommElementType::Value || type == KivBasCommElementType::Channel) {
        m_valueStream.Initialize(*this);
    }
    // Set after the steps that can fail. Destroy relies on m_type to decide whether the value
    // stream has to be unbound.
    m_type = type;
    m_initialized = true;
    return KIV_OK;
}

// Closes the connection first, then drops the path and the stream binding that operations on it
// use. m_type keeps its value, since the test below still needs it.
void KivBasCommStreamConnection::Destroy()
{
    ConnectionClosed();
    m_path.Clear();
    if (m_type == KivBasCommElementType::Value || m_type == KivBasCommElementType::Channel) {
        m_valueStream.Destroy();
    }
    m_initialized = false;
}

// ---- store operations

template <class Response, class Fill, class Deliver, class FailureItems, class... TraceItems>
int KivBasCommStreamConnection::Issue(KivBasCommPipeProtMessage& command, Response& response, unsigned int form,
                                      Fill fill, Deliver deliver, const FailureItems& failureItems,
                                      TraceItems... traceItems)
{
    // This pointer holds the connection for the whole call, as the logger and the message handler
    // used below are reached through it.
    Connection connection;
    int result = GetConnection(connection);
    if (KIV_FAILED(result)) {
        return result;
    }
    // A peer without locks is sent nothing: the call ends with KIV_OK before the trace, the fill
    // step and the exchange. The version is checked on each call, since it belongs to the
    // connection just obtained.
    if ((form & ExchangeNeedsLocks) != 0 && GetVersion(*connection) < FIRST_VERSION_WITH_LOCKS) {
        return KIV_OK;
    }
    KivBasLoggerBase* logger = GetLogger(*connection);
    KIV_COMM_TRACE(logger, traceItems...);
    // Fill runs after the connection is known because a request may depend on its version, as in
    // GetKeyParameters. If it fails, nothing is sent.
    result = fill(*connection);
    if (KIV_SUCCEEDED(result)) {
        result = Exchange(*connection, command, response, form);
    }
    // From here on the result is the server's verdict. Up to this point a failure came from the
    // connection, the fill step or the transport.
    if (KIV_SUCCEEDED(result)) {
        result = response.GetErrorCode();
    }
    if (KIV_SUCCEEDED(result)) {
        // Runs only after both the exchange and the server's code succeeded, so a failed request
        // leaves the caller's output variables as they were. A failure while delivering replaces
        // the result; otherwise the server's own code is returned.
        const int delivered = deliver();
        result = KIV_FAILED(delivered) ? delivered : result;
    }
    if (KIV_FAILED(result)) {
        // The failure items come in a tuple because a second parameter pack beside the trace items
        // could not be told apart from them; apply unpacks it again for the macro.
        std::apply([&](auto... items) { KIV_COMM_FAILURE(logger, items..., KivLogErrorCode(result)); },
                   failureItems);
    }
    return result;
}

namespace {
// The deliver step of operations that hand nothing back to the caller beyond the result code.
int Nothing() { return KIV_OK; }
}  // namespace

// Has its own body instead of using GetItemParameters, because its fill step must also prepare the
// response before it is loaded.
int KivBasCommStreamConnection::GetKeyParameters(KivBasCommAssociativeMemoryKeyParameters& parameters)
{
    KivBasCommPipeProtGetKeyParamsCommand command;
    KivBasCommPipeProtGetKeyParamsResponse response;
    // The log items keep this pointer until Issue has written its last record, so m_path must not
    // change while an operation runs.
    const char* path = m_path.GetValue();
    return Issue(
        command, response, ExchangePlain,
        [&](KivBasCommPhysicalConnectionBase& connection) {
            // The locks map comes exactly when the agreed version has locks.
            response.GetKeyParameters().SetLocksIncluded(GetVersion(connection) >= FIRST_VERSION_WITH_LOCKS);
            return command.SetParameters(path);
        },
        [&] {
            // Swaps instead of copying. The caller's former contents go into the local response
            // and are released with it.
            parameters.Swap(response.GetKeyParameters());
            return KIV_OK;
        },
        std::make_tuple(KivLogString(path)), KivLogString(path));
}

// Command and Response must belong together: the explicit arguments in the callers below are what
// pairs them, and the compiler does not check it.
template <class Command, class Response>
int KivBasCommStreamConnection::AddSubItem(const KivBasCommAssociativeMemorySubItemParameters& subItem)
{
    Command command;
    Response response;
    const char* path = m_path.GetValue();
    // The child's name is taken out for the log records only; the command receives the whole
    // subItem.
    const char* name = subItem.GetName().GetValue();
    return Issue(
        command, response, ExchangePlain,
        [&](KivBasCommPhysicalConnectionBase&) { return command.SetParameters(path, subItem); }, Nothing,
        std::make_tuple(KivLogString(name), KivLogString(path)), KivLogString(name), KivLogString(path));
}

// Takes the bare name, since removing needs none of the other parameters. As the first command
// argument it sends the path, as AddSubItem does.
template <class Command, class Response>
int KivBasCommStreamConnection::RemoveSubItem(const char* name)
{
    Command command;
    Response response;
    const char* path = m_path.GetValue();
    return Issue(
        command, response, ExchangePlain,
        [&](KivBasCommPhysicalConnectionBase&) { return command.SetParameters(path, name); }, Nothing,
        std::make_tuple(KivLogString(name), KivLogString(path)), KivLogString(name), KivLogString(path));
}

int KivBasCommStreamConnection::AddSubkey(const KivBasCommAssociativeMemorySubItemParameters& subItem)
{
    // For example, this pair sends keyword 103 and reads the answer 104, which holds the error
    // code alone.
    return AddSubItem<KivBasCommPipeProtAddSubKeyCommand, KivBasCommPipeProtAddSubKeyResponse>(subItem);
}

int KivBasCommStreamConnection::AddValue(const KivBasCommAssociativeMemorySubItemParameters& subItem)
{
    return AddSubItem<KivBasCommPipeProtAddValueCommand, KivBasCommPipeProtAddValueResponse>(subItem);
}

int KivBasCommStreamConnection::AddChannel(const KivBasCommAssociativeMemorySubItemParameters& subItem)
{
    return AddSubItem<KivBasCommPipeProtAddChannelCommand, KivBasCommPipeProtAddChannelResponse>(subItem);
}

int KivBasCommStreamConnection::AddLock(const KivBasCommAssociativeMemorySubItemParameters& subItem)
{
    return AddSubItem<KivBasCommPipeProtAddLockCommand, KivBasCommPipeProtAddLockResponse>(subItem);
}

int KivBasCommStreamConnection::RemoveSubkey(const char* name)
{
    return RemoveSubItem<KivBasCommPipeProtRemoveSubKeyCommand, KivBasCommPipeProtRemoveSubKeyResponse>(name);
}

int KivBasCommStreamConnection::RemoveValue(const char* name)
{
    return RemoveSubItem<KivBasCommPipeProtRemoveValueCommand, KivBasCommPipeProtRemoveValueResponse>(name);
}

int KivBasCommStreamConnection::RemoveChannel(const char* name)
{
    return RemoveSubItem<KivBasCommPipeProtRemoveChannelCommand, KivBasCommPipeProtRemoveChannelResponse>(name);
}

int KivBasCommStreamConnection::RemoveLock(const char* name)
{
    return RemoveSubItem<KivBasCommPipeProtRemoveLockCommand, KivBasCommPipeProtRemoveLockResponse>(name);
}

// Take picks the parameters out of the response, as each response type has a differently named
// getter. It has to return a reference to the response's own member, since the swap works on that
// object.
template <class Command, class Response, class Parameters, class Take>
int KivBasCommStreamConnection::GetItemParameters(Parameters& parameters, Take take)
{
    Command command;
    Response response;
    const char* path = m_path.GetValue();
    return Issue(
        command, response, ExchangePlain,
        [&](KivBasCommPhysicalConnectionBase&) { return command.SetParameters(path); },
        [&] {
            parameters.Swap(take(response));
            return KIV_OK;
        },
        std::make_tuple(KivLogString(path)), KivLogString(path));
}

int KivBasCommStreamConnection::GetValueParameters(KivBasCommAssociativeMemoryValueParameters& parameters)
{
    return GetItemParameters<KivBasCommPipeProtGetValueParamsCommand, KivBasCommPipeProtGetValueParamsResponse>(
        parameters, [](KivBasCommPipeProtGetValueParamsResponse& response) -> auto& {
            // The auto& return type matters: with plain auto the lambda would return a copy and
            // the swap would act on a temporary.
            return response.GetValueParameters();
        });
}

int KivBasCommStreamConnection::GetValueDataSize(long long& size)
{
    KivBasCommPipeProtGetValueSizeCommand command;
    KivBasCommPipeProtGetValueSizeResponse response;
    const char* path = m_path.GetValue();
    return Issue(
        command, response, ExchangePlain,
        [&](KivBasCommPhysicalConnectionBase&) { return command.SetParameters(path); },
        [&] {
            // Reached only on success, so size keeps the caller's value when the request fails.
            size = response.GetValueSize();
            return KIV_OK;
        },
        std::make_tuple(KivLogString(path)), KivLogString(path));
}

// Sends no content state id, and the id in the answer is not passed on; the caller learns only
// whether the resize worked.
int KivBasCommStreamConnection::SetValueDataSize(long long size)
{
    KivBasCommPipeProtSetValueSizeCommand command;
    KivBasCommPipeProtSetValueSizeResponse response;
    const char* path = m_path.GetValue();
    return Issue(
        command, response, ExchangePlain,
        [&](KivBasCommPhysicalConnectionBase&) { return command.SetParameters(path, size, nullptr); }, Nothing,
        std::make_tuple(KivLogString(path)), KivLogString(path), KivLogFileSize(size));
}

// One exchange, which may bring fewer bytes than asked for. Repeating it until the buffer is full
// is the work of ValueStream::Read.
int KivBasCommStreamConnection::ReadValueData(long long offset, void* buffer, unsigned int length, unsigned int& read)
{
    KivBasCommPipeProtReadValueDataCommand command;
    KivBasCommPipeProtReadValueDataResponse response;
    const char* path = m_path.GetValue();
    return Issue(
        command, response, ExchangePlain,
        [&](KivBasCommPhysicalConnectionBase&) { return command.SetParameters(path, offset, length); },
        [&] {
            // The caller's buffer holds length bytes: more is a server fault.
            if (response.GetReadCount() > length) {
                return KIV_E_PARAMETERS_NOT_READ;
            }
            // With no bytes GetData returns null, and memcpy must not be given a null pointer even
            // for a length of 0.
            if (response.GetReadCount() != 0) {
                std::memcpy(buffer, response.GetData(), response.GetReadCount());
            }
            read = response.GetReadCount();
            return KIV_OK;
        },
        std::make_tuple(KivLogString(path)), KivLogString(path), KivLogFileSize(offset), KivLogSize(length));
}

// Like ReadValueData a single exchange that may cover part of the data, but this one also logs
// both messages.
int KivBasCommStreamConnection::WriteValueData(long long offset, const void* data, unsigned int length,
                                               unsigned int& written)
{
    KivBasCommPipeProtWriteValueDataCommand command;
    KivBasCommPipeProtWriteValueDataResponse response;
    const char* path = m_path.GetValue();
    return Issue(
        command, response, ExchangeLogsMessages,
        [&](KivBasCommPhysicalConnectionBase&) {
            return command.SetParameters(path, offset, length, static_cast<const unsigned char*>(data), nullptr);
        },
        [&] {
            // Handed on as the server sent it; ValueStream::Write compares it with the number of
            // bytes it offered.
            written = response.GetWrittenCount();
            return KIV_OK;
        },
        std::make_tuple(KivLogString(path)), KivLogString(path), KivLogFileSize(offset), KivLogSize(length));
}

int KivBasCommStreamConnection::GetChannelParameters(KivBasCommAssociativeMemoryChannelParameters& parameters)
{
    return GetItemParameters<KivBasCommPipeProtGetChannelParamsCommand, KivBasCommPipeProtGetChannelParamsResponse>(
        parameters, [](KivBasCommPipeProtGetChannelParamsResponse& response) -> auto& {
            return response.GetChannelParameters();
        });
}

// Sends the lock's own name and not m_path. The needs-locks bit is added here, so neither acquire
// nor release can forget it.
int KivBasCommStreamConnection::LockCommand(KivBasCommPipeProtNameCommand& command,
                                            KivBasCommPipeProtErrorCodeResponse& response,
                                            const KivBasStringBase<char>& name, unsigned int form)
{
    return Issue(
        command, response, form | ExchangeNeedsLocks,
        [&](KivBasCommPhysicalConnectionBase&) { return command.SetParameters(name.GetValue()); }, Nothing,
        std::make_tuple(KivLogString(name.GetValue())), KivLogString(name.GetValue()));
}

int KivBasCommStreamConnection::AcquireLock(const KivBasStringBase<char>& name)
{
    KivBasCommPipeProtAcquireLockCommand command;
    KivBasCommPipeProtAcquireLockResponse response;
    // Lifts the receive deadline for as long as the server holds back its answer. The connection's
    // request mutex stays held for that time, so other requests on the same connection wait too.
    return LockCommand(command, response, name, ExchangeWaitsByDesign);
}

int KivBasCommStreamConnection::ReleaseLock(const KivBasStringBase<char>& name)
{
    KivBasCommPipeProtReleaseLockCommand command;
    KivBasCommPipeProtReleaseLockResponse response;
    // The answer is expected without a long wait, so the normal receive deadline stays in force.
    return LockCommand(command, response, name, ExchangePlain);
}

// ---- value stream

int KivBasCommStreamConnection::ValueStream::Initialize(KivBasCommStreamConnection& connection)
{
    // A plain pointer without ownership: the stream is a member of the connection it points to,
    // which unbinds it in its own Destroy.
    m_connection = &connection;
    m_initialized = true;
    return KIV_OK;
}

void KivBasCommStreamConnection::ValueStream::Destroy()
{
    // From now on each stream operation returns KIV_E_NOT_CONNECTED instead of reaching the
    // connection.
    m_connection = nullptr;
    m_initialized = false;
}

int KivBasCommStreamConnection::ValueStream::GetSize(long long& size)
{
    return m_connection != nullptr ? m_connection->GetValueDataSize(size) : KIV_E_NOT_CONNECTED;
}

int KivBasCommStreamConnection::ValueStream::Resize(long long size)
{
    return m_connection != nullptr ? m_connection->SetValueDataSize(size) : KIV_E_NOT_CONNECTED;
}

// With done given, makes one read and reports how much came. With done null, repeats until the
// whole buffer is full. If 100 bytes are asked for and the server gives 60, the first form sets
// *done to 60 and the second asks for the other 40 at position + 60.
int KivBasCommStreamConnection::ValueStream::Read(long long position, unsigned char* buffer, unsigned int size,
                                                  unsigned int* done, KivBasAsyncStreamOperationContext*)
{
    if (m_connection == nullptr) {
        return KIV_E_NOT_CONNECTED;
    }
    unsigned int total = 0;
    unsigned int remaining = size;
    int result = KIV_OK;
    // The test comes last, so a read of 0 bytes still makes one exchange and reports the server's
    // errors.
    do {
        unsigned int count = 0;
        result = m_connection->ReadValueData(position, buffer, remaining, count);
        if (KIV_FAILED(result)) {
            // Bytes from earlier rounds are already in the buffer, but *done is not set, so a
            // failed read does not tell how far it came.
            return result;
        }
        total += count;
        position += count;
        buffer += count;
        // Cannot wrap below 0, because ReadValueData has refused counts above the length it was
        // given.
        remaining -= count;
        if (done != nullptr) {
            break;
        }
        // A server that answers a read of remaining bytes with none would
        // otherwise be asked again forever.
        if (count == 0 && remaining != 0) {
            return KIV_E_NO_PROGRESS;
        }
    } while (remaining != 0);
    if (done != nullptr) {
        *done = total;
    }
    return result;
}

// The counterpart of Read with the same two forms. With done null and 100 bytes, an answer of 70
// leads to a second write of 30 bytes at position + 70; with done given, the call ends after the
// first and reports 70.
int KivBasCommStreamConnection::ValueStream::Write(long long position, const unsigned char* buffer,
                                                   unsigned int size, unsigned int* done,
                                                   KivBasAsyncStreamOperationContext*)
{
    if (m_connection == nullptr) {
        return KIV_E_NOT_CONNECTED;
    }
    unsigned int total = 0;
    unsigned int remaining = size;
    int result = KIV_OK;
    do {
        unsigned int count = 0;
        result = m_connection->WriteValueData(position, buffer, remaining, count);
        // Earlier rounds may already have changed the value on the server; nothing here undoes
        // them.
        if (KIV_FAILED(result)) {
            return result;
        }
        // A count beyond what was sent would run the loop past the caller's bytes.
        if (count > remaining) {
            return KIV_E_INVALID_DATA;
        }
        total += count;
        position += count;
        buffer += count;
        // Relies on the check above: with 30 bytes remaining and a count of 40 this unsigned
        // subtraction would wrap to a huge number and the loop would go on.
        remaining -= count;
        // Without this test, a server that keeps accepting nothing would be sent the same bytes
        // without end when done is null.
        if (count == 0) {
            return KIV_E_NO_PROGRESS;
        }
    } while (done == nullptr && remaining != 0);
    if (done != nullptr) {
        *done = total;
    }
    return result;
}

}  // namespace detail
