// The store client's one command exchange: every store operation on an item's
// path becomes a command and its paired response on the pipe connection that
// currently serves the path. The value stream shows a value's content as a
// seekable stream over the same exchange.
#pragma once

#include "base/KivBasSeekableStream.h"
#include "base/comm/KivBasCommElementType.h"
#include "base/comm/KivBasCommPhysicalConnections.h"
#include "base/comm/KivBasCommPipeProtMessages.h"

namespace detail {

// Any thread may call any operation; the exchange holds the pipe connection's
// request mutex from the send to the end of the receive. Without a connection
// every operation fails with KIV_E_NOT_CONNECTED and nothing is sent. Outputs
// are written only on success.
class KivBasCommStreamConnection : public KivBasCommPhysicalConnectionHandler {
public:
    // The content of the item's value: no buffer, no read-ahead; each
    // operation is one or more commands of the stream connection. One user at
    // a time (the position is shared).
    class ValueStream : public KivBasDefaultMappingStream {
    public:
        ValueStream() = default;
        ~ValueStream() override = default;

        int Initialize(KivBasCommStreamConnection& connection);
        void Destroy();

        bool Initialized() const override { return m_initialized; }
        bool GetAsynchronousModeAllowed() const override { return false; }
        using KivBasSeekableStream::Read;
        using KivBasSeekableStream::Write;
        int GetSize(long long& size) override;
        // Sends the new size; the position stays.
        int Resize(long long size) override;
        // With done: exactly one command, a short answer handed on as it came.
        // Without: commands until all bytes moved; a pass that moves nothing
        // while bytes remain ends with KIV_E_NO_PROGRESS.
        int Read(long long position, unsigned char* buffer, unsigned int size, unsigned int* done = nullptr,
                 KivBasAsyncStreamOperationContext* context = nullptr) override;
        int Write(long long position, const unsigned char* buffer, unsigned int size, unsigned int* done = nullptr,
                  KivBasAsyncStreamOperationContext* context = nullptr) override;

    private:
        KivBasCommStreamConnection* m_connection = nullptr;
        bool m_initialized = false;
    };

    // Key parameters carry their locks map from this protocol version on.
    static constexpr unsigned short FIRST_VERSION_WITH_LOCKS = 2;

    KivBasCommStreamConnection() = default;
    ~KivBasCommStreamConnection();

    // Destroys a previous state first; the connection then comes with the
    // next ConnectionEstablished.
    int Initialize(const KivBasStringBase<char>& path, KivBasCommElementType::Type type);
    void Destroy();

    ValueStream& GetValueStream() { return m_valueStream; }
    const ValueStream& GetValueStream() const { return m_valueStream; }
    const KivBasStringBase<char>& GetPath() const { return m_path; }

    int GetKeyParameters(KivBasCommAssociativeMemoryKeyParameters& parameters);
    int AddSubkey(const KivBasCommAssociativeMemorySubItemParameters& subItem);
    int AddValue(const KivBasCommAssociativeMemorySubItemParameters& subItem);
    int AddChannel(const KivBasCommAssociativeMemorySubItemParameters& subItem);
    int AddLock(const KivBasCommAssociativeMemorySubItemParameters& subItem);
    int RemoveSubkey(const char* name);
    int RemoveValue(const char* name);
    int RemoveChannel(const char* name);
    int RemoveLock(const char* name);
    int GetValueParameters(KivBasCommAssociativeMemoryValueParameters& parameters);
    int GetValueDataSize(long long& size);
    int SetValueDataSize(long long size);
    // Reads at most length bytes; a response that carries more fails with
    // KIV_E_PARAMETERS_NOT_READ and copies nothing.
    int ReadValueData(long long offset, void* buffer, unsigned int length, unsigned int& read);
    int WriteValueData(long long offset, const void* data, unsigned int length, unsigned int& written);
    int GetChannelParameters(KivBasCommAssociativeMemoryChannelParameters& parameters);
    // Not sent on a version-1 connection, which has no locks: 0 at once. An
    // acquisition may wait for another holder as long as that holds the lock.
    int AcquireLock(const KivBasStringBase<char>& name);
    int ReleaseLock(const KivBasStringBase<char>& name);

    // The protocol version agreed on the connection.
    static unsigned short GetVersion(KivBasCommPhysicalConnectionBase& connection);
    // The exchange on a given connection: the response's error code, or the
    // failure of taking the request mutex, sending or receiving.
    template <class Command, class Response>
    static int ProcessCommand(KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection, Command& command,
                              Response& response)
    {
        const int result = Exchange(*connection, command, response, ExchangePlain);
        return KIV_FAILED(result) ? result : response.GetErrorCode();
    }

private:
    enum ExchangeForm : unsigned int {
        ExchangePlain = 0,
        ExchangeLogsMessages = 1,  // "Sending: " and "Received: " records of the messages
        ExchangeWaitsByDesign = 2,  // no receive deadline
        ExchangeNeedsLocks = 4,     // nothing is sent, and 0 returned, below the version with locks
    };

    static int Exchange(KivBasCommPhysicalConnectionBase& connection, KivBasCommPipeProtMessage& command,
                        KivBasCommPipeProtMessage& response, unsigned int form);
    static KivBasLoggerBase* GetLogger(KivBasCommPhysicalConnectionBase& connection);

    // The frame of every operation: the connection, the trace record, fill
    // (SetParameters and what goes before the send), the exchange, the
    // server's code, deliver (the outputs, on success only), and the failure
    // record with its items and the code.
    template <class Response, class Fill, class Deliver, class FailureItems, class... TraceItems>
    int Issue(KivBasCommPipeProtMessage& command, Response& response, unsigned int form, Fill fill,
              Deliver deliver, const FailureItems& failureItems, TraceItems... traceItems);
    // One add or remove command of a key, by its message classes.
    template <class Command, class Response>
    int AddSubItem(const KivBasCommAssociativeMemorySubItemParameters& subItem);
    template <class Command, class Response>
    int RemoveSubItem(const char* name);
    // One parameters query of the item at the path; take gives the response's
    // parameters, which are swapped into the caller's.
    template <class Command, class Response, class Parameters, class Take>
    int GetItemParameters(Parameters& parameters, Take take);
    int LockCommand(detail::KivBasCommPipeProtNameCommand& command, KivBasCommPipeProtErrorCodeResponse& response,
                    const KivBasStringBase<char>& name, unsigned int form);

    KivBasStringBase<char> m_path;
    bool m_initialized = false;
    KivBasCommElementType::Type m_type = KivBasCommElementType::Key;
    ValueStream m_valueStream;
};

}  // namespace detail
