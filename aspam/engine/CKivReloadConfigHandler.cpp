// The multi-instance configuration watcher: the key of a configuration name
// and its numbered instance values, followed on the handler's own thread.
#include "aspam/engine/CKivReloadConfigHandler.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/KivBasSyncMultipleWaitHandler.h"
#include "base/KivException.h"

namespace {

// Turns store notifications about one key into instance callbacks. Start-up registers the queue
// for the key and then for each numbered value, and starts the thread last; the thread drains the
// queue, passes value events on as changes and compares key events with m_instances to find new
// and vanished instances. That set has no lock: the starting thread fills it before the worker
// runs, and ExitInstance stops the worker before TakeDown empties it.
constexpr const char* kConfigKey = "Config";
// Room for an instance number in decimal with its separator.
constexpr unsigned int kInstanceTextSize = 16;

}  // namespace

int CKivWatcherEventThread::ThreadProcedure()
{
    KivBasSyncMultipleWaitHandler waits;
    int r = waits.Insert(*m_stopEvent);
    if (r >= 0) {
        r = waits.Insert(*m_queue.GetEventsNotEmptyEvent());
    }
    while (r >= 0) {
        KivBasSyncWaitable* signalled = nullptr;
        r = waits.Wait(KivBasSyncMultipleWaitHandler::WaitAny, -1, &signalled);
        if (r < 0 || signalled == m_stopEvent) {
            break;
        }
        KivBasSmartPointer<Event> event;
        // One wake-up may stand for several events, so the queue is drained before the next wait.
        // The stop event is looked at only between drains.
        while (m_queue.PopEvent(event) >= 0 && !event.IsEmpty()) {
            HandleEvent(*event);
        }
    }
    // A stop ends with 0; a failed wait becomes the thread's exit code, which ExitInstance hands
    // to its caller.
    return r < 0 ? r : 0;
}

CKivReloadConfigHandler::CKivReloadConfigHandler(KivBasCommAssociativeMemory& store) : m_store(store), m_key(store)
{
}

// The thread calls the virtual HandleEvent and uses this class's members, so it has to be stopped
// here, before they are destroyed.
CKivReloadConfigHandler::~CKivReloadConfigHandler() { ExitInstance(); }

int CKivReloadConfigHandler::InitInstance(const char* name)
{
    try {
        const int r = Watch(name);
        // Watch may fail with some watches already registered; TakeDown removes those, here and
        // when a path throws.
        if (r < 0) {
            TakeDown();
        }
        return r;
    } catch (const KivException& e) {
        TakeDown();
        return e.GetCode();
    }
}

int CKivReloadConfigHandler::Watch(const char* name)
{
    m_keyPath.Format("/%s/%s", kConfigKey, name);
    int r = m_queue.Initialize();
    if (r >= 0) {
        r = m_key.Initialize(m_keyPath.GetValue());
    }
    if (r >= 0) {
        // Registered before the names are read, so that an instance added meanwhile shows up in
        // the list or in a key event. OnKeyChanged skips those already in the set.
        r = m_store.RegisterKeyWatcher(m_keyPath.GetValue(), m_queue);
        m_keyWatched = r >= 0;
    }
    KivBasSmartPointer<KivBasEnumerator<KivBasStringBase<char>>> names;
    if (r >= 0) {
        r = m_key.GetValueNamesEnumerator(names);
    }
    if (r < 0) {
        return r;
    }
    for (int step = names->Reset(); step == KIV_OK; step = names->MoveNext()) {
        KivBasStringBase<char> text;
        unsigned int instance = 0;
        // Names that are not numbers are skipped and leave r as it was; one failed watch gives up
        // the whole start.
        if (names->GetValue(text) >= 0 && ParseInstance(text.GetValue(), instance) && (r = WatchInstance(instance)) < 0) {
            return r;
        }
    }
    r = Initialize();
    if (r >= 0) {
        r = StartThread(KivBasPlatform::Priority{}, nullptr, ThreadFlagDefault);
    }
    return r;
}

int CKivReloadConfigHandler::ExitInstance()
{
    int exitCode = 0;
    if (StopThread(-1) >= 0 && GetThreadExitCode(exitCode) < 0) {
        exitCode = 0;
    }
    TakeDown();
    return exitCode;
}

bool CKivReloadConfigHandler::ParseInstance(const char* name, unsigned int& instance)
{
    // strtoul would also take leading blanks or a sign, so the first character must be a digit.
    // "12" gives 12, while "12a" stops at the letter and is refused.
    if (*name < '0' || *name > '9') {
        return false;
    }
    char* end = nullptr;
    const unsigned long number = strtoul(name, &end, 10);
    if (*end != '\0' || number > UINT_MAX) {
        return false;
    }
    instance = static_cast<unsigned int>(number);
    return true;
}

int CKivReloadConfigHandler::InstancePath(unsigned int instance, KivBasStringBase<char>& path) const
{
    // The longest suffix, "/4294967295", needs 12 bytes with its terminator.
    char suffix[kInstanceTextSize];
    snprintf(suffix, sizeof(suffix), "/%u", instance);
    const int r = path.Assign(m_keyPath.GetValue());
    return r < 0 ? r : path.Append(suffix);
}

int CKivReloadConfigHandler::WatchInstance(unsigned int instance)
{
    KivBasStringBase<char> path;
    int r = InstancePath(instance, path);
    if (r >= 0) {
        r = m_store.RegisterValueWatcher(path, m_queue);
    }
    // Without its entry in the set the watch would never be found again by TakeDown, so a failed
    // insert takes the registration back.
    if (r >= 0 && (r = m_instances.Insert(instance, true)) < 0) {
        m_store.UnregisterValueWatcher(path, m_queue);
    }
    return r;
}

void CKivReloadConfigHandler::UnwatchInstance(unsigned int instance)
{
    KivBasStringBase<char> path;
    if (InstancePath(instance, path) >= 0) {
        m_store.UnregisterValueWatcher(path, m_queue);
    }
    // Removed even when no path could be built: TakeDown loops until the set is empty and would
    // otherwise not end.
    m_instances.Remove(instance);
}

void CKivReloadConfigHandler::HandleEvent(const Event& event)
{
    try {
        if (event.GetEventType() == KivBasCommAssociativeMemoryWatcherEventQueue::KeyChanged) {
            OnKeyChanged(event.GetKeyParameters());
        } else if (event.GetEventType() == KivBasCommAssociativeMemoryWatcherEventQueue::ValueChanged) {
            const char* path = event.GetItemPath().GetValue();
            // The instance is the last part of the path: one ending in "/3" reports instance 3.
            const char* slash = strrchr(path, '/');
            unsigned int instance = 0;
            if (slash != nullptr && ParseInstance(slash + 1, instance) && m_callbacks != nullptr) {
                m_callbacks->OnInstanceChanged(instance);
            }
        }
    } catch (const KivException&) {
        // Out of memory for a path: the next change of the key tries again.
    }
}

void CKivReloadConfigHandler::OnKeyChanged(const KivBasCommAssociativeMemoryKeyParameters& parameters)
{
    // With 1 and 2 watched and the values "2", "3" and "x" listed, 3 is reported as created, then
    // 1 as destroyed.
    const auto& values = parameters.GetValues();
    for (auto it = values.Begin(); it != values.End(); ++it) {
        unsigned int instance = 0;
        // An instance whose watch fails is neither stored nor reported, so the next key event
        // tries it again.
        if (ParseInstance(it->Key.GetValue(), instance) && !m_instances.Exists(instance) &&
            WatchInstance(instance) >= 0 && m_callbacks != nullptr) {
            m_callbacks->OnInstanceCreated(instance);
        }
    }
    // Collected first: unwatching removes entries from the set.
    KivBasVector<unsigned int> gone;
    for (auto it = m_instances.Begin(); it != m_instances.End(); ++it) {
        char name[kInstanceTextSize];
        snprintf(name, sizeof(name), "%u", it->Key);
        KivBasPersistentString key;
        // The values are keyed by text, hence the number is turned back into a name. If that fails
        // the instance counts as still present; if the list cannot grow, nothing is unwatched and
        // a later key event repeats the comparison.
        if (key.Assign(name) >= 0 && !values.Exists(key) && gone.PushBack(it->Key) < 0) {
            return;
        }
    }
    for (unsigned int i = 0; i < gone.GetSize(); ++i) {
        UnwatchInstance(gone[i]);
        if (m_callbacks != nullptr) {
            m_callbacks->OnInstanceDestroyed(gone[i]);
        }
    }
}

void CKivReloadConfigHandler::TakeDown()
{
    // Starts from the beginning each time because UnwatchInstance removes the entry the iterator
    // stands on.
    while (m_instances.Begin() != m_instances.End()) {
        UnwatchInstance(m_instances.Begin()->Key);
    }
    // The flag keeps a second call, such as the destructor's after ExitInstance, from
    // unregistering the key again.
    if (m_keyWatched) {
        m_store.UnregisterKeyWatcher(m_keyPath.GetValue(), m_queue);
        m_keyWatched = false;
    }
    m_key.Destroy();
}
