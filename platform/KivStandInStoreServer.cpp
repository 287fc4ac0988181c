// The store server of a stand-in, from its random pipe name to its
// announcement in the watchdog's key.
#include "platform/KivStandInStoreServer.h"

#include "base/KivBasGuid.h"
#include "base/comm/Kiv8CommRootConnectionParameters.h"

// Brings a key and its channel online in three steps that build on each other. Serve fills m_own
// with a fresh pipe address, opens m_store on the root and connects m_commRoot; Publish and
// Announce then hand out that same m_own, so Serve must have succeeded first. Each step runs only
// while the result so far is a success, and the first failure is returned with nothing rolled back
// until Withdraw.
int KivStandInStoreServer::Serve(const std::string& keyPath)
{
    const KivBasCommConnectionParameters* root = Kiv8CommRootConnectionParameters::GetConnectionParameters();
    if (root == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    KivBasGuid guid;
    KivBasStringBase<char> pipe;
    int result = KivBasGuid::Create(guid);
    if (KIV_SUCCEEDED(result))
        result = guid.GetString(pipe);
    if (KIV_SUCCEEDED(result))
        result = m_own.SetPipeConnection(pipe.GetValue());
    if (KIV_SUCCEEDED(result))
        result = m_store.Initialize(*root);
    if (KIV_SUCCEEDED(result))
        result = m_commRoot.Connect(keyPath.c_str(), m_own, KEY_RIGHTS, 0);
    return result;
}

int KivStandInStoreServer::Publish(const std::string& channelPath, const char* channelName,
                                   KivBasCommAssociativeMemoryChannelCreatorBase& channel)
{
    KivBasStringBase<char> name;
    KivBasCommAssociativeMemorySubItemParameters listed;
    int result = name.Assign(channelPath.c_str());
    // Registered before it is listed, so a client that finds the name in the key can already open
    // the channel.
    if (KIV_SUCCEEDED(result))
        result = m_channelRegistration.Register(&m_commRoot.GetServer(), name, &channel);
    if (KIV_SUCCEEDED(result))
        result = listed.Assign(channelName, m_own);
    if (KIV_SUCCEEDED(result))
        result = m_commRoot.GetKeyCreator().AddChannel(listed);
    return result;
}

int KivStandInStoreServer::Announce(const char* keyPath, const std::string& name, bool asChannel)
{
    KivBasCommAssociativeMemorySubItemParameters entry;
    int result = entry.Assign(name.c_str(), m_own);
    if (KIV_SUCCEEDED(result))
        result = m_watchdogKey.Initialize(keyPath);
    // Made ready before the request that will report to it.
    if (KIV_SUCCEEDED(result))
        result = m_result.Prepare();
    if (KIV_SUCCEEDED(result))
        result = asChannel ? m_watchdogKey.RegisterChannelCreation(entry, &m_result)
                           : m_watchdogKey.RegisterSubkeyCreation(entry, &m_result);
    // Blocks the caller for up to 10000 ms.
    if (KIV_SUCCEEDED(result))
        result = m_result.WaitForResult(ANNOUNCE_TIMEOUT_MS);
    return result;
}

void KivStandInStoreServer::Withdraw()
{
    m_watchdogKey.Destroy();
    m_store.Destroy();
    // Withdraw also runs from the destructor, perhaps a second time or without a successful
    // Publish.
    if (m_channelRegistration.IsRegistered())
        m_channelRegistration.Unregister();
    // Comes after Unregister, because the channel was registered with this root's server.
    m_commRoot.Disconnect();
}
