// A communication instance: one event manager run on a thread of its own,
// started by the first of its users and stopped by the last. The process-wide
// instance is KivBasModuleSingleton<KivBasSrvCommunicationInstance>.
#pragma once

#include "base/KivBasSyncMutex.h"
#include "base/KivBasThread.h"
#include "base/server/KivBasSrvEventManager.h"

class KivBasSrvCommunicationInstance : public KivBasThread {
public:
    // Never fails itself: a failed set-up is returned by every Start.
    KivBasSrvCommunicationInstance();
    KivBasSrvCommunicationInstance(const KivBasSrvCommunicationInstance&) = delete;
    KivBasSrvCommunicationInstance& operator=(const KivBasSrvCommunicationInstance&) = delete;
    // An instance destroyed while its loop still runs stops the loop first, so
    // the thread never outlives the manager it runs.
    ~KivBasSrvCommunicationInstance() override;

    // Any thread. Counts one user; the first starts the thread.
    int Start();
    // Any thread but the loop's own. Drops one user; the last cancels the loop,
    // waits for its thread and cleans the manager up, so that a later Start
    // runs a fresh loop with the same handlers and events. Without a user it
    // returns 0 and changes nothing.
    int Stop();

    int ThreadProcedure() override;

    KivBasSrvEventManager& GetEventManager() { return m_eventManager; }
    int GetStartCount();
    int GetInitializationResult() const { return m_initializationResult; }

private:
    KivBasSrvEventManager m_eventManager;
    int m_startCount = 0;
    int m_initializationResult = KIV_OK;
    KivBasSyncMutex m_lock{false};
};
