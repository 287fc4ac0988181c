// The process's signal dispatcher: SIGHUP, SIGINT, SIGTERM, SIGQUIT and SIGALRM
// are blocked and taken with sigwait on a thread of its own, and each becomes
// an OnSignal call, by kind, on the handlers registered for it. One per
// process: KivBasModuleSingleton<KivSignalDispatcher>.
//
// Start it before any other thread exists, so that every later thread
// inherits the blocked mask. A signal sent to the process then goes to one of
// the threads that wait for it with sigwait. Another library may run such a
// thread of its own (libmilter waits for SIGHUP, SIGTERM and SIGINT): a
// signal it takes first never reaches the dispatcher. The code that learns of
// it there (the milter front end, when the milter's main loop returns because
// of it) hands it on with Forward, which aims it at the dispatcher's thread
// alone, so the component still receives it. The dispatcher's own wake-up at
// Stop is aimed at its thread in the same way and never lands elsewhere.
#pragma once

#include <pthread.h>
#include <signal.h>

#include "base/KivBasModuleSingleton.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasThread.h"
#include "base/KivBasVector.h"
#include "component/KivSignalHandler.h"

class KivSignalDispatcher : public KivBasThread {
public:
    // Enable bits of the five signals; each bit is also the kind handed to
    // handlers, except SIGALRM's, which is handed on as KIND_ALARM.
    enum KindBit : unsigned char {
        BIT_ALARM = 1,
        BIT_HANGUP = 2,
        BIT_INTERRUPT = 4,
        BIT_TERMINATE = 8,
        BIT_QUIT = 16,
    };
    static constexpr int KIND_ALARM = 255;
    static constexpr int KIND_NONE = -1;
    static constexpr unsigned char ALL_KINDS = 0xFF;

    KivSignalDispatcher();
    // Forgets the handlers, then stops the thread.
    ~KivSignalDispatcher() override;

    // Creates the mutex, blocks the five signals for the calling thread and
    // starts the thread; 0 at once on a second call, also after Stop.
    int Start();
    // Wakes the thread with a SIGTERM aimed at it (dispatched like any other
    // to the handlers still registered for kind 8) and waits for its end.
    int Stop();
    // Hands a signal that another thread took to the dispatcher's thread;
    // KIV_E_NOT_ACTIVE while it does not run, KIV_E_INVALID_ARG for a signal
    // it does not wait for.
    int Forward(int signalNumber);

    // Adds or removes the handler for every kind whose bit (1, 2, 4, 8, 16) is
    // set in mask; the first failure ends it, earlier changes stay. A handler
    // registered twice is called twice; removing one that is absent is no
    // error.
    int Register(unsigned char mask, KivSignalHandler* handler);
    int Unregister(unsigned char mask, KivSignalHandler* handler);
    int EnableKinds(unsigned char mask);
    int DisableKinds(unsigned char mask);

    // The kind of a signal number, KIND_NONE for any other signal.
    static int KindOfSignal(int signalNumber);
    // Calls OnSignal(kind) on the kind's handlers in registration order.
    int Dispatch(int kind);

    int ThreadProcedure() override;

private:
    static constexpr unsigned int KIND_COUNT = 5;
    // The handler list of a kind bit; null for any other kind.
    KivBasVector<KivSignalHandler*>* ListOf(int kind);
    // Runs change on the list of every kind bit set in mask, each under the
    // mutex; the first failure ends it.
    template <class Change>
    int ChangeLists(unsigned char mask, Change change);

    bool m_started = false;
    bool m_threadRunning = false;
    KivBasVector<KivSignalHandler*> m_handlers[KIND_COUNT];
    unsigned char m_enabledKinds = 0;
    KivBasSyncMutex m_mutex;
    sigset_t m_signals;
    // Guards m_threadWaiting: a signal is aimed at the thread only while it
    // still loops, never at a thread that has returned.
    KivBasSyncCriticalSection m_threadLock;
    bool m_threadWaiting = false;
};

using KivSignalDispatcherSingleton = KivBasModuleSingleton<KivSignalDispatcher>;

// Starts the process's dispatcher, made on first use; it lives on after the
// call. A program calls it before it builds anything that starts threads, so
// that every thread has the dispatcher's signals blocked.
int KivStartSignalDispatcher();
