// The handshake of a pipe protocol, run step by step by the asynchronous
// handlers: the interface they drive, the server side that answers a Hello
// and the key exchange, and the client side that starts it.
#pragma once

#include <cstring>
#include <new>

#include "base/KivBasRandom.h"
#include "base/KivBasSmartPointer.h"
#include "base/server/KivBasCommEncodingLayer.h"
#include "base/server/KivBasPipeProtocolMessages.h"

namespace detail {

// Length of the client's key K1 and of its mask X.
constexpr unsigned int KIV_PIPE_CLIENT_KEY_SIZE = 256;

// The client's first step: K1 and then the mask X from the generator, and
// X XOR K1 for its first key message.
inline int KivBasPipeMakeClientKeys(KivBasVector<unsigned char>& k1, KivBasVector<unsigned char>& xk1)
{
    int result = k1.Resize(KIV_PIPE_CLIENT_KEY_SIZE);
    if (KIV_SUCCEEDED(result))
        result = xk1.Resize(KIV_PIPE_CLIENT_KEY_SIZE);
    if (KIV_FAILED(result))
        return result;
    KivGenerateRandomBuffer(k1.Data(), k1.GetSize());
    KivGenerateRandomBuffer(xk1.Data(), xk1.GetSize());
    KivMemXor(xk1.Data(), k1.Data(), xk1.GetSize());
    return KIV_OK;
}

// The client's second step, from the server's X XOR K1 XOR K2: K2, and
// K1 XOR K2 for its last key message. The keys of one exchange are combined
// byte by byte, so a server key of another length is refused.
inline int KivBasPipeDeriveServerKey(const KivBasVector<unsigned char>& xk1k2, const KivBasVector<unsigned char>& xk1,
                                     const KivBasVector<unsigned char>& k1, KivBasVector<unsigned char>& k2,
                                     KivBasVector<unsigned char>& k1k2)
{
    if (xk1k2.GetSize() != xk1.GetSize() || k1.GetSize() != xk1.GetSize())
        return KIV_E_UNEXPECTED_MESSAGE;
    int result = k2.Assign(xk1k2.Data(), xk1k2.GetSize());
    if (KIV_SUCCEEDED(result))
        result = k1k2.Assign(k1.Data(), k1.GetSize());
    if (KIV_FAILED(result))
        return result;
    KivMemXor(k2.Data(), xk1.Data(), k2.GetSize());
    KivMemXor(k1k2.Data(), k2.Data(), k1k2.GetSize());
    return KIV_OK;
}

template <class Protocol>
class KivBasPipeHandshakeHandler {
public:
    using Loader = typename Protocol::KivBasCommMessageLoader;
    using Serializer = typename Protocol::KivBasCommMessageSerializer;
    using LayerPointer = KivBasSmartPointer<KivBasCommTransportEncodingLayer>;

    KivBasPipeHandshakeHandler() = default;
    KivBasPipeHandshakeHandler(const KivBasPipeHandshakeHandler&) = delete;
    KivBasPipeHandshakeHandler& operator=(const KivBasPipeHandshakeHandler&) = delete;
    virtual ~KivBasPipeHandshakeHandler() = default;

    // Stores the first message of the exchange (a client's Hello).
    virtual int InitiateHandshake(Serializer& serializer) = 0;
    // Digests the message in the read storage; stores an answer and sets reply
    // when one is due. KIV_E_MESSAGE_INCOMPLETE asks for GetRequestedReadSize
    // more bytes.
    virtual int ProcessIncomingMessage(Loader& loader, bool& reply, Serializer& serializer) = 0;
    // Bytes the next unframed handshake read must deliver.
    virtual unsigned int GetRequestedReadSize() = 0;
    virtual bool IsHandshakeFinished() = 0;
    virtual bool IsProtocolVersionEstablished() = 0;
    // Before the exchange the highest version this end speaks, then the agreed one.
    virtual unsigned short GetProtocolVersion() { return m_version; }

    void SetProtocolVersion(unsigned short version) { m_version = version; }
    int GetTransportEncodingLayer(LayerPointer& layer)
    {
        layer = m_layer;
        return KIV_OK;
    }

protected:
    static constexpr bool Encrypted() { return Protocol::ENCRYPTION != 0; }

    // A new XOR layer with these keys becomes the handler's layer.
    int MakeLayer(const KivBasVector<unsigned char>& readKey, const KivBasVector<unsigned char>& writeKey)
    {
        KivBasCommXorEncodingLayer* layer = new (std::nothrow) KivBasCommXorEncodingLayer;
        if (layer == nullptr)
            return KIV_E_OUT_OF_MEMORY;
        LayerPointer held;
        int result = held.Attach(layer);
        if (KIV_SUCCEEDED(result))
            result = layer->SetReadKey(readKey.Data(), readKey.GetSize());
        if (KIV_SUCCEEDED(result))
            result = layer->SetWriteKey(writeKey.Data(), writeKey.GetSize());
        if (KIV_SUCCEEDED(result))
            m_layer = held;
        return result;
    }

    // key becomes source XOR mask; both of one length.
    static int Combine(KivBasVector<unsigned char>& key, const KivBasVector<unsigned char>& source,
                       const KivBasVector<unsigned char>& mask)
    {
        const int result = key.Assign(source.Data(), source.GetSize());
        if (KIV_SUCCEEDED(result))
            KivMemXor(key.Data(), mask.Data(), key.GetSize());
        return result;
    }

    static bool IsOwnProtocol(const KivBasStringBase<char>& id)
    {
        const char* own = Protocol::GetProtocolId();
        const unsigned int length = static_cast<unsigned int>(std::strlen(own));
        return id.GetSizeInElements() == length && std::memcmp(id.GetValue(), own, length) == 0;
    }

    unsigned short m_version = 0;
    LayerPointer m_layer;
};

// Answers a client: the Hello in two reads (its first 10 bytes name the id
// length), then, with encryption, the two key messages. A refused Hello sends
// the server back to waiting for a new one.
template <class Protocol>
class KivBasPipeServerHandshakeHandler : public KivBasPipeHandshakeHandler<Protocol> {
    using Base = KivBasPipeHandshakeHandler<Protocol>;

public:
    // Bytes of a Hello up to and including its id length.
    static constexpr unsigned int HELLO_HEAD_SIZE = 10;

    int InitiateHandshake(typename Base::Serializer&) override { return KIV_E_NOT_SUPPORTED; }
    int ProcessIncomingMessage(typename Base::Loader& loader, bool& reply,
                               typename Base::Serializer& serializer) override
    {
        unsigned short keyword = 0;
        int result = loader.LoadStoredKeyword(keyword);
        switch (m_state) {
        case StateWaitHello: {
            if (KIV_FAILED(result) || keyword != KIV_PIPE_KEYWORD_HELLO)
                return KIV_E_UNEXPECTED_MESSAGE;
            typename Protocol::PartialHelloMessage head;
            result = loader.LoadParameters(keyword, head);
            if (KIV_FAILED(result))
                return result;
            if (head.GetIdLength() > KivBasPipeHandshakeLimits::MAX_PROTOCOL_ID_UNITS) {
                // No id of ours is that long: answered at once, the id unread.
                KivBasPipeProtocolForcedInfoLog(
                    "AsyncServer side protocol initialization failed:  the client's protocol id is too long.");
                result = serializer.StoreResult(KIV_E_WRONG_PROTOCOL);
                if (KIV_SUCCEEDED(result))
                    reply = true;
                return result;
            }
            m_idLength = head.GetIdLength();
            m_state = StateHelloHead;
            return KIV_E_MESSAGE_INCOMPLETE;
        }
        case StateHelloHead: {
            if (KIV_FAILED(result))
                return result;
            typename Protocol::HelloMessage hello;
            result = loader.LoadParameters(keyword, hello);
            if (KIV_FAILED(result))
                return result;
            int code = KIV_OK;
            if (!this->IsOwnProtocol(hello.GetProtocolId())) {
                KivBasPipeProtocolForcedInfoLog(
                    "AsyncServer side protocol initialization failed:  the client's protocol is not ours.");
                code = KIV_E_WRONG_PROTOCOL;
            } else if (hello.GetVersion() > this->m_version) {
                code = KIV_E_PROTOCOL_VERSION;
            } else {
                this->m_version = hello.GetVersion();
            }
            m_idLength = 0;
            m_state = code != KIV_OK ? StateWaitHello : (Base::Encrypted() ? StateVersionAgreed : StateFinished);
            result = serializer.StoreResult(code);
            if (KIV_SUCCEEDED(result))
                reply = true;
            return result;
        }
        case StateVersionAgreed: {
            if (KIV_FAILED(result) || keyword != KIV_PIPE_KEYWORD_SEND_XK1)
                return KIV_E_UNEXPECTED_MESSAGE;
            typename Protocol::SendXK1Message xk1;
            result = loader.LoadParameters(keyword, xk1);
            if (KIV_SUCCEEDED(result))
                result = m_k2.Resize(xk1.GetKey().GetSize());
            if (KIV_FAILED(result))
                return result;
            KivGenerateRandomBuffer(m_k2.Data(), m_k2.GetSize());
            typename Protocol::SendXK1K2Message xk1k2;
            result = Base::Combine(m_scratch, xk1.GetKey(), m_k2);
            if (KIV_SUCCEEDED(result))
                result = xk1k2.SetKey(m_scratch.Data(), m_scratch.GetSize());
            if (KIV_SUCCEEDED(result))
                result = serializer.StoreMessage(xk1k2);
            if (KIV_FAILED(result))
                return result;
            reply = true;
            m_state = StateKeySent;
            return KIV_OK;
        }
        case StateKeySent: {
            if (KIV_FAILED(result) || keyword != KIV_PIPE_KEYWORD_SEND_K1K2)
                return KIV_E_UNEXPECTED_MESSAGE;
            typename Protocol::SendK1K2Message k1k2;
            result = loader.LoadParameters(keyword, k1k2);
            if (KIV_FAILED(result))
                return result;
            // Keys of one exchange are combined byte by byte: they must be
            // equally long.
            if (k1k2.GetKey().GetSize() != m_k2.GetSize())
                return KIV_E_UNEXPECTED_MESSAGE;
            result = Base::Combine(m_k1, k1k2.GetKey(), m_k2);
            if (KIV_SUCCEEDED(result))
                result = this->MakeLayer(m_k1, m_k2);
            if (KIV_FAILED(result))
                return result;
            m_state = StateFinished;
            return KIV_OK;
        }
        default:
            return KIV_OK;
        }
    }
    unsigned int GetRequestedReadSize() override
    {
        return m_state == StateWaitHello ? HELLO_HEAD_SIZE : 2 * m_idLength + 4;
    }
    bool IsHandshakeFinished() override { return m_state == StateFinished; }
    bool IsProtocolVersionEstablished() override { return m_state > StateHelloHead; }

private:
    enum State {
        StateWaitHello = 0,
        StateHelloHead = 1,
        StateVersionAgreed = 2,
        StateKeySent = 3,
        StateFinished = 4,
    };

    State m_state = StateWaitHello;
    unsigned int m_idLength = 0;
    KivBasVector<unsigned char> m_k1;
    KivBasVector<unsigned char> m_k2;
    KivBasVector<unsigned char> m_scratch;
};

// Starts the exchange from a connecting end: the Hello, one version lower
// after each refusal of the version, then the key exchange.
template <class Protocol>
class KivBasPipeClientHandshakeHandler : public KivBasPipeHandshakeHandler<Protocol> {
    using Base = KivBasPipeHandshakeHandler<Protocol>;

public:
    // Bytes of an answer's keyword, and of a Result's code behind it.
    static constexpr unsigned int ANSWER_KEYWORD_SIZE = 2;
    static constexpr unsigned int RESULT_CODE_SIZE = 4;

    int InitiateHandshake(typename Base::Serializer& serializer) override
    {
        m_state = StateHelloSent;
        return StoreHello(serializer);
    }
    int ProcessIncomingMessage(typename Base::Loader& loader, bool& reply,
                               typename Base::Serializer& serializer) override
    {
        unsigned short keyword = 0;
        int result = loader.LoadStoredKeyword(keyword);
        switch (m_state) {
        case StateHelloSent:
            if (KIV_FAILED(result))
                return result;
            if (keyword == KIV_PIPE_KEYWORD_RESULT) {
                m_state = StateResultAwaited;
                return KIV_E_MESSAGE_INCOMPLETE;
            }
            if (keyword != KIV_PIPE_KEYWORD_SUCCESS)
                return KIV_E_UNEXPECTED_MESSAGE;
            return ProcessHandshakeResult(KIV_OK, reply, serializer);
        case StateResultAwaited: {
            if (KIV_FAILED(result))
                return result;
            typename Protocol::ResultMessage answer;
            result = loader.LoadParameters(keyword, answer);
            if (KIV_FAILED(result))
                return result;
            return ProcessHandshakeResult(answer.GetResultCode(), reply, serializer);
        }
        case StateKeySent: {
            if (KIV_FAILED(result) || keyword != KIV_PIPE_KEYWORD_SEND_XK1K2)
                return KIV_E_UNEXPECTED_MESSAGE;
            typename Protocol::SendXK1K2Message xk1k2;
            result = loader.LoadParameters(keyword, xk1k2);
            KivBasVector<unsigned char> k1k2;
            if (KIV_SUCCEEDED(result))
                result = KivBasPipeDeriveServerKey(xk1k2.GetKey(), m_xk1, m_k1, m_k2, k1k2);
            if (KIV_SUCCEEDED(result))
                result = this->MakeLayer(m_k2, m_k1);
            typename Protocol::SendK1K2Message answer;
            if (KIV_SUCCEEDED(result))
                result = answer.SetKey(k1k2.Data(), k1k2.GetSize());
            if (KIV_SUCCEEDED(result))
                result = serializer.StoreMessage(answer);
            if (KIV_FAILED(result))
                return result;
            reply = true;
            m_state = StateFinished;
            return KIV_OK;
        }
        default:
            return KIV_OK;
        }
    }
    unsigned int GetRequestedReadSize() override
    {
        return m_state == StateResultAwaited ? RESULT_CODE_SIZE : ANSWER_KEYWORD_SIZE;
    }
    bool IsHandshakeFinished() override { return m_state == StateFinished; }
    bool IsProtocolVersionEstablished() override { return m_state >= StateKeySent; }

private:
    enum State {
        StateIdle = 0,
        StateHelloSent = 1,
        StateResultAwaited = 2,
        StateKeySent = 3,
        StateFinished = 4,
    };

    int StoreHello(typename Base::Serializer& serializer)
    {
        typename Protocol::HelloMessage hello;
        const int result = hello.Set(Protocol::GetProtocolId(), this->m_version, 0);
        return KIV_FAILED(result) ? result : serializer.StoreMessage(hello);
    }

    int ProcessHandshakeResult(int code, bool& reply, typename Base::Serializer& serializer)
    {
        if (code == KIV_E_WRONG_PROTOCOL) {
            KivBasPipeProtocolForcedInfoLog(
                "AsyncClient side protocol initialization failed: our protocol is not supported by the server side.");
            return code;
        }
        if (code == KIV_E_PROTOCOL_VERSION) {
            // Version 1 is the last one offered.
            if (this->m_version <= 1)
                return code;
            --this->m_version;
            m_state = StateHelloSent;
            const int result = StoreHello(serializer);
            if (KIV_SUCCEEDED(result))
                reply = true;
            return result;
        }
        if (KIV_FAILED(code))
            return code;
        if (!Base::Encrypted()) {
            m_state = StateFinished;
            return KIV_OK;
        }
        typename Protocol::SendXK1Message xk1;
        int result = KivBasPipeMakeClientKeys(m_k1, m_xk1);
        if (KIV_SUCCEEDED(result))
            result = xk1.SetKey(m_xk1.Data(), m_xk1.GetSize());
        if (KIV_SUCCEEDED(result))
            result = serializer.StoreMessage(xk1);
        if (KIV_FAILED(result))
            return result;
        reply = true;
        m_state = StateKeySent;
        return KIV_OK;
    }

    State m_state = StateIdle;
    KivBasVector<unsigned char> m_k1;
    KivBasVector<unsigned char> m_k2;
    KivBasVector<unsigned char> m_xk1;
};

}  // namespace detail
