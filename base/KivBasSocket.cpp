// Socket streams: creation and connect (blocking, bounded non-blocking, or
// asynchronous), and the read and write loops over one descriptor.
#include "base/KivBasSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

namespace {
// Reads errno at the moment of the call, so it has to come straight after the failing system call,
// before a Close() can overwrite the value.
int ErrnoCode()
{
    return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
}

// One system call moves at most this much, so that its count fits an int.
constexpr unsigned int MAX_TRANSFER = INT_MAX;
}  // namespace

int KivBasSocket::Close()
{
    // -1 means that no descriptor is held, so closing twice, as when the destructor follows an
    // explicit Close(), does nothing. Without the reset the second call could close an unrelated
    // descriptor that had been given the same number.
    if (m_descriptor != -1) {
        ::close(m_descriptor);
        m_descriptor = -1;
    }
    return KIV_OK;
}

int KivBasSocket::SetNonBlockingMode(bool nonBlocking)
{
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and just
    // O_NONBLOCK is flipped, and that only when it differs from the request.
    const int flags = fcntl(m_descriptor, F_GETFL);
    if (flags == -1)
        return ErrnoCode();
    // The reads and writes follow the flag kept here, not the descriptor's:
    // a blocking socket left marked non-blocking would wait in poll() without
    // end and never see a SO_RCVTIMEO or SO_SNDTIMEO deadline.
    if (((flags & O_NONBLOCK) != 0) != nonBlocking && fcntl(m_descriptor, F_SETFL, flags ^ O_NONBLOCK) == -1)
        return ErrnoCode();
    // Reached only when the descriptor is in the requested mode; a failed fcntl leaves the kept
    // flag as it was.
    m_nonBlocking = nonBlocking;
    return KIV_OK;
}

int KivBasSocket::Connect(const KivBasSocketAddress& address, const KivBasSocketAddress*, bool nonBlocking,
                          KivBasAsyncStreamOperationContext* context, int timeout)
{
    if (context != nullptr && !nonBlocking)
        return KIV_E_ASYNC_NOT_ALLOWED;

    // Every pass opens a new socket. After EINTR the interrupted attempt may still be going on in
    // the old one, where a second connect() could report EALREADY or EISCONN instead of an
    // outcome.
    for (;;) {
        Close();
        m_descriptor = socket(address.GetDomain(), address.GetNativeType() | SOCK_CLOEXEC, address.GetNativeProtocol());
        if (m_descriptor == -1)
            return ErrnoCode();
        int r = SetNonBlockingMode(nonBlocking);
        if (KIV_FAILED(r)) {
            Close();
            return r;
        }

        // An immediate connection gives KIV_OK even with a context: no helper thread is started
        // and nothing is pending.
        if (connect(m_descriptor, address.GetSockaddr(), address.GetSocklen()) == 0)
            return KIV_OK;
        // Kept in a local because the Close() below may change errno before the code is built.
        const int error = errno;
        if (error == EINTR && context == nullptr)
            continue;
        if (error == EINPROGRESS) {
            if (context != nullptr)
                r = StartAsyncOperation(detail::FdIOConnect, nullptr, 0, context);
            else {
                // Writability only shows that the attempt is over, not that it succeeded, so
                // SO_ERROR is asked next.
                r = WaitUntilWritable(timeout);
                if (r == KIV_OK)
                    r = GetConnectResult();
            }
            // The comparison is with KIV_OK, so KIV_W_TIMEOUT closes the socket as well. With a
            // context, KIV_OK means that the helper thread runs, which the caller sees as
            // KIV_I_PENDING.
            if (r != KIV_OK)
                Close();
            else if (context != nullptr)
                r = KIV_I_PENDING;
            return r;
        }
        Close();
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, error);
    }
}

int KivBasSocket::GetConnectResult()
{
    int error = 0;
    socklen_t length = sizeof(error);
    // Reading SO_ERROR also clears it, so the reason for a failed connect can be fetched only
    // once.
    if (getsockopt(m_descriptor, SOL_SOCKET, SO_ERROR, &error, &length) == -1)
        return ErrnoCode();
    return error == 0 ? KIV_OK : KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, error);
}

int KivBasSocket::WaitUntilReadable()
{
    return detail::KivBasFdWait(m_descriptor, POLLIN, -1) == -1 ? ErrnoCode() : KIV_OK;
}

int KivBasSocket::WaitUntilWritable(int timeout)
{
    const int ready = detail::KivBasFdWait(m_descriptor, POLLOUT, timeout);
    if (ready == -1)
        return ErrnoCode();
    return ready == 0 ? KIV_W_TIMEOUT : KIV_OK;
}

int KivBasSocket::ReadBlockingInternal(unsigned char* buffer, unsigned int size)
{
    // A request for 3,000,000,000 bytes is cut to 2,147,483,647; the loops in Read and Write ask
    // again for the rest.
    if (size > MAX_TRANSFER)
        size = MAX_TRANSFER;
    for (;;) {
        if (m_nonBlocking && detail::KivBasFdWait(m_descriptor, POLLIN, -1) == -1)
            return -1;
        const ssize_t n = ::read(m_descriptor, buffer, size);
        if (n >= 0)
            return static_cast<int>(n);
        // A readiness report can be stale; wait again.
        if (errno != EINTR && !(m_nonBlocking && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return -1;
    }
}

int KivBasSocket::WriteBlockingInternal(const unsigned char* data, unsigned int size)
{
    if (size > MAX_TRANSFER)
        size = MAX_TRANSFER;
    for (;;) {
        if (m_nonBlocking && detail::KivBasFdWait(m_descriptor, POLLOUT, -1) == -1)
            return -1;
        const ssize_t n = ::send(m_descriptor, data, size, MSG_NOSIGNAL);
        if (n >= 0)
            return static_cast<int>(n);
        // In non-blocking mode EAGAIN sends the loop back to poll(). In blocking mode it means
        // that SO_SNDTIMEO ran out, so it ends the call; ReadBlockingInternal treats SO_RCVTIMEO
        // the same way.
        if (errno != EINTR && !(m_nonBlocking && (errno == EAGAIN || errno == EWOULDBLOCK)))
            return -1;
    }
}

int KivBasSocket::Read(unsigned char* buffer, unsigned int size, unsigned int* transferred,
                       KivBasAsyncStreamOperationContext* context)
{
    if (context != nullptr) {
        if (!GetAsynchronousModeAllowed())
            return KIV_E_ASYNC_NOT_ALLOWED;
        return StartAsyncOperation(detail::FdIORead, buffer, size, context);
    }
    if (transferred != nullptr) {
        const int n = ReadBlockingInternal(buffer, size);
        if (n < 0)
            return ErrnoCode();
        *transferred = static_cast<unsigned int>(n);
        // A read of 0 bytes into an empty buffer says nothing about the peer, so size 0 is not
        // reported as the end of the stream.
        return n == 0 && size != 0 ? KIV_I_END_OF_STREAM : KIV_OK;
    }
    unsigned int done = 0;
    while (done < size) {
        const int n = ReadBlockingInternal(buffer + done, size - done);
        if (n < 0)
            return ErrnoCode();
        // The peer closed before the buffer was full. The bytes already stored stay in the buffer,
        // but their count is not reported.
        if (n == 0)
            return KIV_E_END_OF_STREAM;
        done += static_cast<unsigned int>(n);
    }
    return KIV_OK;
}

int KivBasSocket::Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred,
                        KivBasAsyncStreamOperationContext* context)
{
    if (context != nullptr) {
        if (!GetAsynchronousModeAllowed())
            return KIV_E_ASYNC_NOT_ALLOWED;
        return StartAsyncOperation(detail::FdIOWrite, const_cast<unsigned char*>(buffer), size, context);
    }
    if (transferred != nullptr) {
        const int n = WriteBlockingInternal(buffer, size);
        if (n < 0)
            return ErrnoCode();
        *transferred = static_cast<unsigned int>(n);
        return KIV_OK;
    }
    // send() may accept only part of the data, so the loop goes on from the first unsent byte.
    // After a failure the caller cannot tell how much was sent.
    unsigned int done = 0;
    while (done < size) {
        const int n = WriteBlockingInternal(buffer + done, size - done);
        if (n < 0)
            return ErrnoCode();
        done += static_cast<unsigned int>(n);
    }
    return KIV_OK;
}
