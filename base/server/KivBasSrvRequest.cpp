// Server requests: their Create operations, completion test and the timers of
// timeouts, plain waits and the growing waits between connect attempts.
#include "base/server/KivBasSrvRequest.h"

#include "base/KivBasResult.h"
#include "base/KivBasTime.h"

#include <climits>
#include <new>

// Fills in one asynchronous operation at a time and runs the timer that limits or delays it. A
// Create call comes first and stores the operation's own fields on top of the type, timeout and
// cleared result set here; fields of other kinds keep their old values. The timer methods then
// read those fields, and all of them go through StartTimer, which keeps the one timer in m_timer
// until DestroyTimer.
void KivBasSrvRequest::Prepare(RequestType type, int timeoutMs)
{
    m_type = type;
    m_timeout = timeoutMs;
    m_result = KIV_OK;
}

int KivBasSrvRequest::CreateReadRequest(unsigned char* buffer, unsigned int length, bool partialAllowed)
{
    Prepare(RequestRead, -1);
    m_buffer = buffer;
    m_length = length;
    m_partialAllowed = partialAllowed;
    m_transferred = 0;
    return KIV_OK;
}

int KivBasSrvRequest::CreateWriteRequest(const unsigned char* buffer, unsigned int length, bool partialAllowed)
{
    // The connection only reads from the buffer of a write.
    CreateReadRequest(const_cast<unsigned char*>(buffer), length, partialAllowed);
    m_type = RequestWrite;
    return KIV_OK;
}

int KivBasSrvRequest::CreateReadDescriptorRequest(unsigned long long* descriptor)
{
    Prepare(RequestReadDescriptor, -1);
    m_descriptorSlot = descriptor;
    return KIV_OK;
}

// The slot points at the request's own copy of the value, so sending and receiving both work
// through m_descriptorSlot. The pointer stays valid because a request cannot be copied.
int KivBasSrvRequest::CreateWriteDescriptorRequest(unsigned long long descriptor)
{
    Prepare(RequestWriteDescriptor, -1);
    m_descriptorValue = descriptor;
    m_descriptorSlot = &m_descriptorValue;
    return KIV_OK;
}

int KivBasSrvRequest::CreateConnectRequest(int timeoutMs, bool retry)
{
    Prepare(RequestConnect, timeoutMs);
    m_retry = retry;
    // Without a limit the deadline keeps its old value, so its readers must test m_timeout first,
    // as both Schedule methods do.
    if (timeoutMs >= 0)
        m_connectDeadline = KivBasSrvGetMonotonicTime() +
                            static_cast<unsigned long long>(timeoutMs) * KIV_TIME_TICKS_PER_MILLISECOND;
    if (retry)
        m_connectDelay = FIRST_CONNECT_DELAY_MS;
    return KIV_OK;
}

int KivBasSrvRequest::CreateEventRequest(KivBasSrvSyncEvent* event, int timeoutMs)
{
    Prepare(RequestEvent, timeoutMs);
    m_syncEvent = event;
    return KIV_OK;
}

int KivBasSrvRequest::CreateEventRequest(KivBasSrvAggregatedEvent* event, int timeoutMs)
{
    Prepare(RequestAggregatedEvent, timeoutMs);
    m_aggregatedEvent = event;
    return KIV_OK;
}

int KivBasSrvRequest::CreateTimerRequest(int timeoutMs)
{
    if (timeoutMs < 0)
        return KIV_E_INVALID_ARG;
    Prepare(RequestTimer, timeoutMs);
    return KIV_OK;
}

bool KivBasSrvRequest::IsSatisfied() const
{
    if (m_type != RequestRead && m_type != RequestWrite)
        return false;
    if (m_partialAllowed)
        return m_transferred != 0;
    // A full transfer of length 0 is satisfied at once, since 0 equals 0.
    return m_transferred == m_length;
}

int KivBasSrvRequest::StartTimer(KivBasTimerManager* manager, KivBasTimerExpirationHandler* handler, int timeoutMs)
{
    m_timer = new (std::nothrow) KivBasTimer(manager);
    if (m_timer == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    // The request itself is the cookie, so one handler can serve many requests and still learn
    // whose timer fired.
    const int result = m_timer->Start(timeoutMs, handler, this);
    if (result < 0)
        DestroyTimer();
    return result;
}

int KivBasSrvRequest::constructTimer(KivBasTimerManager* manager, KivBasTimerExpirationHandler* handler)
{
    if (m_timeout < 0)
        return KIV_OK;
    return StartTimer(manager, handler, m_timeout);
}

void KivBasSrvRequest::DestroyTimer()
{
    if (m_timer == nullptr)
        return;
    // The manager's tree holds a bare pointer to a started timer, so it must be taken out before
    // the memory is freed.
    m_timer->Stop();
    delete m_timer;
    m_timer = nullptr;
}

int KivBasSrvRequest::TimeLeft(int& milliseconds) const
{
    const unsigned long long now = KivBasSrvGetMonotonicTime();
    if (m_connectDeadline <= now)
        return KIV_W_TIMEOUT;
    // Rounds down: 25,000 ticks left give 2 ms, and less than one millisecond gives 0, which Start
    // accepts as a timer due immediately.
    const unsigned long long left = (m_connectDeadline - now) / KIV_TIME_TICKS_PER_MILLISECOND;
    milliseconds = left > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    return KIV_OK;
}

int KivBasSrvRequest::ScheduleConnectTimeout(KivBasTimerManager* manager, KivBasTimerExpirationHandler* handler)
{
    if (m_timeout < 0)
        return KIV_OK;
    int left = 0;
    const int result = TimeLeft(left);
    if (result < 0)
        return result;
    return StartTimer(manager, handler, left);
}

int KivBasSrvRequest::ScheduleWaitBetweenConnects(KivBasTimerManager* manager, KivBasTimerExpirationHandler* handler)
{
    int wait = m_connectDelay;
    // Takes the current wait and prepares the next: 50, 100, 200, 400, 800, 1600, then 2000 ms for
    // good. Comparing with half the maximum keeps the doubling from passing it.
    m_connectDelay = m_connectDelay > MAX_CONNECT_DELAY_MS / 2 ? MAX_CONNECT_DELAY_MS : m_connectDelay * 2;
    if (m_timeout >= 0) {
        int left = 0;
        const int result = TimeLeft(left);
        if (result < 0)
            return result;
        // A wait never outlasts the connect limit: with 120 ms left, a 200 ms wait becomes 120.
        if (left < wait)
            wait = left;
    }
    return StartTimer(manager, handler, wait);
}
