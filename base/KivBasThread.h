// The base class of every thread of the system: a subclass supplies the body
// (ThreadProcedure); the object starts it on a thread of the handle layer,
// gives it a stop event, and is itself waitable until the body has returned.
#pragma once

#include "base/KivBasFlags.h"
#include "base/KivBasPlatform.h"
#include "base/KivBasSyncEvent.h"

#include <pthread.h>

class KivBasSecurityDescriptor;

class KivBasThread : public KivBasSyncWaitable {
public:
    enum ThreadFlag : unsigned int {
        ThreadFlagDefault = 1,  // the flags every thread of the system starts with
    };
    enum ThreadState : int { NotStarted = 1, Running = 2, Finished = 3 };

    // stopEvent null: the thread uses its own stop event, made by Initialize.
    explicit KivBasThread(KivBasSyncEvent* stopEvent);
    // Closes the own stop event and then the thread handle. It neither stops
    // nor waits for the thread: the owner lets it finish first, because the
    // body uses this object.
    ~KivBasThread() override;

    int Initialize();
    bool IsInitialized() const;

    // Priority and descriptor have no effect on this platform. Starting again
    // while an earlier thread still runs leaves that thread running; its
    // handle is closed.
    int StartThread(KivBasPlatform::Priority priority, KivBasSecurityDescriptor* descriptor,
                    KivBasFlags<ThreadFlag> flags);
    // Sets the stop event and waits for the body to return: 0, KIV_W_TIMEOUT
    // or an error code; 0 at once when no thread was started.
    int StopThread(int timeout);
    // 0 with the exit code once finished; KIV_W_STILL_RUNNING before.
    int GetThreadExitCode(int& exitCode);
    int GetThreadState(ThreadState& state);

    // The thread function handed to the handle layer.
    static int RealThreadProc(void* object);

    // The body; its return value is the thread's exit code. It is expected to
    // watch the stop event and return when it is set.
    virtual int ThreadProcedure() = 0;
    virtual void Cleanup();

protected:
    pthread_t m_threadId;  // 0 until the first start; compared only with pthread_equal
    KivBasSyncEvent m_ownStopEvent;
    KivBasSyncEvent* m_stopEvent;
    KivBasFlags<ThreadFlag> m_startFlags;
    unsigned int m_startValue = 0;
};

// Nothing to guard on this platform.
class KivBackgroundThreadGuard {
public:
    KivBackgroundThreadGuard() = default;
    ~KivBackgroundThreadGuard() = default;
    int Init() { return KIV_I_NOT_NEEDED; }
    void Clear() {}
};
