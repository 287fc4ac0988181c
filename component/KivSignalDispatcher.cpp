// The signal dispatcher: blocking, waiting with sigwait on its own thread,
// handler lists by kind, and wake-ups aimed at its thread with pthread_kill.
#include "component/KivSignalDispatcher.h"

#include <cerrno>

#include "base/server/KivBasSrvLockGuard.h"

namespace {

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
using ThreadGuard = detail::KivBasSrvLockGuard<KivBasSyncCriticalSection>;

// bit is tested against the enabled kinds and kind is what handlers receive. They are separate
// because SIGALRM has bit 1 but kind 255.
struct SignalKind {
    int signalNumber;
    unsigned char bit;
    int kind;
};
// This table feeds the blocked set, the check in Forward and the lookup after sigwait. A new row
// also needs a handler list, since ListOf covers only the lowest KIND_COUNT bits.
constexpr SignalKind SIGNAL_KINDS[] = {
    {SIGALRM, KivSignalDispatcher::BIT_ALARM, KivSignalDispatcher::KIND_ALARM},
    {SIGHUP, KivSignalDispatcher::BIT_HANGUP, KivSignalDispatcher::BIT_HANGUP},
    {SIGINT, KivSignalDispatcher::BIT_INTERRUPT, KivSignalDispatcher::BIT_INTERRUPT},
    {SIGTERM, KivSignalDispatcher::BIT_TERMINATE, KivSignalDispatcher::BIT_TERMINATE},
    {SIGQUIT, KivSignalDispatcher::BIT_QUIT, KivSignalDispatcher::BIT_QUIT},
};

const SignalKind* Find(int signalNumber)
{
    for (const SignalKind& entry : SIGNAL_KINDS)
        if (entry.signalNumber == signalNumber)
            return &entry;
    return nullptr;
}

}  // namespace

KivSignalDispatcher::KivSignalDispatcher() : KivBasThread(nullptr)
{
    sigemptyset(&m_signals);
}

KivSignalDispatcher::~KivSignalDispatcher()
{
    // The lists are emptied first so that the SIGTERM that Stop sends finds no handler to call.
    for (KivBasVector<KivSignalHandler*>& list : m_handlers)
        list.Resize(0);
    Stop();
}

int KivSignalDispatcher::KindOfSignal(int signalNumber)
{
    const SignalKind* entry = Find(signalNumber);
    return entry != nullptr ? entry->kind : KIND_NONE;
}

// List i belongs to the kind 1 << i: kind 8 gives m_handlers[3]. KIND_ALARM, 255, equals no single
// bit and gives null, so Dispatch calls nobody for it.
KivBasVector<KivSignalHandler*>* KivSignalDispatcher::ListOf(int kind)
{
    for (unsigned int i = 0; i < KIND_COUNT; ++i)
        if (kind == (1 << i))
            return &m_handlers[i];
    return nullptr;
}

int KivSignalDispatcher::Start()
{
    if (m_started)
        return KIV_OK;
    int result = m_mutex.Create(false);
    if (KIV_SUCCEEDED(result))
        result = m_threadLock.Create();
    if (KIV_FAILED(result))
        return result;
    m_enabledKinds = ALL_KINDS;
    sigemptyset(&m_signals);
    for (const SignalKind& entry : SIGNAL_KINDS)
        sigaddset(&m_signals, entry.signalNumber);
    // Blocked before the thread is started, because a new thread inherits its creator's mask and
    // sigwait needs its signals blocked. The call returns the error number itself and does not set
    // errno.
    const int blocked = pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
    if (blocked != 0)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, blocked);
    m_started = true;
    if (m_threadRunning)
        return KIV_OK;
    // Set before the thread exists, so that a Forward right after Start is not refused while the
    // thread is still on its way to sigwait. The signal is blocked there and stays pending until
    // it is taken.
    m_threadWaiting = true;
    result = StartThread(KivBasPlatform::PRIORITY_NORMAL, nullptr, ThreadFlagDefault);
    if (KIV_SUCCEEDED(result))
        m_threadRunning = true;
    else
        m_threadWaiting = false;
    return result;
}

int KivSignalDispatcher::Stop()
{
    if (!m_threadRunning)
        return KIV_OK;
    // The event has to be set before the signal is sent. The other way round, the thread could
    // handle the SIGTERM, find the event unset and go back to sigwait with nothing left to wake
    // it.
    m_stopEvent->Set();
    Forward(SIGTERM);
    InternalWait(-1);
    m_threadRunning = false;
    return KIV_OK;
}

int KivSignalDispatcher::Forward(int signalNumber)
{
    if (Find(signalNumber) == nullptr)
        return KIV_E_INVALID_ARG;
    // Held across pthread_kill as well, so the thread cannot clear the flag and return between the
    // check and the call.
    ThreadGuard guard(m_threadLock, ThreadGuard::MustAcquire);
    if (!guard.Held() || !m_threadWaiting)
        return KIV_E_NOT_ACTIVE;
    const int sent = pthread_kill(m_threadId, signalNumber);
    return sent == 0 ? KIV_OK : KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, sent);
}

int KivSignalDispatcher::ThreadProcedure()
{
    int result = KIV_OK;
    // The stop event is looked at after each signal: Stop always wakes the
    // thread with a SIGTERM aimed at it, which is then dispatched as well.
    do {
        int signalNumber = 0;
        const int waited = sigwait(&m_signals, &signalNumber);
        if (waited != 0) {
            result = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, waited);
            break;
        }
        // Held while the handlers run, so another thread's Register or Unregister waits until the
        // dispatch is over. It is released before the loop condition is evaluated.
        Guard guard(m_mutex, Guard::MustAcquire);
        const SignalKind* entry = Find(signalNumber);
        // The bit is tested, not the kind: 255 would match whenever any kind at all is enabled. A
        // signal of a disabled kind has already been taken by sigwait and is dropped, and the stop
        // event is still checked afterwards.
        if (guard.Held() && entry != nullptr && (m_enabledKinds & entry->bit) != 0)
            Dispatch(entry->kind);
    } while (m_stopEvent->InternalWait(0) == KIV_W_TIMEOUT);
    // Reached both after a stop and after a sigwait error; from here on Forward answers
    // KIV_E_NOT_ACTIVE.
    ThreadGuard guard(m_threadLock, ThreadGuard::MustAcquire);
    m_threadWaiting = false;
    return result;
}

int KivSignalDispatcher::Dispatch(int kind)
{
    KivBasVector<KivSignalHandler*>* list = ListOf(kind);
    if (list == nullptr)
        return KIV_OK;
    for (unsigned int i = 0; i < list->GetSize(); ++i)
        (*list)[i]->OnSignal(kind);
    return KIV_OK;
}

template <class Change>
int KivSignalDispatcher::ChangeLists(unsigned char mask, Change change)
{
    // A mask of 10 (2 + 8) changes lists 1 and 3, for SIGHUP and SIGTERM. Bits above 16 are
    // ignored. The mutex is taken anew for each list, so a dispatch can run between two changes.
    for (unsigned int i = 0; i < KIND_COUNT; ++i) {
        if ((mask & (1u << i)) == 0)
            continue;
        Guard guard(m_mutex, Guard::MayFail);
        const int result = guard.Held() ? change(m_handlers[i]) : guard.Result();
        if (KIV_FAILED(result))
            return result;
    }
    return KIV_OK;
}

int KivSignalDispatcher::Register(unsigned char mask, KivSignalHandler* handler)
{
    return ChangeLists(mask, [handler](KivBasVector<KivSignalHandler*>& list) { return list.PushBack(handler); });
}

int KivSignalDispatcher::Unregister(unsigned char mask, KivSignalHandler* handler)
{
    return ChangeLists(mask, [handler](KivBasVector<KivSignalHandler*>& list) {
        for (unsigned int j = 0; j < list.GetSize(); ++j) {
            // Only the first match goes, so a handler registered twice needs two calls to
            // disappear.
            if (list[j] == handler)
                return list.Remove(j, 1);
        }
        return KIV_OK;
    });
}

int KivSignalDispatcher::EnableKinds(unsigned char mask)
{
    Guard guard(m_mutex, Guard::MustAcquire);
    m_enabledKinds = static_cast<unsigned char>(m_enabledKinds | mask);
    return KIV_OK;
}

int KivSignalDispatcher::DisableKinds(unsigned char mask)
{
    Guard guard(m_mutex, Guard::MustAcquire);
    m_enabledKinds = static_cast<unsigned char>(m_enabledKinds & ~mask);
    return KIV_OK;
}

int KivStartSignalDispatcher()
{
    KivSignalDispatcherSingleton::Pointer dispatcher = KivSignalDispatcherSingleton::GetInstanceSmPtr();
    return dispatcher.IsEmpty() ? KIV_E_OUT_OF_MEMORY : dispatcher->Start();
}
