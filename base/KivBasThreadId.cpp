// The per-thread cache of gettid(), emptied in a child process.
#include "base/KivBasThreadId.h"

#include <pthread.h>
#include <unistd.h>

namespace {

// 0 until the thread's first request.
thread_local int t_threadId = 0;

// A child has only the forking thread, whose id is new there.
void ForgetThreadId() { t_threadId = 0; }

}  // namespace

int KivBasCurrentThreadId()
{
    // Registered before any id is cached, so no cached id can cross a fork.
    static const int registered = pthread_atfork(nullptr, nullptr, ForgetThreadId);
    static_cast<void>(registered);
    if (t_threadId == 0)
        t_threadId = static_cast<int>(gettid());
    return t_threadId;
}
