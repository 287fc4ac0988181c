// The byte-stream interface through which all transport of the system runs:
// files, sockets, masked pipe streams, store values and typed serialisation.
// Without a transferred count a Read or Write moves everything or fails; with
// one it may move less and says so with KIV_I_END_OF_STREAM.
#pragma once

#include "base/KivBasResult.h"

class KivBasAsyncStreamOperationContext;
class KivBasDescriptorTransport;

class KivBasStream {
public:
    // Passed as the count of CopyFrom to copy up to the end of the source.
    static constexpr long long COPY_TO_END = 0x7FFFFFFFFFFFFFFFLL;
    // Size of the one buffer that CopyFrom copies through.
    static constexpr unsigned int COPY_BUFFER_SIZE = 4096;

    KivBasStream() = default;
    KivBasStream(const KivBasStream&) = delete;
    KivBasStream& operator=(const KivBasStream&) = delete;
    virtual ~KivBasStream() = default;

    virtual bool Initialized() const = 0;
    virtual bool GetAsynchronousModeAllowed() const = 0;
    virtual bool CanRead() const { return false; }
    virtual bool CanWrite() const { return false; }
    virtual int Read(unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
                     KivBasAsyncStreamOperationContext* context = nullptr) = 0;
    virtual int Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
                      KivBasAsyncStreamOperationContext* context = nullptr) = 0;
    virtual bool CanBeSentToOtherProcess() { return false; }
    // Writes what another process needs to rebuild this stream.
    virtual int WriteIdAndState(KivBasStream& target, KivBasDescriptorTransport& transport);
    // Rebuilds the stream from a state written by WriteIdAndState.
    virtual int ReadStateAndReconstruct(KivBasStream& source, KivBasDescriptorTransport& transport);
    // Bytes still to read after the position; false when the stream cannot
    // tell (a socket or pipe). Bounded loads ask it to refuse sizes the stream
    // cannot hold; it follows the operations above so their order stays.
    virtual bool GetRemainingLength(unsigned long long&) { return false; }
    // The failure of a bounded load whose count needs more bytes after the
    // position than GetRemainingLength reported. A message store answers that
    // its data ended (more may still arrive), and so learns what a parse needs.
    virtual int ReportShortLength(unsigned long long) { return KIV_E_INVALID_DATA; }

    // Copies count bytes (or up to the source's end with COPY_TO_END) from source.
    int CopyFrom(KivBasStream& source, long long count);
};
