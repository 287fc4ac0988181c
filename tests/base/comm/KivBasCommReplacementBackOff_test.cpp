// The callback channel's back-off, step by step: transports that keep ending
// soon wait longer and longer up to the cap; one that finished its handshake
// or served a while lets the next wait start afresh.
#include <gtest/gtest.h>

#include "base/comm/KivBasCommReplacementBackOff.h"

namespace {

using BackOff = KivBasCommReplacementBackOff;

TEST(KivBasCommReplacementBackOff, FailuresDoubleThePauseUntilAHandshakeOrALongLife)
{
    enum Event { EndedSoon, EndedAfterAWhile, HandshakeThenEndedSoon };
    struct Step {
        Event event;
        int pause;
    };
    const Step steps[] = {
        {EndedSoon, BackOff::FIRST_PAUSE_MS},
        {EndedSoon, 2 * BackOff::FIRST_PAUSE_MS},
        {EndedSoon, 4 * BackOff::FIRST_PAUSE_MS},
        {HandshakeThenEndedSoon, BackOff::FIRST_PAUSE_MS},
        {EndedSoon, 2 * BackOff::FIRST_PAUSE_MS},
        {EndedAfterAWhile, 0},
        {EndedSoon, BackOff::FIRST_PAUSE_MS},
    };
    BackOff backOff;
    const std::chrono::milliseconds soon(1);
    const std::chrono::milliseconds aWhile(BackOff::MAX_PAUSE_MS);
    for (const Step& step : steps) {
        if (step.event == HandshakeThenEndedSoon)
            backOff.HandshakeFinished();
        EXPECT_EQ(backOff.Next(step.event == EndedAfterAWhile ? aWhile : soon), step.pause);
    }
    // However many failures follow, the pause stays at the cap.
    int pause = 0;
    for (int i = 0; i < 64; ++i)
        pause = backOff.Next(soon);
    EXPECT_EQ(pause, BackOff::MAX_PAUSE_MS);
}

}  // namespace
