// Descriptor-based file stream: positional transfer through lseek and
// read/write, size and flush, and mmap'ed windows aligned to pages.
#include "base/KivBasFileImplementation.h"

#include "base/KivBasPersistent.h"
#include "base/KivBasDescriptorTransport.h"

#include <cerrno>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Bits of the rights byte of a transferred state.
constexpr unsigned char STATE_RIGHT_READ = 1;
// WriteFileState sets these bits and ReadRightsAndState tests them, so their values must stay the
// same on both sides of a transfer. A stream with both rights sends 1 | 2 = 3.
constexpr unsigned char STATE_RIGHT_WRITE = 2;

// Call it straight after the failing system call, because any library call in between may
// overwrite errno.
int ErrnoCode()
{
    return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
}

// The mapping granularity, read once for the process.
long long PageSize()
{
    static const long long pageSize = getpagesize();
    return pageSize;
}

// The window AlignView works out for MapImpl: alignedStart is a multiple of the page size, size
// counts bytes from alignedStart and not from the requested position, and atEnd tells that the
// window reaches the end of the file.
struct MapWindow {
    long long alignedStart = 0;
    unsigned int size = 0;
    bool atEnd = false;
};

// Aligns a requested window to pages and cuts it at the end of the file.
int AlignView(KivBasFileImplementation& file, long long position, unsigned int size, MapWindow& window)
{
    const long long granularity = PageSize();
    if (position < 0)
        return KIV_E_END_OF_STREAM;
    // mmap accepts only page-aligned file offsets. With 4096-byte pages, position 5000 gives
    // alignedStart 4096, and the 904 bytes in front of the position are added to the request: size
    // 100 grows to 1004.
    window.alignedStart = position - position % granularity;
    // Held in 64 bits, so adding the leading bytes to a size close to 4 GiB cannot wrap.
    unsigned long long grown = size;
    if (size != 0)
        grown += static_cast<unsigned long long>(position - window.alignedStart);

    long long fileSize = 0;
    const int result = file.GetSize(fileSize);
    if (KIV_FAILED(result))
        return result;
    // Also refuses every position in an empty file. Past this test at least one byte remains, so
    // mmap is never asked for a length of 0, which it would reject.
    if (position >= fileSize)
        return KIV_E_END_OF_STREAM;

    // Stays in force for size 0 and for requests that reach the limit; a larger request gets a
    // shorter window, not an error.
    unsigned long long windowSize = KivBasFileImplementation::MAX_MAP_WINDOW_SIZE;
    // Rounds up to whole pages: 1004 becomes (1004 + 4095) / 4096 * 4096 = 4096.
    if (size != 0 && grown < windowSize)
        windowSize = (grown + granularity - 1) / granularity * granularity;
    // Cutting at the end of the file keeps the window off pages that lie wholly behind it, where
    // an access raises SIGBUS. In a file of 6000 bytes, alignedStart 4096 leaves 1904, so a window
    // of 4096 shrinks to 1904 and atEnd is set.
    const unsigned long long rest = static_cast<unsigned long long>(fileSize - window.alignedStart);
    window.atEnd = rest <= windowSize;
    if (window.atEnd)
        windowSize = rest;
    window.size = static_cast<unsigned int>(windowSize);
    return KIV_OK;
}
}  // namespace

bool KivBasFileImplementation::CanRead() const
{
    // The rights alone are not enough: Close leaves m_rights as they are, so a closed stream is
    // recognised by its descriptor.
    return Initialized() && m_rights.IsSet(KivBasSecurityDescriptor::RightRead);
}

bool KivBasFileImplementation::CanWrite() const
{
    return Initialized() && m_rights.IsSet(KivBasSecurityDescriptor::RightWrite);
}

int KivBasFileImplementation::GetSize(long long& size)
{
    struct stat status;
    if (fstat(m_descriptor, &status) != 0)
        return ErrnoCode();
    size = status.st_size;
    return KIV_OK;
}

int KivBasFileImplementation::Resize(long long size)
{
    if (ftruncate(m_descriptor, size) != 0)
        return ErrnoCode();
    return KIV_OK;
}

int KivBasFileImplementation::Flush()
{
    // Waits until the file's data has been handed to the device, unlike MapContext::Flush, which
    // only schedules the writing.
    if (fsync(m_descriptor) != 0)
        return ErrnoCode();
    return KIV_OK;
}

int KivBasFileImplementation::Read(long long position, unsigned char* buffer, unsigned int size,
                                   unsigned int* transferred, KivBasAsyncStreamOperationContext*)
{
    // Cleared before anything can fail, so the count stays 0 on every path that returns an error.
    if (transferred != nullptr)
        *transferred = 0;
    if (lseek(m_descriptor, position, SEEK_SET) < 0)
        return ErrnoCode();
    // One read may return less than asked (pipes, signals, very large requests);
    // only a read of 0 bytes marks the end of the file.
    unsigned int done = 0;
    while (done < size) {
        const ssize_t got = read(m_descriptor, buffer + done, size - done);
        if (got < 0) {
            // A signal arrived before any byte was transferred; the same request is simply
            // repeated.
            if (errno == EINTR)
                continue;
            return ErrnoCode();
        }
        if (got == 0)
            break;
        done += static_cast<unsigned int>(got);
    }
    // Without a count the caller could not notice a short read, so anything less than size is an
    // error. If 10 of 16 bytes are left, this returns KIV_E_END_OF_STREAM, while a caller with a
    // count gets 10 and KIV_I_END_OF_STREAM.
    if (transferred == nullptr)
        return done == size ? KIV_OK : KIV_E_END_OF_STREAM;
    // Must come before the test for done == 0, or an empty request would be reported as the end of
    // the file.
    if (size == 0)
        return KIV_OK;
    if (done == 0)
        return KIV_E_END_OF_STREAM;
    *transferred = done;
    return done < size ? KIV_I_END_OF_STREAM : KIV_OK;
}

int KivBasFileImplementation::Write(long long position, const unsigned char* buffer, unsigned int size,
                                    unsigned int* transferred, KivBasAsyncStreamOperationContext*)
{
    // A position behind the end is allowed; the gap then reads as zeros.
    if (lseek(m_descriptor, position, SEEK_SET) < 0)
        return ErrnoCode();
    unsigned int done = 0;
    while (done < size) {
        const ssize_t put = write(m_descriptor, buffer + done, size - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            // Bytes already written are reported to a caller that counts them;
            // the failure shows on its next write.
            if (transferred != nullptr && done != 0)
                break;
            return ErrnoCode();
        }
        // No progress and no error: leaving the loop keeps it from spinning forever.
        if (put == 0)
            break;
        done += static_cast<unsigned int>(put);
    }
    // A caller that passes a count gets KIV_OK even for a partial write and has to compare the
    // count with size itself.
    if (transferred != nullptr) {
        *transferred = done;
        return KIV_OK;
    }
    return done == size ? KIV_OK : KIV_E_END_OF_STREAM;
}

int KivBasFileImplementation::MapImpl(long long position, unsigned int size,
                                      KivBasStreamMapContext::InternalContext*& context, bool readOnly)
{
    MapWindow window;
    const int result = AlignView(*this, position, size, window);
    if (KIV_FAILED(result))
        return result;

    // Allocated before the mapping is made, so running out of memory leaves no mapping to undo.
    MapContext* mapped = new (std::nothrow) MapContext(this);
    if (mapped == nullptr) {
        context = nullptr;
        return KIV_E_OUT_OF_MEMORY;
    }
    // A writable shared mapping needs a descriptor opened for both reading and writing; otherwise
    // mmap fails and its error is returned.
    const int protection = readOnly ? PROT_READ : PROT_READ | PROT_WRITE;
    void* data = mmap(nullptr, window.size, protection, MAP_SHARED, m_descriptor, window.alignedStart);
    if (data == MAP_FAILED) {
        // Taken before the delete, which could change errno.
        const int code = ErrnoCode();
        delete mapped;
        return code;
    }
    const unsigned int offset = static_cast<unsigned int>(position - window.alignedStart);
    mapped->data = static_cast<unsigned char*>(data);
    mapped->position = position;
    mapped->dataPosition = window.alignedStart;
    mapped->dataSize = window.size;
    mapped->atEnd = window.atEnd;
    mapped->readOnly = readOnly;
    // Bytes usable from the requested position on. Position 5000 in a window of 4096 bytes at 4096
    // leaves 4096 - 904 = 3192, cut to 100 if 100 were asked for; size 0 keeps all 3192.
    mapped->available = window.size - offset;
    if (size != 0 && mapped->available > size)
        mapped->available = size;
    // Counted only once the mapping exists; Unmap takes it back.
    ++m_mapCount;
    context = mapped;
    return KIV_OK;
}

int KivBasFileImplementation::MapContext::Flush()
{
    if (data == nullptr)
        return KIV_OK;
    if (msync(data, dataSize, MS_ASYNC) != 0)
        return ErrnoCode();
    return KIV_OK;
}

int KivBasFileImplementation::MapContext::Unmap()
{
    // Unmapping the same address twice could remove a later mapping placed there.
    if (data == nullptr)
        return KIV_OK;
    // The whole window is unmapped from its aligned start. On failure data and the map count stay
    // unchanged, so the call can be repeated.
    if (munmap(data, dataSize) != 0)
        return ErrnoCode();
    data = nullptr;
    --m_file->m_mapCount;
    return KIV_OK;
}

int KivBasFileImplementation::Close()
{
    if (m_descriptor == -1)
        return KIV_OK;
    const int closed = close(m_descriptor);
    const int code = closed != 0 ? ErrnoCode() : KIV_OK;
    // Linux releases the descriptor even when close fails; keeping the number
    // would close an unrelated file opened later under it.
    Cleanup();
    m_descriptor = -1;
    return code;
}

void KivBasFileImplementation::Cleanup()
{
    m_position = 0;
    m_stateValue1 = 0;
}

int KivBasFileImplementation::LockBlock(long long, long long, KivBasFlags<LockModeFlag>,
                                        KivBasAsyncStreamOperationContext*)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivBasFileImplementation::UnlockBlock(long long, long long)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivBasFileImplementation::WriteFileState(KivBasStream& target, KivBasDescriptorTransport& transport) const
{
    const bool open = m_descriptor != -1;
    // The flag comes first because a descriptor follows only for an open file; the rights and both
    // state values follow in either case.
    int result = KivBasPersistent::StoreBoolValue(target, open);
    if (KIV_SUCCEEDED(result) && open)
        result = transport.WriteDescriptor(static_cast<unsigned int>(m_descriptor), nullptr);
    unsigned char rights = 0;
    if (m_rights.IsSet(KivBasSecurityDescriptor::RightRead))
        rights |= STATE_RIGHT_READ;
    if (m_rights.IsSet(KivBasSecurityDescriptor::RightWrite))
        rights |= STATE_RIGHT_WRITE;
    // Each step runs only if the one before succeeded, so the first error is returned.
    // ReadRightsAndState loads in this same order.
    if (KIV_SUCCEEDED(result))
        result = KivBasPersistent::StoreByteValue(target, rights);
    if (KIV_SUCCEEDED(result))
        result = KivBasPersistent::StoreFileSizeValue(target, m_stateValue1);
    if (KIV_SUCCEEDED(result))
        result = KivBasPersistent::StoreFileSizeValue(target, m_stateValue2);
    return result;
}

int KivBasFileImplementation::ReadTransportedDescriptor(KivBasDescriptorTransport& transport, int& descriptor)
{
    unsigned long long value = 0;
    const int result = transport.ReadDescriptor(value, nullptr);
    if (KIV_FAILED(result))
        return result;
    // Refuses values above 32 bits and those that turn negative as an int: 0x80000000 is rejected,
    // and 0xFFFFFFFF would become -1, the mark of a closed stream.
    if ((value >> 32) != 0 || static_cast<int>(static_cast<unsigned int>(value)) < 0)
        return KIV_E_VALUE_OVERFLOW;
    descriptor = static_cast<int>(value);
    return KIV_OK;
}

int KivBasFileImplementation::ReadRightsAndState(KivBasStream& source)
{
    unsigned char rights = 0;
    int result = KivBasPersistent::LoadByteValue(source, rights);
    if (KIV_FAILED(result))
        return result;
    unsigned int rightBits = 0;
    if (rights & STATE_RIGHT_READ)
        rightBits |= KivBasSecurityDescriptor::RightRead;
    if (rights & STATE_RIGHT_WRITE)
        rightBits |= KivBasSecurityDescriptor::RightWrite;
    m_rights = RightFlags(rightBits);
    // Mappings belong to the address space of the process that made them, so none come along with
    // the descriptor.
    m_mapCount = 0;
    result = KivBasPersistent::LoadFileSizeValue(source, m_stateValue1);
    if (KIV_SUCCEEDED(result))
        result = KivBasPersistent::LoadFileSizeValue(source, m_stateValue2);
    return result;
}
