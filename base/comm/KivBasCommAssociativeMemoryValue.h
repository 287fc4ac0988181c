// The client element of one value of the store: its bytes as a stream on which
// the typed accessors work. Nothing is cached; every access asks the server.
#pragma once

#include "base/comm/IKivBasCommAssociativeMemoryValue.h"
#include "base/comm/KivBasCommAssociativeMemory.h"
#include "base/comm/KivBasCommStreamConnection.h"

// One thread at a time (the stream's position is shared). While offline every
// access fails with KIV_E_NOT_CONNECTED.
class KivBasCommAssociativeMemoryValue : public IKivBasCommAssociativeMemoryValue {
public:
    explicit KivBasCommAssociativeMemoryValue(KivBasCommAssociativeMemory& root);
    KivBasCommAssociativeMemoryValue(const KivBasCommAssociativeMemoryValue&) = delete;
    KivBasCommAssociativeMemoryValue& operator=(const KivBasCommAssociativeMemoryValue&) = delete;
    virtual ~KivBasCommAssociativeMemoryValue();

    // 0 when connected now, KIV_I_INITIALIZED_OFFLINE when the value's server
    // is not reachable yet.
    int Initialize(const char* path);
    bool IsInitialized() const { return m_initialized != 0; }
    bool IsConnected() { return m_stream.IsOnline(); }
    int Destroy();

    KivBasSeekableStream& GetStream() override { return m_stream.GetValueStream(); }
    // The value-type byte of the value's parameters.
    int GetType(KivBasCommAssociativeMemoryValueType& type);

private:
    KivBasCommAssociativeMemory& m_root;
    detail::KivBasCommStreamConnection m_stream;
    KivBasStringBase<char> m_path;
    unsigned char m_initialized = 0;
};
