// The seekable stream over an open file descriptor: positional reads and
// writes, size, flush and memory-mapped windows. File streams derive from it
// and own the descriptor (this class never closes it on destruction).
#pragma once

#include "base/KivBasFlags.h"
#include "base/KivBasSecurityDescriptor.h"
#include "base/KivBasSeekableStream.h"
#include "base/KivBasStreamMapContext.h"

class KivBasDescriptorTransport;

class KivBasFileImplementation : public KivBasSeekableStream {
public:
    // Largest window one mapping covers, and the window of a mapping of size 0.
    static constexpr unsigned int MAX_MAP_WINDOW_SIZE = 0x8000000;

    enum LockModeFlag : unsigned int {
        LockModeExclusive = 1,
        LockModeFailImmediately = 2,
    };

    // One mmap'ed window of the file. Destroying it does not unmap it: the
    // caller calls Unmap first.
    class MapContext : public KivBasStreamMapContext::InternalContext {
    public:
        explicit MapContext(KivBasFileImplementation* file) : m_file(file) {}
        ~MapContext() override = default;
        // Schedules the window's changes for writing (MS_ASYNC).
        int Flush() override;
        // Unmaps the window; a second call finds nothing left to unmap.
        int Unmap() override;

    private:
        KivBasFileImplementation* m_file;
    };

    using RightFlags = KivBasFlags<KivBasSecurityDescriptor::Right>;

    KivBasFileImplementation() = default;
    ~KivBasFileImplementation() override = default;

    bool Initialized() const override { return m_descriptor != -1; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    bool CanRead() const override;
    bool CanWrite() const override;

    using KivBasSeekableStream::Read;
    using KivBasSeekableStream::Write;
    int GetSize(long long& size) override;
    int Resize(long long size) override;
    // Seeks to position and reads; the context is ignored.
    int Read(long long position, unsigned char* buffer, unsigned int size, unsigned int* transferred = nullptr,
             KivBasAsyncStreamOperationContext* context = nullptr) override;
    // Seeks to position and writes; the context is ignored.
    int Write(long long position, const unsigned char* buffer, unsigned int size,
              unsigned int* transferred = nullptr, KivBasAsyncStreamOperationContext* context = nullptr) override;
    // Maps a page-aligned shared window around position; the caller unmaps it
    // and deletes the context.
    int MapImpl(long long position, unsigned int size, KivBasStreamMapContext::InternalContext*& context,
                bool readOnly) override;

    // Closes the descriptor. Even when close reports an error the descriptor
    // is gone (Linux releases it in any case), so it is never closed twice.
    virtual int Close();

    // Resets the position and the first state value.
    void Cleanup();
    int Flush();
    int LockBlock(long long position, long long length, KivBasFlags<LockModeFlag> mode,
                  KivBasAsyncStreamOperationContext* context);
    int UnlockBlock(long long position, long long length);

    RightFlags GetRights() const { return m_rights; }
    // Windows mapped and not yet unmapped.
    int GetMapCount() const { return m_mapCount; }

protected:
    // The state of the open file as another process receives it: open flag,
    // the descriptor through the transport, the rights byte and the two state
    // values.
    int WriteFileState(KivBasStream& target, KivBasDescriptorTransport& transport) const;
    // A descriptor the transport delivers; one that does not fit a descriptor
    // is refused.
    static int ReadTransportedDescriptor(KivBasDescriptorTransport& transport, int& descriptor);
    // The rights byte and the two state values that follow the descriptor.
    int ReadRightsAndState(KivBasStream& source);

    RightFlags m_rights;
    int m_descriptor = -1;
    int m_mapCount = 0;
    long long m_stateValue1 = 0;  // carried in a transferred state
    long long m_stateValue2 = 0;  // carried in a transferred state
};
