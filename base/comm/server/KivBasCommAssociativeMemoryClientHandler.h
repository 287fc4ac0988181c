// The server end of one store-protocol connection: checks the client's rights,
// runs each store command on the creator that owns the named item, records
// what the client added, watched and locked, and answers every command.
#pragma once

#include "base/KivBasAutoPointer.h"
#include "base/comm/KivBasCommPipeProtMessages.h"
#include "base/comm/server/KivBasCommAssociativeMemoryAccessClass.h"
#include "base/comm/server/KivBasCommAssociativeMemoryCleanupManager.h"
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryLockCreatorBase.h"
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"
#include "base/server/KivBasTimerManager.h"

#include <atomic>

class KivBasCommAssociativeMemoryPipeConnectionServer::ClientHandler
    : public KivBasCommPipeProtocol::ServerCallbackConnectionHandler,
      public NotificationPipeConnectorCallback,
      public LockRequestor,
      public KivBasTimerExpirationHandler {
public:
    static constexpr unsigned short PROTOCOL_VERSION = KIV_COMM_PROTOCOL_VERSION;

    enum PendingKind : int {
        PendingNothing = 0,
        PendingNotificationPipe = 1,
        PendingLock = 2,
    };

    // `accessClass` selects the masks the client's commands are checked with.
    ClientHandler(KivBasCommAssociativeMemoryPipeConnectionServer* server, int accessClass);
    // Drops a pending forwarder, then undoes the client's records.
    ~ClientHandler() override;

    // The first call also starts the handshake deadline.
    int Schedule(KivBasSrvRequest* request) override;
    int OnProtocolInitialized() override;
    // One store command; 0 after its answer was handed on or the command was
    // deferred, else the code that ends the connection.
    int OnProtocolMessage(Loader& loader) override;
    // Completes a deferred command.
    int OnWokenUp() override;
    // Abandons a deferred command; nothing is answered.
    void BeforeHandlerDestruction(int code) override;

    // Any thread: only store the result and wake the connection.
    void OnNotificationPipeConnected(int result) override;
    void OnLockAcquired(int result, KivBasCommAssociativeMemoryLockCreatorBase* lock,
                        LockRequestor* requestor) override;
    // The handshake did not finish in time.
    int OnTimerExpired(void* cookie) override;

    const KivBasCommAccessMasks& GetAccessMasks() const { return m_masks; }

private:
    using Kind = ClientDisconnectionCleanupManager::AddedItemType;
    using KeyOperation = int (KivBasCommAssociativeMemoryKeyCreatorBase::*)(
        const KivBasCommAssociativeMemorySubItemParameters&);
    using KeyRemoval = int (KivBasCommAssociativeMemoryKeyCreatorBase::*)(const char*);

    int Dispatch(unsigned short keyword, Loader& loader);
    int Answer(const KivBasCommPipeProtMessage& response, int setResult);
    int AnswerCode(unsigned short keyword, int code);
    // Loads a command and finds the creator of the item it names; `code`
    // holds the first checks (registered, rights within `mask`). A negative
    // return is a broken message, which ends the connection.
    template <class Command, class Creator>
    int LoadChecked(Loader& loader, unsigned short keyword, Command& command, KivBasCommAccessRights mask,
                    Creator*& creator, int& code);
    // Sends a `Response` built from `parameters`.
    template <class Response, class... Parameters>
    int Reply(Parameters&&... parameters);

    int GetKeyParams(Loader& loader);
    int AddSubItem(unsigned short keyword, Loader& loader, Kind kind, KeyOperation add);
    int RemoveSubItem(unsigned short keyword, Loader& loader, Kind kind, KeyRemoval remove);
    int GetValueParams(Loader& loader);
    int GetValueSize(Loader& loader);
    int SetValueSize(Loader& loader);
    int ReadValueData(Loader& loader);
    int WriteValueData(Loader& loader);
    int GetChannelParams(Loader& loader);
    int RegisterWatcher(unsigned short keyword, Loader& loader);
    int UnregisterWatcher(unsigned short keyword, Loader& loader);
    int AcquireLock(Loader& loader);
    int ReleaseLock(Loader& loader);

    // The watched item's creator by the command's kind (key or value).
    detail::KivBasCommWatchedItem* FindWatchedItem(unsigned short keyword, const char* name, int& code);
    int CompleteWatcherRegistration();
    int CompleteLockAcquisition();
    // Forgets a forwarder that nobody registered on.
    void DropUnusedForwarder(const KivBasCommNotificationPipeForwarderPointer& forwarder);
    void ClearPending();

    ClientDisconnectionCleanupManager m_cleanup;
    KivBasCommAssociativeMemoryPipeConnectionServer* m_server;
    unsigned short m_pendingKeyword = 0;
    // Stored by the callbacks on any thread; read on the event thread after
    // the wake-up. NO_RESULT until a callback came.
    std::atomic<int> m_pendingResult;
    int m_pendingKind = PendingNothing;
    // The deferred command's item, looked up again when it completes: its
    // creator may have been unregistered meanwhile.
    KivBasStringBase<char> m_pendingName;
    KivBasCommNotificationPipeForwarderPointer m_pendingForwarder;
    KivBasCommAccessMasks m_masks;
    KivBasAutoPointer<KivBasTimer> m_handshakeTimer;
};
