// Sending a stream's kind and state to another process and rebuilding the
// stream there, with the checks that a record from outside needs.
#include "base/daemon/KivBasStreamToOtherProcess.h"

#include "base/KivBasFile.h"
#include "base/KivBasPersistent.h"
#include "base/daemon/KivBasFilePart.h"
#include "base/daemon/KivBasVirtualFile.h"

#include <new>
#include <sys/stat.h>

namespace {

// A file stream that can tell whether what it received is a regular file.
class ReceivedFile : public KivBasFile {
public:
    // Reads the base class's m_descriptor, so it tells something only after
    // ReadStateAndReconstruct has run.
    int CheckDescriptor() const { return detail::KivBasCheckReceivedDescriptor(m_descriptor); }
};

// Null means either a refused kind or a failed allocation; Receive tells the two apart. The caller
// owns the object.
KivBasSeekableStream* MakeStream(unsigned short kind, bool filePartAllowed)
{
    switch (kind) {
    case KivBasStreamKindFile:
        // Receive casts this kind back to ReceivedFile, so the type made here must stay the same.
        return new (std::nothrow) ReceivedFile;
    case KivBasStreamKindVirtualFile:
        return new (std::nothrow) KivBasVirtualFile;
    case KivBasStreamKindFilePart:
        // A part lies over a file; a chain of parts is no record we write.
        return filePartAllowed ? new (std::nothrow) detail::KivBasClonedFilePart : nullptr;
    default:
        return nullptr;
    }
}

int Receive(KivBasSeekableStream*& stream, KivBasStream& source, KivBasDescriptorTransport& transport,
            bool filePartAllowed)
{
    // Cleared first, so that the caller holds null after every failure.
    stream = nullptr;
    // Tested before the first read, so a refusal takes nothing from source.
    if (!transport.IsDescriptorTransportAllowed())
        return KIV_E_DESCRIPTOR_TRANSPORT_NOT_ALLOWED;
    unsigned short kind = 0;
    int result = KivBasPersistent::LoadWordValue(source, kind);
    if (KIV_FAILED(result))
        return result;
    KivBasSeekableStream* made = MakeStream(kind, filePartAllowed);
    if (made == nullptr) {
        // Must name the same kinds as MakeStream; a kind added only there would be reported as
        // unknown when memory runs out.
        const bool known = kind == KivBasStreamKindFile || kind == KivBasStreamKindVirtualFile ||
                           (kind == KivBasStreamKindFilePart && filePartAllowed);
        return known ? KIV_E_OUT_OF_MEMORY : KIV_E_UNKNOWN_STREAM_KIND;
    }
    // The kind word has been consumed, so the new object reads on from what follows it.
    result = made->ReadStateAndReconstruct(source, transport);
    // A file stream takes a record without a descriptor; a received one must have one.
    if (KIV_SUCCEEDED(result) && kind == KivBasStreamKindFile)
        result = static_cast<ReceivedFile*>(made)->CheckDescriptor();
    if (KIV_FAILED(result)) {
        delete made;
        return result;
    }
    // Handed over only after all checks; from here the caller owns the stream. Until then this
    // function deletes it on failure.
    stream = made;
    return result;
}

}  // namespace

int KivBasSendStreamToOtherProcess(KivBasStream& stream, KivBasCommStream& target)
{
    // The target serves twice, as the byte stream and as the descriptor transport.
    return KivBasSendStreamToOtherProcess(stream, target, target);
}

int KivBasSendStreamToOtherProcess(KivBasStream& stream, KivBasCommStream& target,
                                   KivBasDescriptorTransport& transport)
{
    // Both refusals come before anything is written, so they leave no partial record in target.
    if (!stream.CanBeSentToOtherProcess())
        return KIV_E_STREAM_NOT_SENDABLE;
    if (!transport.IsDescriptorTransportAllowed())
        return KIV_E_DESCRIPTOR_TRANSPORT_NOT_ALLOWED;
    return stream.WriteIdAndState(target, transport);
}

int KivBasReceiveStreamFromOtherProcess(KivBasSeekableStream*& stream, KivBasCommStream& source)
{
    return Receive(stream, source, source, true);
}

int KivBasReceiveStreamFromOtherProcess(KivBasSeekableStream*& stream, KivBasCommStream& source,
                                        KivBasDescriptorTransport& transport)
{
    return Receive(stream, source, transport, true);
}

int KivBasReceiveStreamFromOtherProcess(KivBasStream*& stream, KivBasCommStream& source)
{
    return KivBasReceiveStreamFromOtherProcess(stream, source, source);
}

int KivBasReceiveStreamFromOtherProcess(KivBasStream*& stream, KivBasCommStream& source,
                                        KivBasDescriptorTransport& transport)
{
    // A reference to a KivBasStream pointer cannot bind where Receive wants one to a
    // KivBasSeekableStream pointer, hence the local. It is null after a failure, and so is stream.
    KivBasSeekableStream* received = nullptr;
    const int result = Receive(received, source, transport, true);
    stream = received;
    return result;
}

namespace detail {

int KivBasReceiveFileFromOtherProcess(KivBasSeekableStream*& stream, KivBasStream& source,
                                      KivBasDescriptorTransport& transport)
{
    // Passing false refuses a file part here with KIV_E_UNKNOWN_STREAM_KIND, which keeps parts
    // from nesting.
    return Receive(stream, source, transport, false);
}

// Only inspects the descriptor and never closes it, whatever the answer.
int KivBasCheckReceivedDescriptor(int descriptor)
{
    if (descriptor < 0)
        return KIV_E_INVALID_DATA;
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    // Directories, pipes, sockets and devices are all refused as invalid data.
    return S_ISREG(status.st_mode) ? KIV_OK : KIV_E_INVALID_DATA;
}

}  // namespace detail
