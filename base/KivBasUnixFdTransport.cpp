// Descriptor passing with SCM_RIGHTS. The receiver checks the whole message
// and closes whatever arrived with one it rejects, so a peer cannot leak
// descriptors into this process.
#include "base/KivBasUnixFdTransport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// One message of the data in io and a cleared control part.
msghdr MakeMessage(iovec& io, unsigned char* control, size_t controlSize)
{
    // The returned message only points at io and control, so both must stay alive in the caller
    // until sendmsg or recvmsg is done.
    std::memset(control, 0, controlSize);
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = controlSize;
    return message;
}
}  // namespace

int KivBasUnixFdTransport::WriteDescriptor(int socket, unsigned long long descriptor)
{
    // On a Linux stream socket, control data travels only with at least one byte of ordinary data.
    unsigned char data[DATA_SIZE] = {0, 0};
    iovec io{data, sizeof(data)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    msghdr message = MakeMessage(io, control, sizeof(control));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    // cmsg_len leaves out the trailing padding that CMSG_SPACE counts; ReadDescriptor compares
    // against this exact length.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // The upper half is dropped, so a value ReadDescriptor sign-extended maps back to the same
    // int: 0xFFFFFFFFFFFFFFFF becomes -1.
    const int value = static_cast<int>(static_cast<unsigned int>(descriptor & 0xFFFFFFFFu));
    std::memcpy(CMSG_DATA(header), &value, sizeof(value));

    // MSG_NOSIGNAL turns a closed peer into an EPIPE result instead of a SIGPIPE that could end
    // the process.
    ssize_t sent;
    do
        sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    while (sent == -1 && errno == EINTR);
    if (sent == -1)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    if (sent == 0)
        return KIV_E_END_OF_STREAM;
    // A short send does not set errno, so the code is passed explicitly.
    if (sent != static_cast<ssize_t>(DATA_SIZE))
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EMSGSIZE);
    return KIV_OK;
}

namespace {
// Closes every descriptor that the control part of message carries.
void CloseReceivedDescriptors(msghdr& message)
{
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        // The length test keeps the subtraction below from wrapping to a huge count.
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS || header->cmsg_len < CMSG_LEN(0))
            continue;
        // The count comes from the header: three descriptors give CMSG_LEN(12), and 12 / 4 is 3.
        const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int received;
            std::memcpy(&received, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            ::close(received);
        }
    }
}
}  // namespace

int KivBasUnixFdTransport::ReadDescriptor(int socket, unsigned long long& descriptor)
{
    unsigned char data[DATA_SIZE];
    iovec io{data, sizeof(data)};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(RECEIVE_DESCRIPTOR_ROOM * sizeof(int))];
    msghdr message = MakeMessage(io, control, sizeof(control));

    ssize_t received;
    // MSG_CMSG_CLOEXEC marks descriptors as they are installed, leaving no gap in which another
    // thread's exec could inherit them.
    do
        received = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    while (received == -1 && errno == EINTR);
    if (received == -1)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);

    cmsghdr* header = CMSG_FIRSTHDR(&message);
    // The order matters: header is tested for null before its fields and CMSG_NXTHDR use it. A
    // closed peer gives received == 0 and is rejected here too.
    const bool accepted = received == static_cast<ssize_t>(DATA_SIZE) && (message.msg_flags & MSG_CTRUNC) == 0 &&
                          header != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                          header->cmsg_len == CMSG_LEN(sizeof(int)) && CMSG_NXTHDR(&message, header) == nullptr;
    if (!accepted) {
        CloseReceivedDescriptors(message);
        return KIV_E_END_OF_STREAM;
    }
    int value;
    std::memcpy(&value, CMSG_DATA(header), sizeof(value));
    descriptor = static_cast<unsigned long long>(static_cast<long long>(value));
    return KIV_OK;
}
