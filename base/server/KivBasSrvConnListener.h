// Listeners of the poll loop: one listening socket each, whose accepted
// connections go to the server manager; the pipe listener serves a named pipe
// of the product (a Unix-domain socket file in the run folder).
#pragma once

#include "base/KivBasSecurityDescriptor.h"
#include "base/KivBasSocketAddress.h"
#include "base/KivBasStringBase.h"
#include "base/daemon/KivBasSrvConnectionLimiterBase.h"
#include "base/server/KivBasSrvEventManager.h"

class KivBasSrvConnection;

// Implemented by the server manager.
class KivBasSrvConnListenerCallback {
public:
    virtual void HandleNewConnection(KivBasSrvConnection* connection, unsigned int tag) = 0;
    // The listener has stopped because of an error.
    virtual void ListeningFailed(int code) = 0;

protected:
    ~KivBasSrvConnListenerCallback() = default;
};

class KivBasSrvConnListener : public KivBasSrvEventHandler, public KivBasSrvResumableListener {
public:
    ~KivBasSrvConnListener() override = default;
    // Loop thread.
    virtual int Start() = 0;
    virtual int Stop() = 0;

    void SetCallback(KivBasSrvConnListenerCallback* callback) { m_callback = callback; }
    void SetEventManager(KivBasSrvEventManager* manager) { m_eventManager = manager; }
    void SetTag(unsigned int tag) { m_tag = tag; }
    unsigned int GetTag() const { return m_tag; }
    // Set by the owner before the listener is registered.
    void SetConnectionLimiter(KivBasSrvConnectionLimiterBase* limiter) { m_connectionLimiter = limiter; }

protected:
    KivBasSrvConnListenerCallback* m_callback = nullptr;
    KivBasSrvEventManager* m_eventManager = nullptr;
    unsigned int m_tag = 0;
    KivBasSrvConnectionLimiterBase* m_connectionLimiter = nullptr;
};

// Listens on any socket address.
class KivBasSrvSocketListener : public KivBasSrvConnListener, public KivBasTimerExpirationHandler {
public:
    static constexpr unsigned int DEFAULT_BACKLOG = 5;
    // When the process or the system runs out of descriptors or buffers,
    // accepting pauses this long instead of spinning on a socket that stays
    // readable; the listener keeps its socket.
    static constexpr int RESOURCE_PAUSE_MS = 100;
    // Descriptors a listener leaves free for everything else of the process:
    // the descriptors its connections' handlers open, files, the pipes of the
    // other listeners' connections and the runtime's own. A flood of idle
    // clients on one listener thus pauses that listener, not the daemon.
    static constexpr unsigned int DEFAULT_DESCRIPTOR_RESERVE = 128;

    KivBasSrvSocketListener() = default;
    KivBasSrvSocketListener(const KivBasSrvSocketListener&) = delete;
    KivBasSrvSocketListener& operator=(const KivBasSrvSocketListener&) = delete;
    // Closes the socket (and removes its file); stop the listener first.
    ~KivBasSrvSocketListener() override;

    int SetListeningAddress(const KivBasSocketAddress& address);
    const KivBasSocketAddress& GetListeningAddress() const { return m_listeningAddress; }
    void SetListenBacklog(unsigned int backlog) { m_backlog = backlog; }
    // Accepting pauses while fewer than this many descriptors would stay
    // free under the soft limit. A listener whose clients must get through a
    // flood on another one takes a smaller reserve than the others.
    void SetDescriptorReserve(unsigned int reserve) { m_descriptorReserve = reserve; }
    unsigned int GetDescriptorReserve() const { return m_descriptorReserve; }
    // True for a Unix-domain address; every accepted connection gets this.
    bool IsDescriptorTransportAllowed() const;

    int Start() override;
    int Stop() override;
    int ContinueListening() override;
    int Handle(KivBasSrvEvent* event) override;
    int OnTimerExpired(void* cookie) override;

    int GetFd() const { return m_descriptor; }
    bool IsAccepting() const { return m_accepting; }

protected:
    virtual int BeforeStart();
    virtual int AfterStop();
    virtual void CloseSocket();
    int CreateSocket();
    int Listen();

private:
    // Closes the socket, drops the accept event and tells the server manager.
    void Fail(int code);
    void DropAcceptEvent();
    void PauseForResources();
    // True when an accepted connection would eat into the reserve.
    bool IsShortOfDescriptors() const;

    KivBasSocketAddress m_listeningAddress;
    int m_descriptor = -1;
    KivBasSrvEvent* m_acceptEvent = nullptr;
    unsigned int m_backlog = DEFAULT_BACKLOG;
    unsigned int m_descriptorReserve = DEFAULT_DESCRIPTOR_RESERVE;
    bool m_accepting = false;
    KivBasTimer* m_pauseTimer = nullptr;
};

// What a named pipe is made of. Of the settings only the backlog takes effect
// here; the others are kept for the callers that pass them.
enum KivBasPipeDirectionMode : int {};
enum KivBasPipeReadMode : int {};
enum KivBasPipeWriteMode : int {};

class KivBasSrvPipeParameters {
public:
    static constexpr unsigned int DEFAULT_BACKLOG = 10;
    static constexpr unsigned int DEFAULT_BUFFER_SIZE = 0x2000;

    KivBasSrvPipeParameters() = default;
    KivBasSrvPipeParameters(const KivBasSrvPipeParameters&) = delete;
    KivBasSrvPipeParameters& operator=(const KivBasSrvPipeParameters&) = delete;

    // A null descriptor gives read and write for everybody (mode 0666).
    int Initialize(const char* pipeName, const KivBasSecurityDescriptor* descriptor, unsigned int backlog,
                   unsigned int secondCount, bool flag, KivBasPipeDirectionMode directionMode,
                   KivBasPipeReadMode readMode, KivBasPipeWriteMode writeMode, unsigned int firstBufferSize,
                   unsigned int secondBufferSize, int lastValue);

    const KivBasStringBase<char>& GetPipeName() const { return m_pipeName; }
    const KivBasSecurityDescriptor& GetSecurityDescriptor() const { return m_securityDescriptor; }
    unsigned int GetBacklog() const { return m_backlog; }
    unsigned int GetSecondCount() const { return m_secondCount; }
    bool GetFlag() const { return m_flag; }
    KivBasPipeDirectionMode GetDirectionMode() const { return m_directionMode; }
    KivBasPipeReadMode GetReadMode() const { return m_readMode; }
    KivBasPipeWriteMode GetWriteMode() const { return m_writeMode; }
    unsigned int GetFirstBufferSize() const { return m_firstBufferSize; }
    unsigned int GetSecondBufferSize() const { return m_secondBufferSize; }
    int GetLastValue() const { return m_lastValue; }

private:
    KivBasStringBase<char> m_pipeName;
    KivBasSecurityDescriptor m_securityDescriptor;
    KivBasSecurityAttributesHolder m_securityAttributes;
    unsigned int m_backlog = DEFAULT_BACKLOG;
    unsigned int m_secondCount = 0;
    bool m_flag = false;
    KivBasPipeDirectionMode m_directionMode{};
    KivBasPipeReadMode m_readMode{};
    KivBasPipeWriteMode m_writeMode{};
    unsigned int m_firstBufferSize = DEFAULT_BUFFER_SIZE;
    unsigned int m_secondBufferSize = DEFAULT_BUFFER_SIZE;
    int m_lastValue = 0;
};

// Listens on a named pipe; the socket file gets the mode of the security
// descriptor.
class KivBasSrvPipeListener : public KivBasSrvSocketListener {
public:
    KivBasSrvPipeListener() = default;
    ~KivBasSrvPipeListener() override = default;

    // Name, security descriptor and backlog. An unsafe pipe name fails with
    // KIV_E_INVALID_ITEM_PATH, a path too long for a socket address with
    // KIV_E_BUFFER_TOO_SMALL.
    int SetParameters(const KivBasSrvPipeParameters& parameters);
    const KivBasStringBase<char>& GetPipeName() const { return m_pipeName; }

protected:
    int BeforeStart() override;

private:
    KivBasStringBase<char> m_pipeName;
    KivBasSecurityDescriptor m_securityDescriptor;
    KivBasSecurityAttributesHolder m_securityAttributes;
};
