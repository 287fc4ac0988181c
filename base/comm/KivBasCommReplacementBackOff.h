// The pause before a transport whose handler ended is replaced: the connection
// back-off, doubling from the first pause to the last while transports keep
// ending soon after they were built, and starting afresh once one has finished
// its handshake or has served a while.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

#include "base/server/KivBasSrvRequest.h"

class KivBasCommReplacementBackOff {
public:
    static constexpr int FIRST_PAUSE_MS = KivBasSrvRequest::FIRST_CONNECT_DELAY_MS;
    static constexpr int MAX_PAUSE_MS = KivBasSrvRequest::MAX_CONNECT_DELAY_MS;

    // Under the owner's lock: the pause before the next replacement, given how
    // long the transport that ended had lived. A transport that lived at least
    // the longest pause is replaced at once.
    int Next(std::chrono::milliseconds lived)
    {
        if (m_handshakeFinished.exchange(false))
            m_pause = 0;
        if (lived.count() >= MAX_PAUSE_MS)
            m_pause = 0;
        else
            m_pause = m_pause == 0 ? FIRST_PAUSE_MS : std::min(2 * m_pause, MAX_PAUSE_MS);
        return m_pause;
    }
    // Under the owner's lock: the next replacement starts from no pause.
    void Reset() { m_pause = 0; }
    // Any thread: a transport's connection works, so the next end is not one
    // more of a series of failures.
    void HandshakeFinished() { m_handshakeFinished.store(true); }

private:
    int m_pause = 0;
    std::atomic<bool> m_handshakeFinished{false};
};
