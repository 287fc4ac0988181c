// The callback channel: its pipe, published in the channel parameters, is
// listened on from the end of Initialize until the creator is destroyed.
#include "base/comm/server/KivBasCommAssociativeMemoryRamCallbackChannelCreator.h"

#include "base/KivBasPath.h"

namespace {
// The pipe settings every pipe of the store uses.
constexpr unsigned int PIPE_BACKLOG = 10;
// Passed for both buffer size arguments of the pipe parameters.
constexpr unsigned int PIPE_BUFFER_SIZE = 8192;
constexpr int PIPE_LAST_VALUE = 10000;
}  // namespace

// The server manager only stores the reference at this point; it calls CreateHandler through it
// later, when a connection arrives.
KivBasCommAssociativeMemoryRamCallbackChannelCreator::KivBasCommAssociativeMemoryRamCallbackChannelCreator()
    : m_serverManager(*this)
{
    m_wakeEvent.Create(KivBasSyncEvent::ManualReset, false);
}

KivBasCommAssociativeMemoryRamCallbackChannelCreator::~KivBasCommAssociativeMemoryRamCallbackChannelCreator()
{
    Stop();
}

// Clearing m_started makes a repeated call harmless: after an explicit Stop, the one in the
// destructor does not stop the server manager again.
void KivBasCommAssociativeMemoryRamCallbackChannelCreator::Stop()
{
    if (m_wakeEvent.Initialized())
        m_wakeEvent.Set();
    if (m_started)
        m_serverManager.Stop();
    m_started = false;
}

// The steps are chained through result: the first failure skips the ones after it and is what the
// caller gets. m_started is set only after Start has succeeded, so Stop leaves the server manager
// alone after a failed Initialize.
int KivBasCommAssociativeMemoryRamCallbackChannelCreator::Initialize(const char* name,
                                                                     const KivBasSecurityDescriptor* descriptor,
                                                                     KivBasSrvCommunicationInstance* instance,
                                                                     const char* pipeName,
                                                                     KivBasCommAssociativeMemoryChannelType type)
{
    int result = m_name.Assign(name);
    if (KIV_FAILED(result))
        return result;
    // Without a descriptor the published parameters get no access control list, and the pipe
    // parameters below receive the null as well.
    if (descriptor != nullptr) {
        KivBasCommAssociativeMemoryAccessControlListParameters acl;
        result = acl.Initialize(descriptor->GetEntries());
        if (KIV_SUCCEEDED(result))
            result = m_parameters.SetAccessControlListParameters(acl);
    }
    // An instance passed in is only borrowed and has to outlive the channel's use of it. The
    // process-wide one is kept through m_instanceHolder.
    if (instance != nullptr) {
        m_instance = instance;
    } else {
        m_instanceHolder = KivBasModuleSingleton<KivBasSrvCommunicationInstance>::GetInstanceSmPtr();
        if (m_instanceHolder.IsEmpty())
            return KIV_E_OUT_OF_MEMORY;
        m_instance = m_instanceHolder.Get();
    }
    // Catches a failure of the access control list above, which choosing the instance did not
    // touch.
    if (KIV_FAILED(result))
        return result;

    KivBasStringBase<char> pipe;
    // The name is settled once, here, because the published parameters and the listener must agree
    // on it: clients learn a random name only from the parameters.
    result = pipeName != nullptr ? pipe.Assign(pipeName) : KivBasFsPath::GetRandomFileName(pipe);
    if (KIV_SUCCEEDED(result))
        result = m_parameters.SetPipeName(pipe.GetValue());
    KivBasSrvPipeParameters pipeParameters;
    if (KIV_SUCCEEDED(result))
        result = pipeParameters.Initialize(pipe.GetValue(), descriptor, PIPE_BACKLOG, 0, true,
                                           KivBasPipeDirectionMode(), KivBasPipeReadMode(), KivBasPipeWriteMode(),
                                           PIPE_BUFFER_SIZE, PIPE_BUFFER_SIZE, PIPE_LAST_VALUE);
    if (KIV_SUCCEEDED(result))
        result = m_listener.SetParameters(pipeParameters);
    if (KIV_SUCCEEDED(result))
        result = m_serverManager.Initialize(m_instance);
    if (KIV_SUCCEEDED(result))
        result = m_serverManager.RegisterListener(&m_listener);
    // Started here, so that a client that finds the channel can connect at once.
    if (KIV_SUCCEEDED(result))
        result = m_serverManager.Start();
    if (KIV_FAILED(result))
        return result;
    m_started = true;
    m_parameters.SetType(type);
    return result;
}

// Fills the caller's object from m_parameters and returns the result of that assignment.
int KivBasCommAssociativeMemoryRamCallbackChannelCreator::GetChannelParameters(
    KivBasCommAssociativeMemoryChannelParameters& parameters)
{
    return parameters.Assign(m_parameters);
}
