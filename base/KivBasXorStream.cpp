// The masking layer of pipe-protocol streams.
#include "base/KivBasXorStream.h"

#include "base/KivBasElement.h"

#include <cstring>

int KivBasXorStreamImpl::SetKey(const unsigned char* key, unsigned int length)
{
    // Both copies are made before either key changes, so running out of memory leaves the keys and
    // the phase as they were. The swaps that follow cannot fail, and the old keys are freed with
    // the locals.
    KivBasVector<unsigned char> readCopy, writeCopy;
    int result = readCopy.Assign(key, length);
    if (KIV_SUCCEEDED(result))
        result = writeCopy.Assign(key, length);
    if (KIV_FAILED(result))
        return result;
    readKey.Swap(readCopy);
    writeKey.Swap(writeCopy);
    phase = 0;
    return KIV_OK;
}

int KivBasXorStreamImpl::SetReadKey(const unsigned char* key, unsigned int length)
{
    return ReplaceKey(readKey, key, length);
}

int KivBasXorStreamImpl::SetWriteKey(const unsigned char* key, unsigned int length)
{
    return ReplaceKey(writeKey, key, length);
}

int KivBasXorStreamImpl::ReplaceKey(KivBasVector<unsigned char>& target, const unsigned char* key,
                                    unsigned int length)
{
    // The copy comes first for the same reason as in SetKey: a failure returns with target and
    // phase untouched.
    KivBasVector<unsigned char> copy;
    const int result = copy.Assign(key, length);
    if (KIV_FAILED(result))
        return result;
    target.Swap(copy);
    // There is one phase for both directions, so replacing only the read key also restarts the
    // masking of writes, and the other way round.
    phase = 0;
    return KIV_OK;
}

namespace {

// Keys shorter than this are laid out repeatedly into one pattern of about
// this size, so the masking runs over long stretches without a wrap.
constexpr unsigned int kPatternSize = 512;

// target[i] = source[i] ^ key[i] for size bytes, a vector register at a time
// (target may equal source); with a copy, copy[i] receives the same byte.
void XorBytes(unsigned char* target, unsigned char* copy, const unsigned char* source, const unsigned char* key,
              unsigned int size)
{
    typedef unsigned char Block __attribute__((vector_size(16)));
    unsigned int i = 0;
    // Whole 16-byte blocks go first and the loop below takes the rest: with size 37, blocks start
    // at 0 and 16, and bytes 32 to 36 are done singly.
    for (; i + sizeof(Block) <= size; i += sizeof(Block)) {
        Block data;
        Block mask;
        // memcpy allows unaligned addresses, and source is loaded in full before target is stored,
        // which is what lets the two be the same buffer.
        std::memcpy(&data, source + i, sizeof data);
        std::memcpy(&mask, key + i, sizeof mask);
        data ^= mask;
        std::memcpy(target + i, &data, sizeof data);
        if (copy != nullptr)
            std::memcpy(copy + i, &data, sizeof data);
    }
    for (; i < size; ++i) {
        target[i] = static_cast<unsigned char>(source[i] ^ key[i]);
        if (copy != nullptr)
            copy[i] = target[i];
    }
}

}  // namespace

void KivBasXorStreamImpl::Mask(unsigned char* data, unsigned int size, const KivBasVector<unsigned char>& key,
                               long long startPhase) const
{
    MaskCopy(data, data, size, key, startPhase);
}

void KivBasXorStreamImpl::MaskCopy(unsigned char* target, const unsigned char* source, unsigned int size,
                                   const KivBasVector<unsigned char>& key, long long startPhase) const
{
    MaskInto(target, nullptr, source, size, key, startPhase);
}

void KivBasXorStreamImpl::MaskAndCopy(unsigned char* data, unsigned char* copy, unsigned int size,
                                      const KivBasVector<unsigned char>& key, long long startPhase) const
{
    MaskInto(data, copy, data, size, key, startPhase);
}

void KivBasXorStreamImpl::MaskInto(unsigned char* target, unsigned char* copy, const unsigned char* source,
                                   unsigned int size, const KivBasVector<unsigned char>& key,
                                   long long startPhase) const
{
    const unsigned int length = key.GetSize();
    // An empty key has to leave here, before its length is used as a modulus and a divisor. The
    // bytes then pass through unchanged, but target and copy are still filled.
    if (!enabled || length == 0) {
        // In-place calls pass the same pointer twice, and memcpy must not be given overlapping
        // ranges.
        if (target != source) {
            std::memcpy(target, source, size);
        }
        if (copy != nullptr) {
            std::memcpy(copy, source, size);
        }
        return;
    }
    // The index has to lie in 0 to length - 1 for a negative phase as well: phase -1 with a 5-byte
    // key means index 4.
    unsigned int index = static_cast<unsigned int>(KivBasEuclideanMod(startPhase, static_cast<long long>(length)));
    // The key repeated a whole number of times: its period, so the index at
    // the end of the pattern is 0 again.
    const unsigned char* period = key.Begin();
    unsigned int periodLength = length;
    unsigned char pattern[kPatternSize];
    // The pattern is built only if at least two copies of the key fit and the data is longer than
    // the key; otherwise the key itself is used, wrapping at its own end.
    if (length <= kPatternSize / 2 && size > length) {
        // For a 5-byte key this is 512 / 5 * 5 = 510. The last 2 bytes of pattern stay unset and
        // are never read, because runs stop at periodLength.
        periodLength = kPatternSize / length * length;
        for (unsigned int i = 0; i < periodLength; i += length) {
            std::memcpy(pattern + i, key.Begin(), length);
        }
        period = pattern;
    }
    while (size > 0) {
        // The first run starts at index and ends at the period's end; later runs start at 0. With
        // period 510, index 3 and size 1000 the runs are 507 and 493 bytes.
        const unsigned int run = size < periodLength - index ? size : periodLength - index;
        XorBytes(target, copy, source, period + index, run);
        target += run;
        // A null copy must stay null, since XorBytes takes it to mean that no second output is
        // wanted.
        if (copy != nullptr) {
            copy += run;
        }
        source += run;
        size -= run;
        index = 0;
    }
}

int KivBasXorStream::Read(unsigned char* buffer, unsigned int size, unsigned int* transferred,
                          KivBasAsyncStreamOperationContext*)
{
    if (target == nullptr)
        return KIV_E_INVALID_HANDLE;
    unsigned int got = 0;
    // A count is requested only if the caller wants one. Without it, success is taken to mean that
    // the whole buffer was filled, and all size bytes are unmasked.
    const int result = target->Read(buffer, size, transferred ? &got : nullptr, nullptr);
    if (KIV_FAILED(result))
        return result;
    const unsigned int n = transferred ? got : size;
    Mask(buffer, n, readKey, phase);
    // The phase moves by the bytes received, not by those requested: at phase 7, a read of 10 that
    // yields 4 leaves it at 11. A failed read returns earlier and does not move it.
    phase += n;
    if (transferred)
        *transferred = n;
    return result;
}

int KivBasXorStream::Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred,
                           KivBasAsyncStreamOperationContext*)
{
    // An empty write succeeds even without a target, and leaves the phase alone.
    if (size == 0) {
        if (transferred)
            *transferred = 0;
        return KIV_OK;
    }
    if (target == nullptr)
        return KIV_E_INVALID_HANDLE;
    unsigned int total = 0;
    const int result = WriteChunks(buffer, size, phase, total,
                                   [&](const unsigned char* chunk, unsigned int length, unsigned int& written) {
                                       // Without a count the target writes the whole chunk or fails.
                                       written = length;
                                       return target->Write(chunk, length, transferred ? &written : nullptr,
                                                            nullptr);
                                   });
    // This runs before the result is looked at, because chunks accepted before a failure have
    // already used up their key bytes. If the third chunk of 40000 bytes fails, total is 32768 and
    // the phase advances by that much, while transferred is left unset.
    phase += total;
    if (KIV_SUCCEEDED(result) && transferred)
        *transferred = total;
    return result;
}

int KivBasSeekableXorStream::Read(unsigned char* buffer, unsigned int size, unsigned int* transferred,
                                  KivBasAsyncStreamOperationContext*)
{
    // The 0 is a placeholder; Locate replaces it with the target's current position.
    return ReadUnmasked(0, true, buffer, size, transferred);
}

int KivBasSeekableXorStream::Read(long long position, unsigned char* buffer, unsigned int size,
                                  unsigned int* transferred, KivBasAsyncStreamOperationContext*)
{
    return ReadUnmasked(position, false, buffer, size, transferred);
}

int KivBasSeekableXorStream::Locate(long long& position, bool sequential)
{
    if (target == nullptr)
        return KIV_E_INVALID_HANDLE;
    return sequential ? target->GetCurrentPosition(position) : KIV_OK;
}

int KivBasSeekableXorStream::ReadUnmasked(long long position, bool sequential, unsigned char* buffer,
                                          unsigned int size, unsigned int* transferred)
{
    // The position must be fetched before the transfer, since a sequential read moves the target
    // and the key index depends on where the data began.
    const int located = Locate(position, sequential);
    if (KIV_FAILED(located))
        return located;
    // The count is always requested here, even if the caller wants none, so exactly the bytes
    // received are unmasked.
    unsigned int got = 0;
    const int result = sequential ? target->Read(buffer, size, &got, nullptr)
                                  : target->Read(position, buffer, size, &got, nullptr);
    if (KIV_FAILED(result))
        return result;
    // The phase is a fixed offset that transfers do not change: position 100 with phase 7 starts
    // at key index 107 modulo the key length.
    Mask(buffer, got, readKey, phase + position);
    if (transferred)
        *transferred = got;
    return result;
}

int KivBasSeekableXorStream::WriteMasked(long long position, bool sequential, const unsigned char* buffer,
                                         unsigned int size, unsigned int* transferred)
{
    const int located = Locate(position, sequential);
    if (KIV_FAILED(located))
        return located;
    unsigned int total = 0;
    const int result = WriteChunks(buffer, size, phase + position, total,
                                   [&](const unsigned char* chunk, unsigned int length, unsigned int& written) {
                                       // total is captured by reference and WriteChunks advances
                                       // it after each chunk, so a write at 1000 continues at
                                       // 17384 after one full chunk. Sequential writes rely on the
                                       // target moving its own position.
                                       const long long at = position + total;
                                       return sequential ? target->Write(chunk, length, &written, nullptr)
                                                         : target->Write(at, chunk, length, &written, nullptr);
                                   });
    // After a failure transferred is not set, although earlier chunks may already be in the
    // target.
    if (KIV_SUCCEEDED(result) && transferred)
        *transferred = total;
    return result;
}

int KivBasSeekableXorStream::Write(const unsigned char* buffer, unsigned int size, unsigned int* transferred,
                                   KivBasAsyncStreamOperationContext*)
{
    return WriteMasked(0, true, buffer, size, transferred);
}

int KivBasSeekableXorStream::Write(long long position, const unsigned char* buffer, unsigned int size,
                                   unsigned int* transferred, KivBasAsyncStreamOperationContext*)
{
    return WriteMasked(position, false, buffer, size, transferred);
}

int KivBasSeekableXorStream::GetCurrentPosition(long long& position)
{
    return target ? target->GetCurrentPosition(position) : KIV_E_INVALID_HANDLE;
}

int KivBasSeekableXorStream::Seek(long long offset, SeekBase base)
{
    // No phase needs adjusting, because the next transfer derives its key index from the position
    // it starts at.
    return target ? target->Seek(offset, base) : KIV_E_INVALID_HANDLE;
}

int KivBasSeekableXorStream::GetSize(long long& size)
{
    return target ? target->GetSize(size) : KIV_E_INVALID_HANDLE;
}

int KivBasSeekableXorStream::Resize(long long size)
{
    return target ? target->Resize(size) : KIV_E_INVALID_HANDLE;
}

int KivBasSeekableXorStream::GetPhaseAtPosition(long long& phaseOut, long long offset, SeekBase base)
{
    if (target == nullptr)
        return KIV_E_INVALID_HANDLE;
    // The position is only computed, so the target is not moved. With a size of 500, offset -20
    // from the end and phase 7, the result is 487.
    long long position = 0;
    int result = KIV_OK;
    switch (base) {
    case SEEK_FROM_START:
        position = offset;
        break;
    case SEEK_FROM_CURRENT:
        result = target->GetCurrentPosition(position);
        position += offset;
        break;
    case SEEK_FROM_END:
        result = target->GetSize(position);
        position += offset;
        break;
    default:
        return KIV_OK;
    }
    // One check serves both queries; a position built from a failed one is dropped and phaseOut
    // keeps its value.
    if (KIV_FAILED(result))
        return result;
    // The sum is not reduced by a key length, as the read and write keys may differ in length;
    // MaskInto reduces it for the key in use.
    phaseOut = position + phase;
    return KIV_OK;
}
