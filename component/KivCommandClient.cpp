// The blocking command client: no time-out of its own; how long a read may
// block is the stream's matter.
#include "component/KivCommandClient.h"

#include "base/comm/KivBasCommAssociativeMemoryChannel.h"

int KivCommandClient::InitializeProtocol(unsigned short version)
{
    return m_handler.InitializeProtocol(version, KivBasPipeProtocolFlags());
}

int KivCommandClient::RunUpdate(const char* argument, bool flag, int& result)
{
    const int code = SendRunUpdate(argument, flag);
    // Result is written only once a response was read; a failure in either half leaves the
    // caller's value as it was.
    return KIV_FAILED(code) ? code : ReceiveRunUpdateResult(result);
}

int KivCommandClient::SendRunUpdate(const char* argument, bool flag)
{
    KivCommandProtocolRunUpdateMessage command;
    // A null argument still makes a command, one with an empty list; nothing is sent when copying
    // the text fails.
    const int code = command.SetParameters(argument, flag);
    return KIV_FAILED(code) ? code : m_handler.SendMessage(command);
}

int KivCommandClient::ReceiveRunUpdateResult(int& result)
{
    KivCommandProtocolRunUpdateResponse response;
    const int code = m_handler.ReceiveMessage(KIV_COMMAND_RUN_UPDATE_RESPONSE, response);
    if (KIV_SUCCEEDED(code))
        result = response.GetResult();
    return code;
}

int KivCommandClient::RunUpdateOnChannel(KivBasCommAssociativeMemory& store, const char* channelPath,
                                         const char* argument, bool flag, int& result)
{
    // The stream must outlive the client, so the channel is declared before it and thereby
    // destroyed after it.
    KivBasCommAssociativeMemoryChannel channel(store);
    int code = channel.Open(channelPath, false, nullptr);
    if (KIV_FAILED(code))
        return code;
    KivCommandClient client(channel);
    // The handshake comes first because the agreed version decides how the command's arguments are
    // laid out; when it fails, its code is returned and no command is sent.
    code = client.InitializeProtocol();
    if (KIV_SUCCEEDED(code))
        code = client.RunUpdate(argument, flag, result);
    return code;
}
