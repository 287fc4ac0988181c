// The messages of a pipe protocol: the base class every message of an
// instance derives from (a 16-bit keyword, then its parameters), the seven
// handshake messages, and the loader and serializer that handlers read and
// write messages through.
#pragma once

#include "base/KivBasPersistent.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"
#include "base/KivBasCommStream.h"
#include "base/server/KivBasCommMessageStorage.h"
#include "base/server/KivBasPipeProtocolLog.h"

// Flags of a Hello; every sender sends 0 and no receiver acts on them.
using KivBasPipeProtocolFlags = unsigned int;

namespace detail {

// Keywords of the handshake, in the same 16-bit space as each instance's own.
enum KivBasPipeHandshakeKeyword : unsigned short {
    KIV_PIPE_KEYWORD_SUCCESS = 1,
    KIV_PIPE_KEYWORD_RESULT = 2,
    KIV_PIPE_KEYWORD_HELLO = 4,
    KIV_PIPE_KEYWORD_SEND_XK1 = 5,
    KIV_PIPE_KEYWORD_SEND_XK1K2 = 6,
    KIV_PIPE_KEYWORD_SEND_K1K2 = 7,
};

// Limits of what a peer's handshake may make this end allocate.
struct KivBasPipeHandshakeLimits {
    // Longest protocol id a Hello may announce, in UTF-16 code units; no id
    // of ours comes near it. A longer one is answered as another protocol's
    // before any byte of it is read.
    static constexpr unsigned int MAX_PROTOCOL_ID_UNITS = 64;
    // Longest key a key message may carry; the system's keys are 256 bytes.
    static constexpr unsigned int MAX_KEY_SIZE = 4096;
};

// Messages travel only through StoreMessage and LoadMessage: the persistent
// Store and Load are hidden and fail.
template <class Protocol>
class KivBasPipeMessage : protected KivBasPersistent {
public:
    explicit KivBasPipeMessage(unsigned short keyword = 0) : m_keyword(keyword) {}
    ~KivBasPipeMessage() override = default;

    int Store(KivBasStream&) const override { return KIV_E_NOT_AVAILABLE; }
    int Load(KivBasStream&) override { return KIV_E_NOT_AVAILABLE; }

    // The keyword as a word, then the parameters.
    virtual int StoreMessage(KivBasCommStream& stream, unsigned short version) const
    {
        const int result = StoreWordValue(stream, m_keyword);
        return KIV_FAILED(result) ? result : StoreParameters(stream, version);
    }
    // The keyword read becomes the message's only when the parameters loaded.
    virtual int LoadMessage(KivBasCommStream& stream, unsigned short version)
    {
        unsigned short keyword = 0;
        int result = LoadWordValue(stream, keyword);
        if (KIV_FAILED(result))
            return result;
        result = LoadParameters(stream, version);
        if (KIV_SUCCEEDED(result))
            m_keyword = keyword;
        return result;
    }
    virtual void Log(KivBasLoggerBase*, const char*) const {}
    virtual int StoreParameters(KivBasCommStream& stream, unsigned short version) const = 0;
    virtual int LoadParameters(KivBasCommStream& stream, unsigned short version) = 0;

    unsigned short GetKeyword() const { return m_keyword; }
    void SetKeyword(unsigned short keyword) { m_keyword = keyword; }

private:
    unsigned short m_keyword;
};

template <class Protocol>
class KivBasPipeSuccessMessage : public Protocol::Message {
public:
    KivBasPipeSuccessMessage() : Protocol::Message(KIV_PIPE_KEYWORD_SUCCESS) {}
    int StoreParameters(KivBasCommStream&, unsigned short) const override { return KIV_OK; }
    int LoadParameters(KivBasCommStream&, unsigned short) override { return KIV_OK; }
    void Log(KivBasLoggerBase* logger, const char* prefix) const override
    {
        KivBasPipeProtocolTypeLogFormat(logger, nullptr, "%sSuccess.", prefix);
    }
};

template <class Protocol>
class KivBasPipeResultMessage : public Protocol::Message {
public:
    explicit KivBasPipeResultMessage(int code = 0) : Protocol::Message(KIV_PIPE_KEYWORD_RESULT), m_code(code) {}
    int StoreParameters(KivBasCommStream& stream, unsigned short) const override
    {
        return KivBasPersistent::StoreErrorCodeValue(stream, m_code);
    }
    int LoadParameters(KivBasCommStream& stream, unsigned short) override
    {
        return KivBasPersistent::LoadErrorCodeValue(stream, m_code);
    }
    void Log(KivBasLoggerBase* logger, const char* prefix) const override
    {
        KivBasPipeProtocolTypeLogFormat(logger, nullptr, "%sResult 0x%08x", prefix, static_cast<unsigned>(m_code));
    }
    int GetResultCode() const { return m_code; }

private:
    int m_code;
};

template <class Protocol>
class KivBasPipeHelloMessage : public Protocol::Message {
public:
    KivBasPipeHelloMessage() : Protocol::Message(KIV_PIPE_KEYWORD_HELLO) {}
    // The id copy's result.
    int Set(const char* id, unsigned short version, KivBasPipeProtocolFlags flags)
    {
        m_version = version;
        m_flags = flags;
        return m_id.Assign(id);
    }
    // The flags go as their low 16 bits.
    int StoreParameters(KivBasCommStream& stream, unsigned short) const override
    {
        int result = KivBasPersistent::StoreStringValue(stream, m_id);
        if (KIV_SUCCEEDED(result))
            result = KivBasPersistent::StoreWordValue(stream, m_version);
        if (KIV_SUCCEEDED(result))
            result = KivBasPersistent::StoreWordValue(stream, static_cast<unsigned short>(m_flags & 0xFFFFu));
        return result;
    }
    // All three fields or none.
    int LoadParameters(KivBasCommStream& stream, unsigned short) override
    {
        KivBasStringBase<char> id;
        unsigned short version = 0;
        unsigned short flags = 0;
        int result = KivBasPersistent::LoadStringValue(stream, id);
        if (KIV_SUCCEEDED(result))
            result = KivBasPersistent::LoadWordValue(stream, version);
        if (KIV_SUCCEEDED(result))
            result = KivBasPersistent::LoadWordValue(stream, flags);
        if (KIV_FAILED(result))
            return result;
        m_id.Swap(id);
        m_version = version;
        m_flags = flags;
        return KIV_OK;
    }
    void Log(KivBasLoggerBase* logger, const char* prefix) const override
    {
        KivBasPipeProtocolTypeLogFormat(logger, nullptr, "%sHello, id=%s, version=%d, flags=%d.", prefix,
                                        m_id.GetValue() ? m_id.GetValue() : "", m_version,
                                        static_cast<int>(m_flags));
    }
    const KivBasStringBase<char>& GetProtocolId() const { return m_id; }
    unsigned short GetVersion() const { return m_version; }
    KivBasPipeProtocolFlags GetFlags() const { return m_flags; }

private:
    KivBasStringBase<char> m_id;
    unsigned short m_version = 0;
    KivBasPipeProtocolFlags m_flags = 0;
};

// The server's view of a Hello's first 10 bytes: keyword and id length, as
// announced (the id itself has not arrived). It is never sent.
template <class Protocol>
class KivBasPipePartialHelloMessage : public Protocol::Message {
public:
    KivBasPipePartialHelloMessage() : Protocol::Message(KIV_PIPE_KEYWORD_HELLO) {}
    int StoreParameters(KivBasCommStream&, unsigned short) const override { return KIV_E_NOT_SUPPORTED; }
    int LoadParameters(KivBasCommStream& stream, unsigned short) override
    {
        return KivBasPersistent::LoadSizeValue(stream, m_idLength);
    }
    void Log(KivBasLoggerBase* logger, const char* prefix) const override
    {
        KivBasPipeProtocolTypeLogFormat(logger, nullptr, "%sPartialHello", prefix);
    }
    unsigned int GetIdLength() const { return m_idLength; }

private:
    unsigned int m_idLength = 0;
};

// One key as a buffer; a failed load keeps the key it had. Key bytes are
// never logged, only their count.
template <class Protocol>
class KivBasPipeSendKeyMessage : public Protocol::Message {
public:
    explicit KivBasPipeSendKeyMessage(unsigned short keyword) : Protocol::Message(keyword) {}
    int StoreParameters(KivBasCommStream& stream, unsigned short) const override
    {
        return KivBasPersistent::StoreBufferValue(stream, m_key.Data(), m_key.GetSize());
    }
    int LoadParameters(KivBasCommStream& stream, unsigned short) override
    {
        unsigned int size = 0;
        int result = KivBasPersistent::LoadBoundedSizeValue(stream, size, KivBasPipeHandshakeLimits::MAX_KEY_SIZE, 1);
        if (KIV_FAILED(result))
            return result;
        KivBasVector<unsigned char> key;
        result = key.Resize(size);
        if (KIV_SUCCEEDED(result) && size != 0)
            result = KivBasPersistent::LoadByteArray(stream, key.Data(), size);
        if (KIV_FAILED(result))
            return result;
        m_key.Swap(key);
        return KIV_OK;
    }
    int SetKey(const unsigned char* key, unsigned int length) { return m_key.Assign(key, length); }
    const KivBasVector<unsigned char>& GetKey() const { return m_key; }

protected:
    void LogKey(KivBasLoggerBase* logger, const char* prefix, const char* name) const
    {
        KivBasPipeProtocolTypeLogFormat(logger, nullptr, "%s%sKey, length=%p.", prefix, name,
                                        reinterpret_cast<void*>(static_cast<unsigned long long>(m_key.GetSize())));
    }

private:
    KivBasVector<unsigned char> m_key;
};

template <class Protocol>
class KivBasPipeSendXK1Message : public KivBasPipeSendKeyMessage<Protocol> {
public:
    KivBasPipeSendXK1Message() : KivBasPipeSendKeyMessage<Protocol>(KIV_PIPE_KEYWORD_SEND_XK1) {}
    void Log(KivBasLoggerBase* logger, const char* prefix) const override { this->LogKey(logger, prefix, "XK1"); }
};

template <class Protocol>
class KivBasPipeSendXK1K2Message : public KivBasPipeSendKeyMessage<Protocol> {
public:
    KivBasPipeSendXK1K2Message() : KivBasPipeSendKeyMessage<Protocol>(KIV_PIPE_KEYWORD_SEND_XK1K2) {}
    void Log(KivBasLoggerBase* logger, const char* prefix) const override { this->LogKey(logger, prefix, "XK1K2"); }
};

template <class Protocol>
class KivBasPipeSendK1K2Message : public KivBasPipeSendKeyMessage<Protocol> {
public:
    KivBasPipeSendK1K2Message() : KivBasPipeSendKeyMessage<Protocol>(KIV_PIPE_KEYWORD_SEND_K1K2) {}
    void Log(KivBasLoggerBase* logger, const char* prefix) const override { this->LogKey(logger, prefix, "K1K2"); }
};

// Reads a received message from its storage. Data that ends inside the
// message reads as "not complete yet" (KIV_E_MESSAGE_INCOMPLETE).
template <class Protocol>
class KivBasPipeMessageLoader {
public:
    explicit KivBasPipeMessageLoader(KivBasCommMessageStorage& storage) : m_storage(storage) {}

    int LoadStoredKeyword(unsigned short& keyword)
    {
        return Incomplete(KivBasPersistent::LoadWordValue(m_storage, keyword));
    }
    // The first argument is not used.
    int LoadParameters(unsigned short, typename Protocol::Message& message)
    {
        return Incomplete(message.LoadParameters(m_storage, m_version));
    }

    void SetProtocolVersion(unsigned short version) { m_version = version; }
    unsigned short GetProtocolVersion() const { return m_version; }
    KivBasCommMessageStorage& GetStorage() { return m_storage; }

private:
    static int Incomplete(int result) { return result == KIV_E_END_OF_STREAM ? KIV_E_MESSAGE_INCOMPLETE : result; }

    unsigned short m_version = 0;
    KivBasCommMessageStorage& m_storage;
};

template <class Protocol>
class KivBasPipeMessageSerializer {
public:
    explicit KivBasPipeMessageSerializer(KivBasCommMessageStorage& storage) : m_storage(storage) {}

    int StoreMessage(const typename Protocol::Message& message) { return message.StoreMessage(m_storage, m_version); }
    // Success for 0, else a Result with the code.
    int StoreResult(int code)
    {
        if (code == 0)
            return StoreMessage(typename Protocol::SuccessMessage());
        return StoreMessage(typename Protocol::ResultMessage(code));
    }

    void SetProtocolVersion(unsigned short version) { m_version = version; }
    unsigned short GetProtocolVersion() const { return m_version; }
    KivBasCommMessageStorage& GetStorage() { return m_storage; }

private:
    KivBasCommMessageStorage& m_storage;
    unsigned short m_version = 0;
};

}  // namespace detail
