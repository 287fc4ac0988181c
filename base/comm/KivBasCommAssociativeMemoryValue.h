// The client element of one value of the store: its bytes as a stream on which
// the typed accessors work. Nothing is cached; every access asks the server.
#pragma once

#include "base/comm/IKivBasCommAssociativeMemoryValue.h"
#include "base/comm/KivBasCommElementLifeCycle.h"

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
    bool IsInitialized() const { return m_element.IsInitialized(); }
    bool IsConnected() { return m_element.Stream().IsOnline(); }
    int Destroy();

    KivBasSeekableStream& GetStream() override { return m_element.Stream().GetValueStream(); }
    // The value-type byte of the value's parameters.
    int GetType(KivBasCommAssociativeMemoryValueType& type);

private:
    detail::KivBasCommElementLifeCycle m_element;
};
