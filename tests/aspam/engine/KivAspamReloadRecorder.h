// For the tests of the configuration watchers: an installation with its store
// root and a connected client, a receiver of both watchers' callbacks that the
// test can await, and a writer of instance values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "aspam/engine/CKivReloadConfigHandler.h"
#include "aspam/engine/CKivSingleInstanceReloadConfigHandler.h"
#include "KivAspamTestInstallation.h"

namespace kivtest {

class ReloadRecorder final : public CKivSingleReloadConfigCallbacks, public CKivReloadConfigCallbacks {
public:
    int OnInstanceChanged(unsigned int instance) override { return Add("changed " + std::to_string(instance)); }
    int OnInstanceDestroyed(unsigned int instance) override { return Add("destroyed " + std::to_string(instance)); }
    int OnInstanceCreated(unsigned int instance) override { return Add("created " + std::to_string(instance)); }

    // The reports once there are count of them, or what came within the limit
    // (a generous one unless the caller names another).
    std::vector<std::string> Await(size_t count, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_arrived.wait_for(lock, limit, [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    int Add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
        m_arrived.notify_all();
        return 0;
    }

    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::string> m_events;
};

// The installation, its store root and a client connected to it (in a child,
// as every installation).
class WatchedStore {
public:
    WatchedStore() { m_ready = root.Ready() && KivAspamConnectStore(store) == 0; }
    ~WatchedStore() { store.Destroy(); }
    bool Ready() const { return m_ready; }

    AspamInstallation installation;
    StoreRoot root;
    KivBasCommAssociativeMemory store;

private:
    bool m_ready = false;
};

// Writes a version to an instance value as the configuration manager does.
inline bool WriteInstance(KivBasCommAssociativeMemory& store, const char* path, unsigned long long version)
{
    return KivAspamWriteStoreValue(store, path, [version](KivBasCommAssociativeMemoryValue& value) {
               return value.SetQWordValue(version);
           }) >= 0;
}

}  // namespace kivtest
