// The blocking end of a pipe-protocol connection: one message sent and one
// read at a time on the caller's thread, and the client handshake that runs
// on it before the first message.
#pragma once

#include "base/KivBasXorStream.h"
#include "base/server/KivBasCommMessageTransport.h"
#include "base/server/KivBasPipeProtocolHandshake.h"

namespace detail {

// A stream of the connection whose bytes pass the handler's XOR stream: the
// unframed traffic (the Hello exchange, and versions below the framed ones).
class KivBasCommXorStream : public KivBasCommStream {
public:
    explicit KivBasCommXorStream(KivBasXorStream& xorStream) : m_xor(xorStream) {}
    bool Initialized() const override { return m_xor.Initialized(); }
    bool GetAsynchronousModeAllowed() const override { return m_xor.GetAsynchronousModeAllowed(); }
    bool CanRead() const override { return m_xor.CanRead(); }
    bool CanWrite() const override { return m_xor.CanWrite(); }
    int Read(unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override
    {
        return m_xor.Read(buffer, size, transferred, context);
    }
    int Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
              KivBasAsyncStreamOperationContext* context = nullptr) override
    {
        return m_xor.Write(buffer, size, transferred, context);
    }

private:
    KivBasXorStream& m_xor;
};

// Not thread-safe: one call at a time. The ends stay in step because each
// message sent is answered and the answer read completely before the next.
// On an unframed connection a message that could not be read completely
// leaves bytes of it in the socket: the connection is then out of step for
// good, and every later call fails with the first failure.
template <class Protocol>
class KivBasPipeConnectionHandlerBase {
public:
    using Message = typename Protocol::Message;

    explicit KivBasPipeConnectionHandlerBase(KivBasCommStream& stream)
        : m_stream(stream), m_xorComm(m_xorStream)
    {
        m_xorStream.target = &stream;
        m_xorStream.enabled = false;
    }
    KivBasPipeConnectionHandlerBase(const KivBasPipeConnectionHandlerBase&) = delete;
    KivBasPipeConnectionHandlerBase& operator=(const KivBasPipeConnectionHandlerBase&) = delete;
    virtual ~KivBasPipeConnectionHandlerBase() { m_storage.Clear(); }

    virtual void OnConnectionClosed() {}
    virtual int HandleCommand(unsigned short) { return KIV_E_UNEXPECTED_MESSAGE; }
    // Another message than the one awaited arrived; an override may read it
    // and set again to wait on.
    virtual int HandleMessage(unsigned short, unsigned short, bool& again)
    {
        again = false;
        return KIV_E_UNEXPECTED_MESSAGE;
    }

    int SendMessage(Message& message)
    {
        if (KIV_FAILED(m_broken))
            return m_broken;
        if (m_logger != nullptr)
            message.Log(m_logger, "Sending message: ");
        m_storage.Clear();
        int result = message.StoreMessage(m_storage, m_version);
        // Descriptors travel only in frames.
        if (KIV_SUCCEEDED(result) && !Protocol::IsFramed(m_version) && m_storage.GetDescriptorCount() != 0)
            result = KIV_E_NOT_SUPPORTED;
        if (KIV_FAILED(result)) {
            m_storage.DropUnsent();
            return result;
        }
        if (Protocol::IsFramed(m_version))
            return KivBasCommSyncMessageTransport::SendMsg(m_stream, m_storage);
        result = m_xorComm.Write(m_storage.GetDataBuffer(), m_storage.GetDataSize());
        return KIV_FAILED(result) ? Break(result) : KIV_OK;
    }

    int LoadStoredKeyword(unsigned short& keyword)
    {
        if (KIV_FAILED(m_broken))
            return m_broken;
        if (!Protocol::IsFramed(m_version))
            return Unframed(KivBasPersistent::LoadWordValue(m_xorComm, keyword));
        int result = KivBasCommSyncMessageTransport::ReceiveMsg(m_stream, m_storage);
        if (KIV_SUCCEEDED(result))
            result = KivBasPersistent::LoadWordValue(m_storage, keyword);
        return result;
    }

    int ReceiveMessageParameters(Message& message)
    {
        if (KIV_FAILED(m_broken))
            return m_broken;
        if (!Protocol::IsFramed(m_version))
            return Unframed(message.LoadParameters(m_xorComm, m_version));
        const int result = message.LoadParameters(m_storage, m_version);
        return m_storage.WasAllDataRead() ? result : KIV_E_PARAMETERS_NOT_READ;
    }

    int ReceiveMessage(unsigned short keyword, Message& message)
    {
        bool again = false;
        int result;
        do {
            again = false;
            unsigned short received = 0;
            result = LoadStoredKeyword(received);
            if (KIV_FAILED(result))
                return result;
            if (received == keyword)
                return ReceiveMessageParameters(message);
            result = HandleMessage(received, keyword, again);
        } while (again && KIV_SUCCEEDED(result));
        return Unframed(result);
    }

    // Keyword 1: code 0; keyword 2: the Result's code; any other keyword
    // leaves the code as it was and the rest of that message unread.
    int ReceiveResult(int& code)
    {
        unsigned short keyword = 0;
        return ReceiveAnswer(code, keyword);
    }

    void SetLogger(KivBasLoggerBase* logger) { m_logger = logger; }
    KivBasLoggerBase* GetLogger() const { return m_logger; }
    unsigned short GetProtocolVersion() const { return m_version; }
    KivBasCommStream& GetStream() { return m_stream; }

protected:
    int ReceiveAnswer(int& code, unsigned short& keyword)
    {
        int result = LoadStoredKeyword(keyword);
        if (KIV_FAILED(result))
            return result;
        if (keyword == KIV_PIPE_KEYWORD_SUCCESS) {
            typename Protocol::SuccessMessage success;
            result = ReceiveMessageParameters(success);
            if (KIV_SUCCEEDED(result))
                code = KIV_OK;
        } else if (keyword == KIV_PIPE_KEYWORD_RESULT) {
            typename Protocol::ResultMessage answer;
            result = ReceiveMessageParameters(answer);
            if (KIV_SUCCEEDED(result))
                code = answer.GetResultCode();
        }
        return result;
    }

    // An unframed failure leaves the stream out of step.
    int Unframed(int result)
    {
        if (KIV_FAILED(result) && !Protocol::IsFramed(m_version))
            return Break(result);
        return result;
    }
    int Break(int result)
    {
        if (KIV_SUCCEEDED(m_broken))
            m_broken = result;
        return result;
    }

    KivBasCommStream& m_stream;
    KivBasCommMessageStorage m_storage;
    KivBasCommXorEncodingLayer m_layer;
    KivBasLoggerBase* m_logger = nullptr;
    KivBasXorStream m_xorStream;
    KivBasCommXorStream m_xorComm;
    unsigned short m_version = 0;
    int m_broken = KIV_OK;
};

template <class Protocol>
class KivBasPipeClientConnectionHandler : public KivBasPipeConnectionHandlerBase<Protocol> {
    using Base = KivBasPipeConnectionHandlerBase<Protocol>;

public:
    explicit KivBasPipeClientConnectionHandler(KivBasCommStream& stream) : Base(stream) {}

    virtual void Log(KivBasLoggerBase* logger, const char* prefix) const
    {
        KivBasPipeProtocolTypeLogFormat(logger, nullptr, "%sSuccess.", prefix);
    }

    // The whole exchange on the stream: Hellos from version down (one less
    // after each refusal of the version, version 1 the last), then with
    // encryption the key exchange. 0 or the failure; after a failure the
    // stream is of no further use. A handshake starts a new connection on a
    // reopened stream: the failure of an earlier one does not carry over, or
    // a client that reconnects with the same handler could never succeed.
    int InitializeProtocol(unsigned short version, KivBasPipeProtocolFlags flags)
    {
        this->m_broken = KIV_OK;
        const int result = RunHandshake(version, flags);
        return KIV_FAILED(result) ? this->Break(result) : result;
    }

private:
    int RunHandshake(unsigned short version, KivBasPipeProtocolFlags flags)
    {
        if (this->m_logger != nullptr)
            KivBasPipeProtocolTypeLog(this->m_logger, "Client side protocol initialization start.");
        this->m_xorStream.enabled = false;
        this->m_version = 0;
        for (;;) {
            if (version == 0)
                return KIV_E_PROTOCOL_VERSION;
            typename Protocol::HelloMessage hello;
            int result = hello.Set(Protocol::GetProtocolId(), version, flags);
            if (KIV_SUCCEEDED(result))
                result = this->SendMessage(hello);
            if (KIV_FAILED(result))
                return result;
            int code = KIV_OK;
            unsigned short keyword = 0;
            result = this->ReceiveAnswer(code, keyword);
            if (KIV_FAILED(result))
                return result;
            if (keyword != KIV_PIPE_KEYWORD_SUCCESS && keyword != KIV_PIPE_KEYWORD_RESULT)
                return KIV_E_UNEXPECTED_MESSAGE;
            if (code == KIV_E_PROTOCOL_VERSION) {
                --version;
                continue;
            }
            if (KIV_FAILED(code))
                return code;
            break;
        }
        this->m_version = version;
        if (Protocol::ENCRYPTION == 0)
            return KIV_OK;
        return ExchangeKeys();
    }

    int ExchangeKeys()
    {
        KivBasVector<unsigned char> k1, xk1, k2, k1k2;
        typename Protocol::SendXK1Message first;
        int result = KivBasPipeMakeClientKeys(k1, xk1);
        if (KIV_SUCCEEDED(result))
            result = first.SetKey(xk1.Data(), xk1.GetSize());
        if (KIV_SUCCEEDED(result))
            result = this->SendMessage(first);
        typename Protocol::SendXK1K2Message second;
        if (KIV_SUCCEEDED(result))
            result = this->ReceiveMessage(KIV_PIPE_KEYWORD_SEND_XK1K2, second);
        if (KIV_SUCCEEDED(result))
            result = KivBasPipeDeriveServerKey(second.GetKey(), xk1, k1, k2, k1k2);
        typename Protocol::SendK1K2Message answer;
        if (KIV_SUCCEEDED(result))
            result = answer.SetKey(k1k2.Data(), k1k2.GetSize());
        if (KIV_SUCCEEDED(result))
            result = this->SendMessage(answer);
        if (KIV_FAILED(result))
            return result;
        if (Protocol::IsFramed(this->m_version)) {
            result = this->m_layer.SetWriteKey(k1.Data(), k1.GetSize());
            if (KIV_SUCCEEDED(result))
                result = this->m_layer.SetReadKey(k2.Data(), k2.GetSize());
            if (KIV_FAILED(result))
                return result;
            this->m_storage.SetTransportEncodingLayer(&this->m_layer);
            this->m_storage.SetDescriptorTransportAllowed(this->m_stream.IsDescriptorTransportAllowed());
        } else {
            result = this->m_xorStream.SetWriteKey(k1.Data(), k1.GetSize());
            if (KIV_SUCCEEDED(result))
                result = this->m_xorStream.SetReadKey(k2.Data(), k2.GetSize());
            if (KIV_FAILED(result))
                return result;
        }
        this->m_xorStream.enabled = true;
        return KIV_OK;
    }
};

}  // namespace detail
