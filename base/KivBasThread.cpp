// Threads: start on the handle layer, cooperative stop, exit codes and state.
#include "base/KivBasThread.h"

#include "base/KivBasRandom.h"

// Runs a subclass's body on a thread of the handle layer and tells it to stop through an event.
// The body gets its object through RealThreadProc, and its return value becomes the exit code.
// m_stopEvent points either to the caller's event or to the member m_ownStopEvent, and the
// inherited handle stands for the latest thread started.
KivBasThread::KivBasThread(KivBasSyncEvent* stopEvent)
    : m_threadId(),  // 0: no thread started yet
      m_stopEvent(stopEvent != nullptr ? stopEvent : &m_ownStopEvent)
{
}

KivBasThread::~KivBasThread()
{
    m_ownStopEvent.Destroy();
}

int KivBasThread::Initialize()
{
    // Only the own event is made here, and only once; a caller's event is the caller's to create.
    // Manual reset keeps the signal up however often the body looks at it.
    if (m_stopEvent == &m_ownStopEvent && !m_ownStopEvent.Initialized())
        return m_ownStopEvent.Create(KivBasSyncEvent::ManualReset, false);
    return 0;
}

bool KivBasThread::IsInitialized() const { return m_ownStopEvent.Initialized(); }

int KivBasThread::StartThread(KivBasPlatform::Priority, KivBasSecurityDescriptor*, KivBasFlags<ThreadFlag> flags)
{
    // Stored before the thread is made, because the body may run before sp_thread_create returns.
    m_startFlags = flags;
    m_startValue = KivGenerateRandomDWord();
    const int initialized = Initialize();
    if (initialized < 0)
        return initialized;

    sp_handle* handle = nullptr;
    pthread_t threadId{};
    const int rc = sp_thread_create(&handle, 0, RealThreadProc, this, &threadId);
    // An earlier thread that still runs keeps its record: the layer detaches it
    // and the thread frees the record once it has stored its result.
    KivBasSyncWaitable::Destroy();
    // Destroy keeps a handle it could not close; clearing it here means that a failed start leaves
    // the object without a thread handle.
    m_handle = nullptr;
    if (rc != 0)
        return detail::KivBasSyncResultFromErrno(rc);
    m_handle = handle;
    m_threadId = threadId;
    return 0;
}

int KivBasThread::StopThread(int timeout)
{
    if (m_handle == nullptr)
        return 0;
    m_stopEvent->Set();
    return InternalWait(timeout);
}

int KivBasThread::GetThreadExitCode(int& exitCode)
{
    int code = 0;
    const int rc = sp_thread_exit_code(m_handle, &code);
    // EBUSY is the layer's answer for a running thread, so it becomes a warning code and exitCode
    // stays untouched.
    if (rc == EBUSY)
        return KIV_W_STILL_RUNNING;
    if (rc != 0)
        return detail::KivBasSyncResultFromErrno(rc);
    exitCode = code;
    return 0;
}

int KivBasThread::GetThreadState(ThreadState& state)
{
    if (m_handle == nullptr) {
        state = NotStarted;
        return 0;
    }
    int exitCode = 0;
    const int rc = GetThreadExitCode(exitCode);
    if (rc == 0) {
        state = Finished;
        return 0;
    }
    if (rc == KIV_W_STILL_RUNNING) {
        state = Running;
        return 0;
    }
    return rc;
}

int KivBasThread::RealThreadProc(void* object) { return static_cast<KivBasThread*>(object)->ThreadProcedure(); }

void KivBasThread::Cleanup() {}
