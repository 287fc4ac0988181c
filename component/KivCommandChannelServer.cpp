// The command channels: Stop and Statistic answered here, every other command
// of 100 or above handed to the component; a failure closes the connection.
#include "component/KivCommandChannelServer.h"

#include "component/KivComponent.h"

#include "base/server/KivBasSrvLockGuard.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {
using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
}  // namespace

int KivCommandChannelServer::CreateHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int)
{
    KivBasSmartPointer<KivCommandChannelHandler, KivBasSrvProtocolHandler> created;
    int result = created.Attach(new (std::nothrow) KivCommandChannelHandler(owner, unsecured));
    if (KIV_SUCCEEDED(result))
        result = created->Initialize();
    if (KIV_FAILED(result))
        return result;
    created->SetSelf(created);
    handler = created;
    return KIV_OK;
}

int KivCommandChannelHandler::Initialize()
{
    const int result = InitializeProtocol(KIV_COMMAND_HIGHEST_VERSION, KivBasPipeProtocolFlags());
    return KIV_FAILED(result) ? result : pendingMutex.Create(false);
}

bool KivCommandChannelHandler::IsPeerAllowed()
{
    KivBasSrvConnection* connection = GetConnection();
    const int descriptor = connection != nullptr ? connection->GetFd() : -1;
    struct ucred peer {};
    socklen_t size = sizeof(peer);
    if (descriptor < 0 || getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        return false;
    return peer.uid == 0 || peer.uid == geteuid();
}

int KivCommandChannelHandler::OnProtocolMessage(Loader& loader)
{
    unsigned short keyword = 0;
    const int result = loader.LoadStoredKeyword(keyword);
    if (KIV_FAILED(result))
        return result;
    if (keyword < KIV_COMMAND_FIRST_KEYWORD)
        return KIV_E_UNKNOWN_KEYWORD;
    switch (keyword) {
    case KIV_COMMAND_STOP:
        return HandleStop(loader);
    case KIV_COMMAND_STATISTIC:
        return HandleStatistic(loader);
    default:
        return owner->HandleCommand(keyword, loader, self);
    }
}

int KivCommandChannelHandler::HandleStop(Loader& loader)
{
    KivCommandProtocolStopMessage stop;
    int result = loader.LoadParameters(KIV_COMMAND_STOP, stop);
    if (KIV_FAILED(result))
        return result;
    // The socket file's mode keeps strangers off the privileged channel; the
    // kernel's word on the caller keeps off those the mode lets through.
    if (unsecured || !IsPeerAllowed()) {
        result = KIV_E_ACCESS_DENIED;
    } else {
        KivBasStringBase<char> requested;
        result = requested.Assign(stop.GetName());
        if (KIV_SUCCEEDED(result) && !(requested == owner->GetName()))
            result = KIV_E_INVALID_ARG;
        if (KIV_SUCCEEDED(result)) {
            result = owner->SetState(KIV_COMPONENT_STATE_STOPPING);
            if (KIV_SUCCEEDED(result) && !owner->IsStopAllowed())
                result = KIV_E_COMPONENT_IMPORTANT_PHASE;
        }
    }
    KivCommandProtocolStopResponse response;
    response.SetResult(result);
    return SendProtocolMessage(response);
}

int KivCommandChannelHandler::HandleStatistic(Loader& loader)
{
    KivCommandProtocolStatisticMessage request;
    int result = loader.LoadParameters(KIV_COMMAND_STATISTIC, request);
    if (KIV_FAILED(result))
        return result;
    KivStatistic* statistic = nullptr;
    const int code = owner->GetStatistic(statistic);
    KivCommandProtocolStatisticResponse response;
    result = response.SetParameters(code, statistic);
    if (KIV_FAILED(result))
        return result;
    return SendProtocolMessage(response);
}

int KivCommandChannelHandler::OnProtocolMessageSend()
{
    // A stop completes once its answer is out; so does a stop that was
    // pending for another reason when any answer goes out.
    if (owner->IsStopping() && owner->IsStopAllowed())
        owner->SetState(KIV_COMPONENT_STATE_STOPPED);
    return KIV_OK;
}

int KivCommandChannelHandler::PostResponse(const KivBasSmartPointer<KivCommandProtocolMessage>& message)
{
    {
        Guard lock(pendingMutex, Guard::MayFail);
        if (!lock.Held())
            return lock.Result();
        if (closing)
            return KIV_E_CONNECTION_CLOSED;
        pendingMessage = message;
    }
    return WakeUp();
}

int KivCommandChannelHandler::OnWokenUp()
{
    KivBasSmartPointer<KivCommandProtocolMessage> message;
    {
        Guard lock(pendingMutex, Guard::MustAcquire);
        message = pendingMessage;
        pendingMessage = KivBasSmartPointer<KivCommandProtocolMessage>();
    }
    if (message.Get() == nullptr)
        return KIV_OK;
    // A response that cannot be sent ends the connection: its client would
    // otherwise wait for it forever.
    return SendProtocolMessage(*message.Get());
}

void KivCommandChannelHandler::BeforeDestruction(int code)
{
    KivCommandProtocol::ServerCallbackConnectionHandler::BeforeDestruction(code);
    {
        Guard lock(pendingMutex, Guard::MustAcquire);
        closing = true;
    }
    // The framework still holds its own reference while this runs.
    self = Self();
}
