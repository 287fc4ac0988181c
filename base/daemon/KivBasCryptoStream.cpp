// Block collection and hand-out of the crypto stream adaptor.
#include "base/daemon/KivBasCryptoStream.h"

#include <cstring>

#include "base/KivBasResult.h"

namespace {

// A count of zero succeeds without using bytes, which may then be null.
int AppendBytes(KivBasVector<unsigned char>& target, const unsigned char* bytes, unsigned count)
{
    return count == 0 ? KIV_OK : target.Insert(target.End(), bytes, bytes + count);
}

}  // namespace

KivBasCryptoStream::KivBasCryptoStream(KivBasStream* stream, KivBasCryptoAlgorithm* algorithm, bool encoding)
    : m_stream(stream), m_algorithm(algorithm), m_encoding(encoding)
{
}

void KivBasCryptoStream::Attach(KivBasStream* stream, KivBasCryptoAlgorithm* algorithm, bool encoding)
{
    m_stream = stream;
    m_algorithm = algorithm;
    m_encoding = encoding;
    // Buffered bytes belong to the earlier pair and are dropped here, not transformed. An encoding
    // run whose last partial block matters needs Finish before this call. Clearing m_finished
    // opens the stream again.
    m_input.Clear();
    m_output.Clear();
    m_finished = false;
}

bool KivBasCryptoStream::CanRead() const { return Initialized() && !m_encoding && m_stream->CanRead(); }

bool KivBasCryptoStream::CanWrite() const
{
    return Initialized() && m_encoding && m_stream->CanWrite() && !m_finished;
}

int KivBasCryptoStream::TransformBlocks()
{
    // A block size of zero would divide by zero or keep the loop below running for ever.
    const unsigned block = m_algorithm->GetBlockSize();
    if (block == 0)
        return KIV_E_INVALID_ARG;
    // On success less than one block stays in m_input. With 16-byte blocks and 40 bytes collected,
    // an algorithm that takes several blocks gets 32 in one call and one that does not gets 16
    // twice; 8 bytes wait either way.
    while (m_input.GetSize() >= block) {
        const unsigned count =
            m_algorithm->SupportsMultipleBlocks() ? m_input.GetSize() / block * block : block;
        KivBasVector<unsigned char> transformed;
        int r = m_algorithm->Transform(transformed, m_input.Begin(), count);
        if (KIV_SUCCEEDED(r)) {
            // Encoded blocks go out at once; the input keeps them until they have.
            r = m_encoding ? m_stream->Write(transformed.Begin(), transformed.GetSize())
                           : AppendBytes(m_output, transformed.Begin(), transformed.GetSize());
        }
        if (KIV_FAILED(r))
            return r;
        m_input.Remove(0u, count);
    }
    return KIV_OK;
}

int KivBasCryptoStream::TransformFinal(KivBasVector<unsigned char>& transformed)
{
    return m_algorithm->TransformFinal(transformed, m_input.Begin(), m_input.GetSize());
}

int KivBasCryptoStream::Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred,
                              KivBasAsyncStreamOperationContext*)
{
    if (!Initialized() || !m_encoding || m_finished)
        return KIV_E_NOT_SUPPORTED;
    int r = AppendBytes(m_input, buffer, size);
    if (KIV_SUCCEEDED(r))
        r = TransformBlocks();
    if (KIV_FAILED(r))
        return r;
    // The count covers the bytes accepted, including those that still wait in m_input for a whole
    // block.
    if (transferred)
        *transferred = size;
    return KIV_OK;
}

int KivBasCryptoStream::Finish()
{
    if (!Initialized() || !m_encoding)
        return KIV_E_NOT_SUPPORTED;
    if (m_input.IsEmpty())
        return KIV_OK;
    KivBasVector<unsigned char> transformed;
    int r = TransformFinal(transformed);
    if (KIV_SUCCEEDED(r) && !transformed.IsEmpty())
        r = m_stream->Write(transformed.Begin(), transformed.GetSize());
    if (KIV_FAILED(r))
        return r;
    m_input.Clear();
    m_output.Clear();
    // Set only once the last bytes are written: after a failed transform or write the input is
    // still there and Finish can be called again. From here on Write refuses until Attach.
    m_finished = true;
    return KIV_OK;
}

int KivBasCryptoStream::Read(unsigned char* buffer, unsigned int size, unsigned int* transferred,
                             KivBasAsyncStreamOperationContext*)
{
    if (!Initialized() || m_encoding)
        return KIV_E_NOT_SUPPORTED;
    if (size == 0) {
        if (transferred)
            *transferred = 0;
        return KIV_OK;
    }
    // Once the final transform has run, later calls only drain m_output and do not go back to the
    // source.
    bool sourceEnded = m_finished;
    // One pass may yield too little, as only whole blocks are transformed. If 10 bytes are wanted,
    // blocks are 16 bytes and the transform keeps the length, the first 10 source bytes yield
    // nothing; the next 10 complete one block, and 16 bytes are ready.
    while (m_output.GetSize() < size && !sourceEnded) {
        KivBasVector<unsigned char> chunk;
        int r = chunk.Resize(size);
        if (KIV_FAILED(r))
            return r;
        unsigned got = 0;
        r = m_stream->Read(chunk.Begin(), size, &got);
        if (r == KIV_E_END_OF_STREAM) {
            if (!m_output.IsEmpty() && transferred)
                break;
            got = 0;
        } else if (KIV_FAILED(r)) {
            return r;
        }
        // A source that reports success with no bytes has ended too; asking
        // it again would never end.
        sourceEnded = r == KIV_E_END_OF_STREAM || r == KIV_I_END_OF_STREAM || got == 0;
        r = AppendBytes(m_input, chunk.Begin(), got);
        if (KIV_SUCCEEDED(r))
            r = TransformBlocks();
        // When m_output already covers the request, the final transform is put off and m_finished
        // stays false, so a later call asks the source again and gets here then.
        if (KIV_SUCCEEDED(r) && sourceEnded && m_output.GetSize() < size) {
            KivBasVector<unsigned char> transformed;
            r = TransformFinal(transformed);
            if (KIV_SUCCEEDED(r))
                r = AppendBytes(m_output, transformed.Begin(), transformed.GetSize());
            if (KIV_SUCCEEDED(r)) {
                // TransformFinal leaves its input in place, so it is removed here.
                m_input.Clear();
                m_finished = true;
            }
        }
        if (KIV_FAILED(r))
            return r;
    }

    const unsigned available = m_output.GetSize();
    const unsigned count = available < size ? available : size;
    if (count == 0 || (count < size && transferred == nullptr)) {
        if (transferred)
            *transferred = 0;
        return KIV_E_END_OF_STREAM;
    }
    // Decoded bytes beyond the request stay in m_output for the next call; of 16 ready bytes a
    // read of 10 leaves 6.
    std::memcpy(buffer, m_output.Begin(), count);
    m_output.Remove(0u, count);
    if (transferred)
        *transferred = count;
    return count < size ? KIV_I_END_OF_STREAM : KIV_OK;
}
