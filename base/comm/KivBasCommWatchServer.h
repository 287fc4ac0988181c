// The store client's receiver of change notifications: owns the client's
// notification pipe, keeps the watchers of every watched path, registers each
// path with the server that serves it and tells the watchers of changes and
// of the loss of that server.
#pragma once

#include "base/KivBasMap.h"
#include "base/KivBasModuleSingleton.h"
#include "base/KivBasSet.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/comm/KivBasCommConnectionParameters.h"
#include "base/comm/KivBasCommPipeProtMessages.h"
#include "base/comm/KivBasCommWatchersElement.h"
#include "base/daemon/KivBasLoggerBase.h"
#include "base/server/KivBasConnectionManager.h"
#include "base/server/KivBasServerManager.h"
#include "base/server/KivBasSrvCommunicationInstance.h"
#include "base/server/KivBasSrvConnListener.h"

namespace detail {

class KivBasCommPathMap;
class KivBasCommNotificationConnectionHandler;

// Connections waiting in the notification pipe's queue before the client
// accepts them.
constexpr unsigned int KIV_COMM_NOTIFICATION_PIPE_BACKLOG = 10;
// The newest protocol version a notifying server may speak.
constexpr unsigned short KIV_COMM_NOTIFICATION_PROTOCOL_VERSION = 4;

// Registrations, path connections and the emulated reads run with the client
// mutex held (the caller holds it); notifications and lost notification
// connections take it themselves. The own mutex guards only the connection
// ids and is never held while anything else is touched.
class KivBasCommWatchServer {
public:
    using WatchersElement = KivBasCommWatchersElement;
    using NotificationConnectionHandler = KivBasCommNotificationConnectionHandler;
    using ElementPointer = KivBasSmartPointer<WatchersElement>;

    // Accepts the notification pipe's connections on the process's shared
    // communication instance and gives each a notification handler.
    class NotificationConnectionEstablishManager : public KivBasServerManager {
    public:
        explicit NotificationConnectionEstablishManager(KivBasCommWatchServer& owner) : m_owner(owner) {}
        ~NotificationConnectionEstablishManager() override;
        int GetProtocolHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int tag) override;

    private:
        KivBasCommWatchServer& m_owner;
    };

    explicit KivBasCommWatchServer(KivBasSyncMutex& clientMutex);
    ~KivBasCommWatchServer();
    KivBasCommWatchServer(const KivBasCommWatchServer&) = delete;
    KivBasCommWatchServer& operator=(const KivBasCommWatchServer&) = delete;

    int Initialize(KivBasCommPathMap* pathMap, KivBasLoggerBase* logger);
    // Opens the notification pipe under a new name (mode 0600: only this
    // user and root may connect) and starts the own poll loop.
    int Start();
    int Stop();
    bool IsInitialized() const { return m_ownMutex.Initialized(); }
    const KivBasStringBase<char>& GetNotificationPipeName() const { return m_notificationPipeName; }

    // Client mutex held. The watcher is not owned and stays alive until it
    // is unregistered.
    int RegisterKeyChangeWatcher(const KivBasStringBase<char>& path, KivBasCommAssociativeMemoryKeyWatcherBase* watcher);
    int UnregisterKeyChangeWatcher(const KivBasStringBase<char>& path,
                                   KivBasCommAssociativeMemoryKeyWatcherBase* watcher);
    int RegisterValueChangeWatcher(const KivBasStringBase<char>& path,
                                   KivBasCommAssociativeMemoryValueWatcherBase* watcher);
    int UnregisterValueChangeWatcher(const KivBasStringBase<char>& path,
                                     KivBasCommAssociativeMemoryValueWatcherBase* watcher);

    // The same for the path map's entries, whose paths are built in normal
    // form already: the parent of a path with an empty last-but-one item
    // (/a/ of /a//b) does not parse on its own.
    int RegisterEntryWatcher(const KivBasStringBase<char>& path, KivBasCommAssociativeMemoryKeyWatcherBase* watcher);
    int UnregisterEntryWatcher(const KivBasStringBase<char>& path, KivBasCommAssociativeMemoryKeyWatcherBase* watcher);

    // Client mutex held; the path is normalised and has an element.
    // KIV_E_ITEM_EXISTS when the server refuses the registration.
    int SetPathConnection(const KivBasStringBase<char>& path,
                          KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection,
                          KivBasCommPathConnectionCallback* callback);
    int ClearPathConnection(const KivBasStringBase<char>& path, bool unregister);

    // From the notification handlers, on a poll-loop thread.
    void HandleWatcherEvent(const KivBasStringBase<char>& path, const KivBasCommConnectionParameters& server,
                            unsigned int connectionId, KivBasCommAssociativeMemoryKeyParameters& parameters,
                            const KivBasCommContentStateId& stateId);
    void HandleWatcherEvent(const KivBasStringBase<char>& path, const KivBasCommConnectionParameters& server,
                            unsigned int connectionId, KivBasCommAssociativeMemoryValueParameters& parameters,
                            KivBasVector<unsigned char>& data, const KivBasCommContentStateId& stateId);
    // Sets the id only on success.
    void HandleConnectionInitialization(const KivBasCommConnectionParameters& server, unsigned int& connectionId);
    void HandleConnectionTermination(const KivBasCommConnectionParameters& server, unsigned int connectionId);

    KivBasConnectionManager& GetOwnConnectionManager() { return m_ownConnectionManager; }
    KivBasLoggerBase* GetLogger() const { return m_logger; }

private:
    template <class Watcher>
    int RegisterChangeWatcher(const KivBasStringBase<char>& path, Watcher* watcher, KivBasCommElementType::Type type,
                              bool normalised);
    template <class Watcher>
    int UnregisterChangeWatcher(const KivBasStringBase<char>& path, Watcher* watcher, bool normalised);
    // What a notification for the path leads to, and the element it goes to.
    enum NotificationAction { DropNotification, ApplyNotification, ReadAgain };
    NotificationAction ClassifyNotification(const KivBasStringBase<char>& path,
                                            const KivBasCommConnectionParameters& server, unsigned int connectionId,
                                            KivBasCommElementType::Type type, ElementPointer& element);
    int RegisterWatcherInternal(const KivBasStringBase<char>& path, ElementPointer& element);
    int UnregisterWatcherInternal(const KivBasStringBase<char>& path, ElementPointer& element);
    template <class Command, class Response>
    int WatcherCommand(const KivBasStringBase<char>& path,
                       KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection);
    int EmulateIncomingNotification(const KivBasStringBase<char>& path, ElementPointer& element);
    int GetKeyParametersInternal(const KivBasStringBase<char>& path,
                                 KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection,
                                 KivBasCommAssociativeMemoryKeyParameters& parameters,
                                 KivBasCommContentStateId& stateId);
    int GetValueParametersInternal(const KivBasStringBase<char>& path,
                                   KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection,
                                   KivBasCommAssociativeMemoryValueParameters& parameters);
    int GetValueDataInternal(const KivBasStringBase<char>& path,
                             KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection,
                             KivBasCommPipeProtReadValueDataResponse& response);

    NotificationConnectionEstablishManager m_establishManager;
    KivBasConnectionManager m_ownConnectionManager;
    KivBasSrvPipeListener m_notificationPipeListener;
    KivBasStringBase<char> m_notificationPipeName;
    KivBasMap<KivBasStringBase<char>, ElementPointer> m_watchers;
    KivBasMap<KivBasCommConnectionParameters, unsigned int> m_connectionIds;
    KivBasSyncMutex m_ownMutex;
    KivBasSet<unsigned int> m_usedIds;
    unsigned int m_lastId = 0;
    KivBasModuleSingleton<KivBasSrvCommunicationInstance>::Pointer m_sharedInstance;
    KivBasSrvCommunicationInstance m_ownInstance;
    KivBasCommPathMap* m_pathMap = nullptr;
    KivBasSyncMutex& m_clientMutex;
    KivBasLoggerBase* m_logger = nullptr;
};

}  // namespace detail
