// A stand-in's own store server: it serves the stand-in's key on a pipe of a
// random name, publishes one channel there and announces the key or the
// channel in a key of the watchdog; Withdraw undoes all of it, the
// announcement first, so that no client finds the channel while it closes.
#pragma once

#include <string>

#include "base/comm/KivBasCommAssociativeMemoryKey.h"
#include "component/KivCommRoot.h"
#include "component/KivComponent.h"

class KivStandInStoreServer {
public:
    // How long the watchdog may take to accept an announcement.
    static constexpr int ANNOUNCE_TIMEOUT_MS = 10000;
    // Clients of the store may read and watch the stand-in's key, not add to it.
    static constexpr unsigned int KEY_RIGHTS = 010;

    KivStandInStoreServer() : m_watchdogKey(m_store) {}
    ~KivStandInStoreServer() { Withdraw(); }
    KivStandInStoreServer(const KivStandInStoreServer&) = delete;
    KivStandInStoreServer& operator=(const KivStandInStoreServer&) = delete;

    // Connects to the store root and serves the key at keyPath.
    int Serve(const std::string& keyPath);
    // Registers the channel under its full path and lists it by name in the key.
    int Publish(const std::string& channelPath, const char* channelName,
                KivBasCommAssociativeMemoryChannelCreatorBase& channel);
    // Lists this server under name in the watchdog's key at keyPath, as a
    // sub-key or as a channel, and waits for the watchdog's answer.
    int Announce(const char* keyPath, const std::string& name, bool asChannel);
    void Withdraw();

private:
    KivCommRoot m_commRoot;
    KivBasCommConnectionParameters m_own;
    KivBasCommAssociativeMemoryCreatorRegistration<KivBasCommAssociativeMemoryChannelCreatorBase>
        m_channelRegistration;
    KivBasCommAssociativeMemory m_store;
    KivBasCommAssociativeMemoryKey m_watchdogKey;
    KivComponent::ComponentRegistrationHandler m_result;
};
