// Channel streams: the run-folder path of a channel name, and descriptor
// transport on the connected socket.
#include "base/KivBasStreamUnixSocket.h"

#include <sys/socket.h>

#include "base/KivBasPath.h"
#include "base/KivBasPlatform.h"
#include "base/KivBasUnixFdTransport.h"

// Open builds a filesystem path from the channel name and passes it to the inherited Connect. Each
// step returns its own failure at once, so no connect is attempted with an incomplete path.
// Descriptor passing and the peer query work directly on the socket's descriptor and need it
// connected.
int KivBasStreamUnixSocket::Open(const char* name, bool nonBlocking, KivBasAsyncStreamOperationContext* context)
{
    if (name == nullptr)
        return KIV_E_INVALID_ARG;
    KivBasStringBase<char> path;
    int r = KivBasPlatform::GetSpecialFolder(KivBasPlatform::FOLDER_RUNTIME_FILES, path);
    if (KIV_FAILED(r))
        return r;
    r = path.Append(KivBasFsPath::directorySeparatorChar);
    if (KIV_FAILED(r))
        return r;
    r = path.Append(name);
    if (KIV_FAILED(r))
        return r;

    KivBasSocketAddress address;
    // The limit covers folder, separator and name together: a folder of 90 characters leaves 12
    // for the name, 103 in total.
    r = address.SetUnixSocketAddress(path.GetValue(), path.GetSizeInElements());
    if (KIV_FAILED(r))
        return r;
    r = Connect(address, nullptr, nonBlocking, context);
    // Only this errno is translated; other results, KIV_I_PENDING included, reach the caller
    // unchanged.
    if (r == KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EACCES))
        return KIV_E_ACCESS_DENIED;
    return r;
}

int KivBasStreamUnixSocket::ReadDescriptor(unsigned long long& descriptor, KivBasAsyncStreamOperationContext*)
{
    return KivBasUnixFdTransport::ReadDescriptor(m_descriptor, descriptor);
}

int KivBasStreamUnixSocket::WriteDescriptor(unsigned long long descriptor, KivBasAsyncStreamOperationContext*)
{
    return KivBasUnixFdTransport::WriteDescriptor(m_descriptor, descriptor);
}

int KivBasStreamUnixSocket::PeerOperations::GetRemoteProcessId(unsigned int& processId)
{
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    // The kernel recorded these credentials when the connection was set up, so they do not follow
    // a descriptor later handed to another process. On failure processId keeps its old value.
    if (getsockopt(m_socket.GetDescriptor(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == -1)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    processId = static_cast<unsigned int>(credentials.pid);
    return KIV_OK;
}
