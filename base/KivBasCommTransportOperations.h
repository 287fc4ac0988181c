// The transport queries of a connection: who the peer is and, on Windows,
// acting as the peer. Nothing of it is available on this platform.
#pragma once

#include "base/KivBasResult.h"

class KivBasCommTransportOperations {
public:
    KivBasCommTransportOperations() = default;
    KivBasCommTransportOperations(const KivBasCommTransportOperations&) = delete;
    KivBasCommTransportOperations& operator=(const KivBasCommTransportOperations&) = delete;
    virtual ~KivBasCommTransportOperations() = default;

    virtual int GetRemoteProcessId(unsigned int&) { return KIV_E_NOT_AVAILABLE; }
    virtual int WinImpersonateRemoteProcess() { return KIV_E_NOT_AVAILABLE; }
    virtual int WinRevertToSelf() { return KIV_E_NOT_AVAILABLE; }
};
