// The stream interface's shared operations: the stubs of the state transfer
// and the buffered copy between two streams.
#include "base/KivBasStream.h"

#include <algorithm>
#include <memory>
#include <new>

// The two state-transfer methods are defaults that refuse without touching their arguments.
// CopyFrom pulls from the source's Read and pushes into this stream's Write through one heap
// block. It stops at the first failure and returns that code; chunks already written stay written.
int KivBasStream::WriteIdAndState(KivBasStream&, KivBasDescriptorTransport&)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivBasStream::ReadStateAndReconstruct(KivBasStream&, KivBasDescriptorTransport&)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivBasStream::CopyFrom(KivBasStream& source, long long count)
{
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[COPY_BUFFER_SIZE]);
    if (!buffer)
        return KIV_E_OUT_OF_MEMORY;

    // Without a transferred count each call moves its whole chunk or fails, so a source that ends
    // early is an error here. A count of 10000 runs as 4096, 4096 and 1808; zero or less copies
    // nothing.
    if (count != COPY_TO_END) {
        while (count > 0) {
            const unsigned int chunk =
                static_cast<unsigned int>(std::min<long long>(count, COPY_BUFFER_SIZE));
            int result = source.Read(buffer.get(), chunk);
            if (KIV_FAILED(result))
                return result;
            result = Write(buffer.get(), chunk);
            if (KIV_FAILED(result))
                return result;
            count -= chunk;
        }
        return KIV_OK;
    }

    for (;;) {
        unsigned int got = 0;
        const int readResult = source.Read(buffer.get(), COPY_BUFFER_SIZE, &got);
        if (readResult == KIV_E_END_OF_STREAM)
            return KIV_OK;
        if (KIV_FAILED(readResult))
            return readResult;
        // An empty successful read also ends the copy, which would otherwise loop forever.
        if (got == 0)
            return KIV_OK;
        const int writeResult = Write(buffer.get(), got);
        if (KIV_FAILED(writeResult))
            return writeResult;
        // Tested after the write because this result can accompany the last bytes.
        if (readResult == KIV_I_END_OF_STREAM)
            return KIV_OK;
    }
}
