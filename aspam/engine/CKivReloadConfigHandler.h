// Watches every instance of a configuration name in the store (/Config/<name>
// and each numbered value below it) and reports instances that change, appear
// and go on a thread of its own, fed by a watcher event queue.
#pragma once

#include "base/KivBasMap.h"
#include "base/KivBasThread.h"
#include "base/KivBasVector.h"
#include "base/KivStringBase.h"
#include "base/comm/KivBasCommAssociativeMemory.h"
#include "base/comm/KivBasCommAssociativeMemoryKey.h"
#include "base/comm/KivBasCommAssociativeMemoryWatcherEventQueue.h"

// Told of the watched instances; runs on the handler's thread.
class CKivReloadConfigCallbacks {
public:
    virtual int OnInstanceChanged(unsigned int instance) = 0;
    virtual int OnInstanceDestroyed(unsigned int instance) = 0;
    virtual int OnInstanceCreated(unsigned int instance) = 0;

protected:
    ~CKivReloadConfigCallbacks() = default;
};

// A thread that hands every event of its queue to HandleEvent until it is stopped.
class CKivWatcherEventThread : public KivBasThread {
public:
    CKivWatcherEventThread() : KivBasThread(nullptr) {}

protected:
    using Event = KivBasCommAssociativeMemoryWatcherEventQueue::Event;

    int ThreadProcedure() override;
    virtual void HandleEvent(const Event& event) = 0;

    KivBasCommAssociativeMemoryWatcherEventQueue m_queue;
};

class CKivReloadConfigHandler final : public CKivWatcherEventThread {
public:
    // The store client must be connected and outlive the handler.
    explicit CKivReloadConfigHandler(KivBasCommAssociativeMemory& store);
    ~CKivReloadConfigHandler() override;
    CKivReloadConfigHandler(const CKivReloadConfigHandler&) = delete;
    CKivReloadConfigHandler& operator=(const CKivReloadConfigHandler&) = delete;

    // Not owned; set before InitInstance.
    void SetCallbacks(CKivReloadConfigCallbacks* callbacks) { m_callbacks = callbacks; }

    // Watches /Config/<name> and each numbered instance value below it, and
    // starts the thread; result code.
    int InitInstance(const char* name);
    // Stops the thread (waiting without limit) and ends the watches; the
    // thread's exit code.
    int ExitInstance();

private:
    void HandleEvent(const Event& event) override;
    int Watch(const char* name);
    // The instance value of a numbered name; false for any other name.
    static bool ParseInstance(const char* name, unsigned int& instance);
    int InstancePath(unsigned int instance, KivBasStringBase<char>& path) const;
    int WatchInstance(unsigned int instance);
    void UnwatchInstance(unsigned int instance);
    void OnKeyChanged(const KivBasCommAssociativeMemoryKeyParameters& parameters);
    void TakeDown();

    KivBasCommAssociativeMemory& m_store;
    KivBasCommAssociativeMemoryKey m_key;
    KivStringBase<char> m_keyPath;
    bool m_keyWatched = false;
    // The watched instances; the value is unused.
    KivBasMap<unsigned int, bool> m_instances;
    CKivReloadConfigCallbacks* m_callbacks = nullptr;
};
