// The wait a stand-in makes before it answers, as its control file sets it.
// It blocks the calling thread on the monotonic clock, unless the process
// is ending: then every wait is cut short, so a stand-in told to end does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace detail {

struct KivStandInDelays {
    std::mutex mutex;
    std::condition_variable ending;
    bool ended = false;
};

// Never freed: threads may still wait on it while the process ends.
inline KivStandInDelays& StandInDelays()
{
    static KivStandInDelays* const delays = new KivStandInDelays;
    return *delays;
}

}  // namespace detail

// True once ms have passed; false when the process is ending first.
inline bool KivStandInDelay(unsigned int ms)
{
    detail::KivStandInDelays& delays = detail::StandInDelays();
    std::unique_lock<std::mutex> lock(delays.mutex);
    return !delays.ending.wait_for(lock, std::chrono::milliseconds(ms), [&delays] { return delays.ended; });
}

// Cuts every wait short, those running and those to come.
inline void KivStandInEndDelays()
{
    detail::KivStandInDelays& delays = detail::StandInDelays();
    std::lock_guard<std::mutex> lock(delays.mutex);
    delays.ended = true;
    delays.ending.notify_all();
}
