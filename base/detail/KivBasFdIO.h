// Readiness waits on one descriptor, with poll() on the monotonic clock; the
// one wait primitive of sockets and their asynchronous operations.
#pragma once

namespace detail {

// The operations a descriptor helper thread can run.
enum KivFdIOOperations : int { FdIORead = 0, FdIOWrite = 1, FdIOConnect = 2 };

// Waits with poll() until descriptor shows one of events, for at most
// timeout milliseconds (negative: no limit) on the monotonic clock; an
// interruption resumes with the time that is left. Returns the revents seen
// (never 0 on readiness), 0 when the time ran out, -1 with errno on failure.
int KivBasFdWait(int descriptor, short events, int timeout);

}  // namespace detail
