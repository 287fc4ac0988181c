// A server request: one asynchronous operation that a protocol handler asks
// its connection to carry out on the poll loop (read, write, descriptor
// transfer, connect, event wait or plain timer), with its timers.
#pragma once

#include "base/server/KivBasTimerManager.h"

class KivBasSrvSyncEvent;
class KivBasSrvAggregatedEvent;
class KivBasSrvEvent;

class KivBasSrvRequest {
public:
    enum RequestType : int {
        RequestRead = 0,
        RequestWrite = 1,
        RequestConnect = 2,
        RequestEvent = 3,
        RequestReadDescriptor = 4,
        RequestWriteDescriptor = 5,
        RequestTimer = 6,
        RequestAggregatedEvent = 7,
    };

    // The wait before the second connect attempt; each wait doubles up to the last.
    static constexpr int FIRST_CONNECT_DELAY_MS = 50;
    static constexpr int MAX_CONNECT_DELAY_MS = 2000;
    // No descriptor to send.
    static constexpr unsigned long long NO_DESCRIPTOR = 0xFFFFFFFFFFFFFFFFull;

    KivBasSrvRequest() = default;
    KivBasSrvRequest(const KivBasSrvRequest&) = delete;
    KivBasSrvRequest& operator=(const KivBasSrvRequest&) = delete;

    int CreateReadRequest(unsigned char* buffer, unsigned int length, bool partialAllowed);
    int CreateWriteRequest(const unsigned char* buffer, unsigned int length, bool partialAllowed);
    int CreateReadDescriptorRequest(unsigned long long* descriptor);
    int CreateWriteDescriptorRequest(unsigned long long descriptor);
    // timeoutMs -1: no limit. The deadline runs on the monotonic clock.
    int CreateConnectRequest(int timeoutMs, bool retry);
    int CreateEventRequest(KivBasSrvSyncEvent* event, int timeoutMs);
    int CreateEventRequest(KivBasSrvAggregatedEvent* event, int timeoutMs);
    // KIV_E_INVALID_ARG for a negative timeout (nothing changes).
    int CreateTimerRequest(int timeoutMs);

    // Reads and writes: done once any byte moved (partial allowed) or all did.
    bool IsSatisfied() const;
    unsigned int GetPartialOperationCount() const { return m_transferred; }

    // The request's timers; each is started only while the request has none.
    int constructTimer(KivBasTimerManager* manager, KivBasTimerExpirationHandler* handler);
    void DestroyTimer();
    // KIV_W_TIMEOUT without a timer once the connect deadline has passed.
    int ScheduleConnectTimeout(KivBasTimerManager* manager, KivBasTimerExpirationHandler* handler);
    int ScheduleWaitBetweenConnects(KivBasTimerManager* manager, KivBasTimerExpirationHandler* handler);

    RequestType GetType() const { return m_type; }
    int GetTimeout() const { return m_timeout; }
    unsigned char* GetBuffer() const { return m_buffer; }
    unsigned int GetLength() const { return m_length; }
    bool IsPartialAllowed() const { return m_partialAllowed; }
    void SetTransferred(unsigned int transferred) { m_transferred = transferred; }
    KivBasSrvSyncEvent* GetSyncEvent() const { return m_syncEvent; }
    KivBasSrvAggregatedEvent* GetAggregatedEvent() const { return m_aggregatedEvent; }
    unsigned long long GetDescriptorValue() const { return m_descriptorValue; }
    unsigned long long* GetDescriptorSlot() const { return m_descriptorSlot; }
    bool GetRetry() const { return m_retry; }
    unsigned long long GetConnectDeadline() const { return m_connectDeadline; }
    int GetConnectDelay() const { return m_connectDelay; }
    KivBasTimer* GetTimer() const { return m_timer; }
    KivBasSrvEvent* GetPollEvent() const { return m_pollEvent; }
    void SetPollEvent(KivBasSrvEvent* event) { m_pollEvent = event; }
    int GetResult() const { return m_result; }
    void SetResult(int result) { m_result = result; }
    bool IsScheduled() const { return m_scheduled; }
    void SetScheduled(bool scheduled) { m_scheduled = scheduled; }

private:
    // The fields every Create operation sets: kind, timeout and a clear result.
    void Prepare(RequestType type, int timeoutMs);
    // Allocates and starts a timer into the timer field; a failed start frees it.
    int StartTimer(KivBasTimerManager* manager, KivBasTimerExpirationHandler* handler, int timeoutMs);
    // The milliseconds left before the connect deadline; KIV_W_TIMEOUT when none.
    int TimeLeft(int& milliseconds) const;

    RequestType m_type = RequestRead;
    int m_timeout = -1;
    unsigned char* m_buffer = nullptr;
    unsigned int m_length = 0;
    bool m_partialAllowed = false;
    unsigned int m_transferred = 0;
    KivBasSrvSyncEvent* m_syncEvent = nullptr;
    KivBasSrvAggregatedEvent* m_aggregatedEvent = nullptr;
    unsigned long long m_descriptorValue = NO_DESCRIPTOR;
    unsigned long long* m_descriptorSlot = nullptr;
    bool m_retry = false;
    unsigned long long m_connectDeadline = 0;
    int m_connectDelay = 0;
    KivBasTimer* m_timer = nullptr;
    KivBasSrvEvent* m_pollEvent = nullptr;
    int m_result = KIV_OK;
    bool m_scheduled = false;
};
