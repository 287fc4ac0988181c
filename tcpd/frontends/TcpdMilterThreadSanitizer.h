// What ThreadSanitizer must not report of libmilter in a program that runs
// the milter. Include it in exactly one source file of that program.
//
// libmilter's stop closes its listening socket, which wakes its main loop, and
// only then takes and releases mutexes that the ending loop destroys: a race
// inside libmilter, on the one way there is to stop it. A stop that comes
// before the main loop has started destroys the listener's mutex, which the
// loop then takes. Those mutex reports are told by libmilter's frames, since
// its internal functions are not always named in a report. Its signal
// thread, once it has taken a signal, ends without being joined.
#pragma once

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "race:mi_closener\nrace:mi_stop_milters\nmutex:libmilter.so\n"
           "thread:mi_control_startup\n";
}
#endif
