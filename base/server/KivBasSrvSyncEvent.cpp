// The pipe-based wake-up event: creation, set, drain and a poll() wait on the
// monotonic clock.
#include "base/server/KivBasSrvSyncEvent.h"

#include "base/KivBasResult.h"
#include "base/detail/KivBasFdIO.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {
// Turns a pipe into an event that poll can watch: Set adds a byte, Wait polls the read end, and
// Reset reads until nothing is left. Create must succeed before the others are used, and Destroy
// returns the object to its state without a pipe. Failures pass through this helper, which reads
// errno and so must run directly after the failed call.
int ErrnoResult() { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR); }
}  // namespace

int KivBasSrvSyncEvent::Create(KivBasSyncEvent::ResetType resetType, bool initiallySet)
{
    m_resetType = resetType;
    int ends[2];
    // Both ends non-blocking from the start: every connection makes one.
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return ErrnoResult();
    m_readDescriptor = ends[0];
    m_writeDescriptor = ends[1];
    return initiallySet ? Set() : KIV_OK;
}

int KivBasSrvSyncEvent::SetToNonBlocking(int descriptor)
{
    const int flags = fcntl(descriptor, F_GETFL);
    if (flags < 0)
        return ErrnoResult();
    // The existing flags are kept, and a descriptor that is already non-blocking costs no second
    // call.
    if ((flags & O_NONBLOCK) != 0)
        return KIV_OK;
    if (fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0)
        return ErrnoResult();
    return KIV_OK;
}

int KivBasSrvSyncEvent::Set()
{
    const char byte = SET_BYTE;
    for (;;) {
        if (write(m_writeDescriptor, &byte, 1) == 1)
            return KIV_OK;
        if (errno != EINTR)
            return ErrnoResult();
    }
}

// Relies on the non-blocking read end, because EAGAIN is what marks the pipe as empty. With 20
// unread bytes it reads 16, then 4, and then gets EAGAIN.
int KivBasSrvSyncEvent::Reset()
{
    char chunk[DRAIN_CHUNK];
    for (;;) {
        const ssize_t n = read(m_readDescriptor, chunk, sizeof chunk);
        if (n > 0)
            continue;
        if (n == 0)
            return KIV_E_WAKEUP_PIPE_CLOSED;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return KIV_OK;
        return ErrnoResult();
    }
}

int KivBasSrvSyncEvent::Wait(int timeoutMs)
{
    const int revents = detail::KivBasFdWait(m_readDescriptor, POLLIN, timeoutMs < 0 ? -1 : timeoutMs);
    if (revents > 0)
        return KIV_OK;
    if (revents == 0)
        return KIV_W_TIMEOUT;
    return ErrnoResult();
}

int KivBasSrvSyncEvent::Destroy()
{
    // Both descriptors are set and cleared together, so testing one is enough. Resetting them to
    // -1 keeps a second call, or the destructor, from closing a number the system has since given
    // to another file.
    if (m_readDescriptor >= 0) {
        close(m_readDescriptor);
        close(m_writeDescriptor);
        m_readDescriptor = -1;
        m_writeDescriptor = -1;
    }
    return KIV_OK;
}
