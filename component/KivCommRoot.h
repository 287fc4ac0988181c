// The component's own store server: it serves the component's key from memory
// on a pipe of the component's choosing, and is where the component registers
// the channels it serves itself.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/comm/KivBasCommConnectionParameters.h"
#include "base/comm/server/KivBasCommAssociativeMemoryCreatorRegistration.h"
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"

class KivCommRoot {
public:
    KivCommRoot() = default;
    // Disconnects first.
    virtual ~KivCommRoot();
    KivCommRoot(const KivCommRoot&) = delete;
    KivCommRoot& operator=(const KivCommRoot&) = delete;

    // Serves the key at path (rights word from its two halves, low first) on
    // the pipe the parameters name. KIV_W_STILL_RUNNING when connected already;
    // a failure leaves nothing registered and may be retried.
    virtual int Connect(const char* path, const KivBasCommConnectionParameters& parameters, unsigned int accessMaskLow,
                        unsigned int accessMaskHigh);
    virtual KivBasCommAssociativeMemoryServer& GetServer() { return server; }
    virtual KivBasCommAssociativeMemoryRamKeyCreator& GetKeyCreator() { return keyCreator; }
    virtual const KivBasCommConnectionParameters& GetConnectionParameters() const { return connectionParameters; }
    virtual const KivBasStringBase<char>& GetName() const { return name; }
    virtual const KivBasStringBase<char>& GetPath() const { return path; }

    // Withdraws the key and stops the server (its listener and every client
    // connection). Nothing when not connected.
    void Disconnect();
    bool IsConnected() const { return connected; }

    // The text behind the last "/" of a path, or the whole path without one.
    static int LeafName(const KivBasStringBase<char>& path, KivBasStringBase<char>& leaf);

private:
    KivBasCommAssociativeMemoryPipeConnectionServer server;
    KivBasCommAssociativeMemoryRamKeyCreator keyCreator;
    KivBasCommAssociativeMemoryCreatorRegistration<KivBasCommAssociativeMemoryKeyCreatorBase> keyCreatorRegistration;
    KivBasCommConnectionParameters connectionParameters;
    KivBasStringBase<char> name;
    KivBasStringBase<char> path;
    bool connected = false;
};
