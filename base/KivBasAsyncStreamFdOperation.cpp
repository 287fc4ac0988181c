// Asynchronous descriptor operations: the wake-up channel shared by the
// operation context and its helper thread, the thread's read, write and
// connect procedures, and the socket's start of such an operation.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "base/KivBasSocket.h"
#include "base/detail/KivBasFdIOThread.h"

namespace {
// The default argument reads errno at the moment of each call; a caller that does other work first
// must save the value and pass it.
int ErrnoCode(int error = errno)
{
    return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, error);
}

// What both the cancellation and the end signal write; only its arrival counts.
constexpr char WAKE_UP_MESSAGE[] = "CANCEL";
}  // namespace

namespace detail {

KivBasFdIOChannel::~KivBasFdIOChannel()
{
    if (m_pipeRead != -1)
        ::close(m_pipeRead);
    if (m_pipeWrite != -1)
        ::close(m_pipeWrite);
}

// Stores both ends only on success, so after a failure the destructor finds nothing new to close.
// O_CLOEXEC keeps the pipe out of programs started by exec.
int KivBasFdIOChannel::Open()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == -1)
        return ErrnoCode();
    m_pipeRead = ends[0];
    m_pipeWrite = ends[1];
    return KIV_OK;
}

// Even a partial write is enough, since only readability matters. The thread procedures do not
// read the bytes back, so the pipe stays readable for whoever polls it next.
int KivBasFdIOChannel::WakeUp()
{
    for (;;) {
        const ssize_t n = ::write(m_pipeWrite, WAKE_UP_MESSAGE, sizeof(WAKE_UP_MESSAGE));
        if (n > 0)
            return KIV_OK;
        if (n == -1 && errno != EINTR)
            return ErrnoCode();
    }
}

KivBasAsyncStreamFdOperationInternalContext::~KivBasAsyncStreamFdOperationInternalContext()
{
    if (m_thread != nullptr) {
        if (!m_joined) {
            // The thread only watches its descriptor and the pipe: wake it
            // through the pipe, then wait until it no longer uses either.
            if (m_channel.IsOpen())
                m_channel.WakeUp();
            m_thread->StopThread(-1);
        }
        delete m_thread;
    }
}

int KivBasAsyncStreamFdOperationInternalContext::WaitForAsyncOperation(int timeout)
{
    // Time-out and readiness both return 0: the caller collects the state.
    return KivBasFdWait(m_channel.GetReadDescriptor(), POLLIN, timeout) == -1 ? ErrnoCode() : KIV_OK;
}

// The flag is set only once the signal is written. Cancelling an operation that has already
// finished still makes its reported transfer 0.
int KivBasAsyncStreamFdOperationInternalContext::CancelAsyncOperation()
{
    const int r = m_channel.WakeUp();
    if (KIV_FAILED(r))
        return r;
    m_cancelled = true;
    return KIV_OK;
}

// Waits for the thread to end, so a call before completion blocks. Only after that are the exit
// code and the channel's count final; m_joined spares later calls and the destructor a second
// stop.
int KivBasAsyncStreamFdOperationInternalContext::GetAsyncOperationResult(int& result, unsigned int& transferred)
{
    if (m_thread != nullptr && !m_joined) {
        m_thread->StopThread(-1);
        m_joined = true;
    }
    int exitCode = 0;
    if (m_thread != nullptr)
        m_thread->GetThreadExitCode(exitCode);
    result = exitCode;
    transferred = m_cancelled ? 0 : m_channel.transferred;
    return KIV_OK;
}

int KivBasFdIOThread::ThreadProcedure()
{
    switch (m_operation) {
    case FdIORead:
        return TransferProcedure(true);
    case FdIOWrite:
        return TransferProcedure(false);
    case FdIOConnect:
        return ConnectProcedure();
    default:
        return KIV_E_NOT_SUPPORTED;
    }
}

// The error arrives as an argument because the write in WakeUp may change errno. The wake-up
// releases a caller waiting for the operation.
int KivBasFdIOThread::EndWithError(int error)
{
    m_channel->WakeUp();
    return ErrnoCode(error);
}

// Returns 1 when the descriptor is ready, 0 on cancellation and -1 with errno set on failure. poll
// also reports errors and hang-ups unasked, so 1 may mean that the next call on the descriptor
// will fail.
int KivBasFdIOThread::WaitForDescriptorOrCancel(short events)
{
    for (;;) {
        pollfd entries[2] = {{m_channel->GetReadDescriptor(), POLLIN, 0}, {m_descriptor, events, 0}};
        const int r = poll(entries, 2, -1);
        if (r == -1) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // The pipe is tested first: a cancellation wins over readiness.
        if (entries[0].revents != 0)
            return 0;
        if (entries[1].revents != 0)
            return 1;
    }
}

// A pending connect makes the socket writable whether it succeeded or failed; SO_ERROR tells
// which.
int KivBasFdIOThread::ConnectProcedure()
{
    const int ready = WaitForDescriptorOrCancel(POLLOUT);
    if (ready == -1)
        return EndWithError(errno);
    // No wake-up is needed: the cancellation's own message is already in the pipe.
    if (ready == 0)
        return KIV_W_CANCELLED;
    // The caller may wake before the outcome is known, but GetAsyncOperationResult waits for the
    // thread's exit code.
    m_channel->WakeUp();
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == -1 || error != 0)
        return KIV_E_CONNECT_FAILED;
    return KIV_OK;
}

// Goes on until the whole size is moved. With size 10 and a first read of 4, remaining is 6,
// transferred is 4 and the next read goes to m_buffer + 4. Size 0 skips the loop and succeeds at
// once.
int KivBasFdIOThread::TransferProcedure(bool reading)
{
    unsigned int remaining = m_size;
    while (remaining > 0) {
        const int ready = WaitForDescriptorOrCancel(reading ? POLLIN : POLLOUT);
        if (ready == -1)
            return EndWithError(errno);
        if (ready == 0)
            return KIV_W_CANCELLED;
        unsigned char* const at = m_buffer + (m_size - remaining);
        // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which by
        // default ends the process.
        const ssize_t n =
            reading ? ::read(m_descriptor, at, remaining) : ::send(m_descriptor, at, remaining, MSG_NOSIGNAL);
        // Readiness can prove false by the time of the call; going back to the wait also keeps
        // cancellation possible.
        if (n == -1) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return EndWithError(errno);
        }
        // The peer has ended the stream; transferred keeps the count of the earlier rounds.
        if (n == 0 && reading) {
            m_channel->WakeUp();
            return KIV_I_END_OF_STREAM;
        }
        remaining -= static_cast<unsigned int>(n);
        m_channel->transferred = m_size - remaining;
    }
    m_channel->transferred = m_size;
    m_channel->WakeUp();
    return KIV_OK;
}

}  // namespace detail

// Returns once the thread is started, so buffer must stay valid until the operation has ended.
int KivBasSocket::StartAsyncOperation(detail::KivFdIOOperations operation, unsigned char* buffer, unsigned int size,
                                      KivBasAsyncStreamOperationContext* context)
{
    if (context == nullptr)
        return KIV_E_INVALID_ARG;
    auto* internal = new (std::nothrow) detail::KivBasAsyncStreamFdOperationInternalContext();
    if (internal == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    // From here on the context holds the internal object, so the error returns below do not delete
    // it.
    context->SetInternalContext(internal);
    int r = internal->Initialize();
    if (KIV_FAILED(r))
        return r;
    auto* thread =
        new (std::nothrow) detail::KivBasFdIOThread(m_descriptor, operation, buffer, size, internal->GetChannel());
    if (thread == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    // Handed over before the start, so that the internal context deletes the thread object even if
    // starting fails.
    internal->SetThread(thread);
    return thread->StartThread(KivBasPlatform::PRIORITY_NORMAL, nullptr,
                               KivBasFlags<KivBasThread::ThreadFlag>(KivBasThread::ThreadFlagDefault));
}
