// Helpers of the store-server tests: a watcher that records the change
// messages it is handed, a lock that grants at once and counts, a lock that
// queues, the names a
// key lists, and a store server with the keys /Components/Test and
// /Components/Test/Open on a pipe of a fresh installation folder.
#pragma once

#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryLockCreatorBase.h"
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"
#include "server/KivBasSrvConnectionTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace kivtest {

constexpr const char* kTestKey = "/Components/Test";
// A key under it that the main pipe's clients may change: group execute and
// everything for others (octal 017).
constexpr const char* kOpenKey = "/Components/Test/Open";
constexpr unsigned int kOpenRights = 017;
constexpr const char* kTestPipe = "kivtest-store";
// The rights the components give their keys: group execute (octal 010).
constexpr unsigned int kComponentRights = 010;

// Records each key-changed message: the reported name and state id.
class RecordingForwarder : public detail::KivBasCommInternalNotificationMessageForwarderBase {
public:
    struct Change {
        std::string name;
        unsigned int stateId;
    };

    void ForwardMessage(const KivBasCommNotificationMessagePointer& message) override
    {
        const auto* changed = static_cast<const KivBasCommNotPipeProtOnKeyChangedMessage*>(message.Get());
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_changes.push_back({changed->GetKeyName().GetValue(), changed->GetContentStateId().GetValue()});
        }
        received.Notify();
    }
    std::vector<Change> Changes()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_changes;
    }

    Signal received;

private:
    std::mutex m_mutex;
    std::vector<Change> m_changes;
};

// A lock that every requester gets at once; it counts the calls it gets.
class GrantingLock : public KivBasCommAssociativeMemoryLockCreatorBase {
public:
    // Readable by owner, group and others: every client may take it.
    explicit GrantingLock(const char* name, unsigned int rights = 0444)
    {
        m_name.Assign(name);
        SetRights(rights, 0);
    }
    const KivBasStringBase<char>& GetName() const override { return m_name; }
    int Acquire(KivBasSyncWaitable*) override { return KIV_OK; }
    int Release() override { return KIV_OK; }
    int AcquireForRequestor(LockRequestor*) override
    {
        ++acquired;
        return KIV_OK;
    }
    void RemoveRequestor(LockRequestor*) override {}
    int ReleaseForRequestor(LockRequestor*) override
    {
        ++released;
        releases.Notify();
        return KIV_OK;
    }

    std::atomic<int> acquired{0};
    std::atomic<int> released{0};
    Signal releases;

private:
    KivBasStringBase<char> m_name;
};

using KeyMap = const KivBasCommAssociativeMemorySubItemParametersMap& (KivBasCommAssociativeMemoryKeyParameters::*)()
    const;

// A lock with one holder and a queue: a busy lock queues the requester, and
// a release hands it to the next one (told through OnLockAcquired).
class QueueingLock : public KivBasCommAssociativeMemoryLockCreatorBase {
public:
    QueueingLock()
    {
        EXPECT_EQ(m_name.Assign("/Components/Test/Queue"), KIV_OK);
        SetRights(0444, 0);
    }
    const KivBasStringBase<char>& GetName() const override { return m_name; }
    int Acquire(KivBasSyncWaitable*) override { return KIV_E_NOT_SUPPORTED; }
    int Release() override { return KIV_E_NOT_SUPPORTED; }
    int AcquireForRequestor(LockRequestor* requestor) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_holder == nullptr) {
            m_holder = requestor;
            return KIV_OK;
        }
        m_waiting.push_back(requestor);
        queued.Notify();
        return KIV_I_PENDING;
    }
    void RemoveRequestor(LockRequestor* requestor) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_waiting.erase(std::remove(m_waiting.begin(), m_waiting.end(), requestor), m_waiting.end());
        removed.Notify();
    }
    int ReleaseForRequestor(LockRequestor* requestor) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_holder != requestor)
            return KIV_E_INVALID_ARG;
        released.Notify();
        m_holder = nullptr;
        if (!m_waiting.empty()) {
            m_holder = m_waiting.front();
            m_waiting.erase(m_waiting.begin());
            m_holder->OnLockAcquired(KIV_OK, this, m_holder);
        }
        return KIV_OK;
    }
    bool Free()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_holder == nullptr && m_waiting.empty();
    }

    Signal queued;
    Signal removed;
    Signal released;

private:
    KivBasStringBase<char> m_name;
    std::mutex m_mutex;
    LockRequestor* m_holder = nullptr;
    std::vector<LockRequestor*> m_waiting;
};

// The names a key creator lists in one of its maps (GetValues, GetLocks...).
inline std::vector<std::string> Names(KivBasCommAssociativeMemoryKeyCreatorBase& creator, KeyMap map)
{
    KivBasCommAssociativeMemoryKeyParameters parameters;
    EXPECT_EQ(creator.GetKeyParameters(parameters), KIV_OK);
    std::vector<std::string> names;
    for (auto it = (parameters.*map)().Begin(); it != (parameters.*map)().End(); ++it)
        names.push_back(it->Key.GetValue());
    return names;
}

// A sub-item served by some other pipe, to hand to an add operation.
class Item {
public:
    explicit Item(const char* name)
    {
        KivBasCommConnectionParameters owner;
        EXPECT_EQ(owner.SetPipeConnection("owner-pipe"), KIV_OK);
        EXPECT_EQ(m_item.Assign(name, owner), KIV_OK);
    }
    operator const KivBasCommAssociativeMemorySubItemParameters&() const { return m_item; }

private:
    KivBasCommAssociativeMemorySubItemParameters m_item;
};

// A store server serving /Components/Test on kTestPipe in a fresh
// installation folder.
class ServedKey {
public:
    ServedKey()
    {
        EXPECT_EQ(key.Initialize(kTestKey, kComponentRights, 0), KIV_OK);
        EXPECT_EQ(server.RegisterKeyCreator(kTestKey, &key), KIV_OK);
        EXPECT_EQ(open.Initialize(kOpenKey, kOpenRights, 0), KIV_OK);
        EXPECT_EQ(server.RegisterKeyCreator(kOpenKey, &open), KIV_OK);
    }
    ~ServedKey()
    {
        server.Stop();
        server.UnregisterKeyCreator(kTestKey);
        server.UnregisterKeyCreator(kOpenKey);
    }
    int Start() { return server.Start(kTestPipe); }
    std::string PipePath() const { return installation.RunFolder() + "/" + kTestPipe; }

    InstallationFolder installation;
    KivBasCommAssociativeMemoryRamKeyCreator key;
    KivBasCommAssociativeMemoryRamKeyCreator open;
    KivBasCommAssociativeMemoryPipeConnectionServer server;
};

}  // namespace kivtest
