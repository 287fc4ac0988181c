// A callback channel of the store served in process: the channel's parameters
// name a pipe that its own server manager listens on, and every accepted
// connection goes to a protocol handler that the subclass creates.
#pragma once

#include "base/KivBasModuleSingleton.h"
#include "base/KivBasSecurityDescriptor.h"
#include "base/KivBasSyncEvent.h"
#include "base/comm/server/KivBasCommAssociativeMemoryValueCreatorBase.h"
#include "base/server/KivBasServerManager.h"
#include "base/server/KivBasSrvCommunicationInstance.h"
#include "base/server/KivBasSrvConnListener.h"

class KivBasCommAssociativeMemoryRamCallbackChannelCreator : public KivBasCommAssociativeMemoryChannelCreatorBase {
public:
    KivBasCommAssociativeMemoryRamCallbackChannelCreator();
    // Stops accepting and ends the channel's connections.
    ~KivBasCommAssociativeMemoryRamCallbackChannelCreator() override;

    // The same, earlier: an owner that closes its channel before it goes.
    // Nothing when not listening.
    void Stop();

    // Publishes the channel under name on pipeName (a random name when null),
    // served on instance (the process-wide one when null); the socket file
    // gets the descriptor's mode. Connections are accepted once it returns 0.
    int Initialize(const char* name, const KivBasSecurityDescriptor* descriptor,
                   KivBasSrvCommunicationInstance* instance, const char* pipeName,
                   KivBasCommAssociativeMemoryChannelType type);

    const KivBasStringBase<char>& GetName() const override { return m_name; }
    int GetChannelParameters(KivBasCommAssociativeMemoryChannelParameters& parameters) override;

    // For each accepted connection, on the poll loop: the handler that serves
    // it; a failure refuses the connection.
    virtual int CreateHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int listener) = 0;

private:
    class ServerManager : public KivBasServerManager {
    public:
        explicit ServerManager(KivBasCommAssociativeMemoryRamCallbackChannelCreator& creator) : m_creator(creator) {}
        int GetProtocolHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int listener) override
        {
            return m_creator.CreateHandler(handler, listener);
        }

    private:
        KivBasCommAssociativeMemoryRamCallbackChannelCreator& m_creator;
    };

    KivBasStringBase<char> m_name;
    KivBasCommAssociativeMemoryChannelParameters m_parameters;
    KivBasSrvPipeListener m_listener;
    KivBasSrvCommunicationInstance* m_instance = nullptr;
    KivBasModuleSingleton<KivBasSrvCommunicationInstance>::Pointer m_instanceHolder;
    ServerManager m_serverManager;
    KivBasSyncEvent m_wakeEvent;
    bool m_started = false;
};
