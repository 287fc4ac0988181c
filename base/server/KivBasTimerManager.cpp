// Timers and the timer manager: start, stop and restart, the sleep a loop may
// take, and firing in expiry order.
#include "base/server/KivBasTimerManager.h"

#include "base/KivBasResult.h"
#include "base/KivBasTime.h"

#include <time.h>

#include <climits>

// Keeps one-shot timers in a tree ordered by expiry, with times counted in ticks of the monotonic
// clock read here. Start and Restart go through AddTimer, which stamps the expiry and inserts the
// timer; a loop sleeps for GetTimeout and then calls ProcessExpiredTimers. A timer's expiry is its
// key in the tree, so it may change only while the timer is out of it.
unsigned long long KivBasSrvGetMonotonicTime()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * KIV_TIME_TICKS_PER_SECOND +
           static_cast<unsigned long long>(now.tv_nsec) / 100u;
}

int KivBasTimer::Start(int timeoutMs, KivBasTimerExpirationHandler* handler, void* cookie)
{
    if (m_started)
        return KIV_W_STILL_RUNNING;
    if (timeoutMs < 0)
        return KIV_E_INVALID_ARG;
    m_handler = handler;
    m_timeout = timeoutMs;
    m_cookie = cookie;
    // The timeout must be stored by now, because AddTimer computes the expiry from it.
    const int result = m_manager->AddTimer(this);
    if (result < 0)
        return result;
    m_started = true;
    return KIV_OK;
}

void KivBasTimer::Stop()
{
    if (m_started)
        m_manager->RemoveTimer(this);
    m_started = false;
}

int KivBasTimer::Restart(int timeoutMs)
{
    if (!m_started)
        return KIV_E_NOT_ACTIVE;
    if (timeoutMs < 0)
        return KIV_E_INVALID_ARG;
    // Taken out first, since AddTimer overwrites the expiry by which the tree finds the timer.
    m_manager->RemoveTimer(this);
    m_timeout = timeoutMs;
    const int result = m_manager->AddTimer(this);
    if (result < 0) {
        m_started = false;
        return result;
    }
    m_started = true;
    return KIV_OK;
}

void KivBasTimer::SetStartTime(unsigned long long startTime)
{
    m_expirationTime = startTime + static_cast<unsigned long long>(static_cast<long long>(m_timeout)) *
                                       KIV_TIME_TICKS_PER_MILLISECOND;
}

int KivBasTimer::TimedOut() { return m_handler->OnTimerExpired(m_cookie); }

int KivBasTimerManager::KivBasTimerCompare::Compare(KivBasTimer* const& a, KivBasTimer* const& b)
{
    const unsigned long long x = a->GetExpirationTime();
    const unsigned long long y = b->GetExpirationTime();
    if (x != y)
        return x < y ? -1 : 1;
    return KivBasCompare<KivBasTimer*>::Compare(a, b);
}

unsigned long long KivBasTimerManager::GetTimeAndFixSkewIfAppropriate()
{
    const unsigned long long now = KivBasSrvGetMonotonicTime();
    // If a reading of 900 followed one of 1000, the offset would grow by 100 and the result would
    // stay at 1000.
    if (m_lastSystemTime > now)
        m_skewOffset += m_lastSystemTime - now;
    m_lastSystemTime = now;
    return now + m_skewOffset;
}

int KivBasTimerManager::GetTimeout()
{
    if (m_timers.first == nullptr)
        return -1;
    const unsigned long long expiration = m_timers.first->element->GetExpirationTime();
    const unsigned long long now = GetTimeAndFixSkewIfAppropriate();
    if (expiration <= now)
        return 0;
    // Rounding down lets a sleep end slightly early rather than late: 25,000 ticks give 2 ms, and
    // under one millisecond gives 0.
    const unsigned long long milliseconds = (expiration - now) / KIV_TIME_TICKS_PER_MILLISECOND;
    return milliseconds > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(milliseconds);
}

int KivBasTimerManager::AddTimer(KivBasTimer* timer)
{
    timer->SetStartTime(GetTimeAndFixSkewIfAppropriate());
    TimerTree::Link inserted;
    return m_timers.Insert(inserted, timer);
}

int KivBasTimerManager::RemoveTimer(KivBasTimer* timer)
{
    m_timers.RemoveEqual(timer);
    return KIV_OK;
}

void KivBasTimerManager::ProcessExpiredTimers(bool useSavedTime)
{
    unsigned long long reference = useSavedTime ? m_savedCurrentTime : GetTimeAndFixSkewIfAppropriate();
    bool fired = false;
    while (m_timers.first != nullptr) {
        TimerTree::Node* earliest = m_timers.first;
        KivBasTimer* timer = earliest->element;
        if (timer->GetExpirationTime() <= reference) {
            TimerTree::Node* removed = nullptr;
            // The timer leaves the tree before its handler runs, so the handler may restart, stop
            // or free it. Nothing here touches the timer after the call. It still counts as
            // started until Stop or Restart.
            m_timers.Unlink(earliest, removed);
            if (removed == nullptr)
                break;  // only a damaged tree refuses; firing again would never end
            TimerTree::ReleaseNode(removed);
            timer->TimedOut();
            fired = true;
            continue;
        }
        // Handlers take time, so once no timer is due by the old reading, the clock is read again
        // and the earliest timer is tested once more. The loop ends when a fresh reading finds
        // nothing due. With the saved time, the reference stays fixed for the whole pass.
        if (!useSavedTime && fired) {
            reference = GetTimeAndFixSkewIfAppropriate();
            fired = false;
            continue;
        }
        break;
    }
}
