// The base of every waitable object (events, mutexes, threads): it owns one
// handle of the waitable-handle layer and turns the layer's errno values into
// result codes with severity 3.
#pragma once

#include "base/KivBasResult.h"
#include "base/sp_handle.h"

namespace detail {
// 0 stays 0; an errno value becomes its error code.
inline int KivBasSyncResultFromErrno(int errnoValue)
{
    return errnoValue == 0 ? 0 : KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, errnoValue);
}

// A time-out in milliseconds as the layer takes it; any negative value waits
// without limit.
inline unsigned int KivBasSyncLayerTimeout(int timeout)
{
    return timeout < 0 ? SP_INFINITE : static_cast<unsigned int>(timeout);
}
}  // namespace detail

class KivBasSyncWaitable {
public:
    KivBasSyncWaitable() = default;
    KivBasSyncWaitable(const KivBasSyncWaitable&) = delete;
    KivBasSyncWaitable& operator=(const KivBasSyncWaitable&) = delete;
    virtual ~KivBasSyncWaitable();

    // True for everything but an automatic-reset event.
    virtual bool IsManualResetEvent() const;

    bool Initialized() const { return m_handle != nullptr; }

    // Closes the handle; on failure the handle is kept and the code returned.
    int Destroy();

    // Waits for this object alone for at most timeout milliseconds (-1: no
    // limit): 0 when satisfied (and consumed), KIV_W_TIMEOUT when time ran out.
    int InternalWait(int timeout);

protected:
    sp_handle* m_handle = nullptr;

    friend class KivBasSyncMultipleWaitHandler;
};
