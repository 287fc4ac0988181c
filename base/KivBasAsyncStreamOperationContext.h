// The caller's handle of one asynchronous stream operation (a read, a write
// or a connect running apart from the caller): it owns the operation's
// internal context, through which the caller waits, cancels and collects.
#pragma once

#include "base/KivBasResult.h"

class KivBasSyncWaitable;

class KivBasAsyncStreamOperationContext {
public:
    // What the stream that started the operation installs in the handle.
    class InternalContext {
    public:
        InternalContext() = default;
        InternalContext(const InternalContext&) = delete;
        InternalContext& operator=(const InternalContext&) = delete;
        virtual ~InternalContext() = default;

        // Waits at most timeout milliseconds (negative: no limit) for the
        // operation to end; 0 also when the time ran out.
        virtual int WaitForAsyncOperation(int timeout) = 0;
        // Waiting together with another waitable is not available by default.
        virtual int WaitForAsyncOperation(int, KivBasSyncWaitable*) { return KIV_E_NOT_SUPPORTED; }
        virtual int CancelAsyncOperation() = 0;
        // The operation's own result and the bytes it moved; waits for its end.
        virtual int GetAsyncOperationResult(int& result, unsigned int& transferred) = 0;
    };

    KivBasAsyncStreamOperationContext() = default;
    KivBasAsyncStreamOperationContext(const KivBasAsyncStreamOperationContext&) = delete;
    KivBasAsyncStreamOperationContext& operator=(const KivBasAsyncStreamOperationContext&) = delete;
    ~KivBasAsyncStreamOperationContext() { delete m_internal; }

    // Takes ownership of context; the previous one is deleted first, which
    // ends its operation.
    void SetInternalContext(InternalContext* context)
    {
        if (context == m_internal)
            return;
        delete m_internal;
        m_internal = context;
    }
    InternalContext* GetInternalContext() const { return m_internal; }

    // Forwarders; KIV_E_NOT_ACTIVE when no operation was started.
    int WaitForAsyncOperation(int timeout)
    {
        return m_internal ? m_internal->WaitForAsyncOperation(timeout) : KIV_E_NOT_ACTIVE;
    }
    int CancelAsyncOperation() { return m_internal ? m_internal->CancelAsyncOperation() : KIV_E_NOT_ACTIVE; }
    int GetAsyncOperationResult(int& result, unsigned int& transferred)
    {
        return m_internal ? m_internal->GetAsyncOperationResult(result, transferred) : KIV_E_NOT_ACTIVE;
    }

private:
    InternalContext* m_internal = nullptr;
};
