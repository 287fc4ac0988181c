// What the stand-in daemons (kivscand, kivspamstub) share: their signals,
// control and record files in the installation folder and exit statuses
// (KivStandInDaemon), the registration of their channel in the store
// (KivStandInRegistration), and the protocol ends that send the responses of
// a connection one at a time (KivStandInConnection, KivStandInChannel).
#pragma once

#include <signal.h>

#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "base/comm/server/KivBasCommAssociativeMemoryRamCallbackChannelCreator.h"
#include "platform/KivScandStandInRecord.h"
#include "platform/KivStandInHandshake.h"
#include "platform/KivStandInStoreServer.h"

class KivStandInDaemon {
public:
    static constexpr int EXIT_REGISTRATION_FAILED = 1;
    // The control file or the environment cannot be used.
    static constexpr int EXIT_UNUSABLE_SETTINGS = 2;

    // name starts each of its lines on stderr.
    explicit KivStandInDaemon(const char* name) : m_name(name) {}

    // Blocks SIGTERM, SIGINT and extraSignal (0: none); called before any
    // thread exists, so that only WaitForSignal takes them. false when they
    // cannot be blocked.
    bool BlockSignals(int extraSignal = 0);
    // The next of those signals; 0 when none can be awaited.
    int WaitForSignal() const;

    // The installation folder from KIV8INSTDIR; false, said on stderr, when
    // it is not set.
    bool FindInstallation();
    // The path of file in the installation folder.
    std::string GetPath(const char* file) const { return m_installation + "/" + file; }

    // Says "<name>: <message>" on stderr; returns status, the exit status.
    int Fail(int status, const std::string& message) const;
    // The same with "<what>: 0x<result in hex>".
    int Fail(int status, const char* what, int result) const;

    // Reads the control file at path, each line through parseLine; a missing
    // file sets nothing. false with the file, line number and line in error
    // for the first line parseLine refuses.
    static bool ReadControlFile(const std::string& path, const std::function<bool(const std::string&)>& parseLine,
                                std::string& error);
    // The rest of the line after the word read last: a path or a marker may
    // hold spaces.
    static std::string RestOfLine(std::istringstream& words);

private:
    const char* m_name;
    sigset_t m_signals;
    std::string m_installation;
};

// A stand-in's channel in the store: its own store server serves its key,
// publishes the channel there and lists it in a key of the watchdog.
class KivStandInRegistration {
public:
    struct Place {
        // The stand-in's own key; the channel's path is key/channelName.
        std::string key;
        const char* channelName;
        // The watchdog's key that lists the stand-in under entry, as a
        // channel or as a sub-key.
        const char* watchdogKey;
        std::string entry;
        bool entryIsChannel;
    };

    // Serves the key, then has initialize set the channel up under its full
    // path, publishes and announces it; channelPath is that path. The channel
    // must outlive the registration.
    int Register(const Place& place, KivBasCommAssociativeMemoryChannelCreatorBase& channel,
                 const std::function<int(const std::string& channelPath)>& initialize, std::string& channelPath);
    // The announcement goes first, so that no client finds the channel while it closes.
    void Withdraw() { m_server.Withdraw(); }

private:
    KivStandInStoreServer m_server;
};

// A stand-in's end of one connection: the server handshake that records each
// Hello, and the responses, sent one at a time in the order queued.
template <class Protocol>
class KivStandInConnection : public Protocol::CallbackConnectionHandlerBase {
public:
    // Sends the next queued response, if any.
    int OnProtocolMessageSend() override
    {
        m_responses.pop_front();
        return SendNext();
    }

protected:
    using Response = std::unique_ptr<typename Protocol::Message>;

    explicit KivStandInConnection(KivScandStandInRecord& record)
        : Protocol::CallbackConnectionHandlerBase(true, m_handshake), m_handshake(record)
    {
    }

    int Queue(Response response)
    {
        m_responses.push_back(std::move(response));
        // A response already on its way sends the next when it is done.
        return m_responses.size() == 1 ? SendNext() : KIV_OK;
    }
    // Just before the response goes out.
    virtual void OnSending(const typename Protocol::Message&) {}

private:
    int SendNext()
    {
        if (m_responses.empty())
            return KIV_OK;
        const typename Protocol::Message& next = *m_responses.front();
        OnSending(next);
        return this->SendProtocolMessage(next);
    }

    KivStandInHandshake<Protocol> m_handshake;
    std::deque<Response> m_responses;
};

// The channel that accepts a stand-in's connections, each served by a
// Connection made from the stand-in's Connection::Context, which names the
// highest protocol version accepted in settings.highestVersion.
template <class Connection>
class KivStandInChannel : public KivBasCommAssociativeMemoryRamCallbackChannelCreator {
public:
    using Context = typename Connection::Context;

    explicit KivStandInChannel(const Context& context) : m_context(context) {}
    ~KivStandInChannel() override { Stop(); }

    int CreateHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int) override
    {
        KivBasSmartPointer<Connection, KivBasSrvProtocolHandler> created;
        int result = created.Attach(new (std::nothrow) Connection(m_context));
        if (KIV_SUCCEEDED(result))
            result = created->InitializeProtocol(m_context.settings.highestVersion);
        if (KIV_SUCCEEDED(result))
            handler = created;
        return result;
    }

private:
    const Context& m_context;
};
