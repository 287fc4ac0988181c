// The calling thread's kernel id, as log lines and mutex owners carry it:
// asked of the kernel (gettid) once per thread instead of on every use.
#pragma once

// The thread that survives a fork asks the kernel again in the child.
int KivBasCurrentThreadId();
