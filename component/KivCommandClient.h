// The blocking client of a command channel: on a connected stream (in practice
// an opened store channel) it runs the command protocol's handshake and sends
// one command at a time, waiting on the calling thread for its response.
#pragma once

#include "base/KivBasCommStream.h"
#include "base/daemon/KivBasLoggerBase.h"
#include "component/KivCommandProtocolMessages.h"

class KivBasCommAssociativeMemory;

class KivCommandClient {
public:
    // The stream stays the caller's and must outlive the client.
    explicit KivCommandClient(KivBasCommStream& stream) : m_handler(stream) {}

    // Debug records of the sent messages; none without a logger.
    void SetLogger(KivBasLoggerBase* logger) { m_handler.SetLogger(logger); }

    // The handshake, offering version and the lower ones the server asks for:
    // KIV_E_WRONG_PROTOCOL, KIV_E_PROTOCOL_VERSION or the stream's failure.
    int InitializeProtocol(unsigned short version = KIV_COMMAND_HIGHEST_VERSION);
    unsigned short GetProtocolVersion() const { return m_handler.GetProtocolVersion(); }

    // RunUpdate with one argument: the call's result is the exchange's (a
    // reply of another kind: KIV_E_UNEXPECTED_MESSAGE); on success result
    // holds the response's code.
    int RunUpdate(const char* argument, bool flag, int& result);
    // The two halves of RunUpdate, for a caller that reports them apart.
    int SendRunUpdate(const char* argument, bool flag);
    int ReceiveRunUpdateResult(int& result);

    // Opens the channel at channelPath through the store, and sends RunUpdate
    // there as above.
    static int RunUpdateOnChannel(KivBasCommAssociativeMemory& store, const char* channelPath, const char* argument,
                                  bool flag, int& result);

private:
    KivCommandProtocol::ClientConnectionHandler m_handler;
};
