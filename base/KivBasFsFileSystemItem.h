// One entry of a directory as the enumeration hands it out: a copy of its status
// record, the folder holding it, its name and its attributes. Alternate data
// streams exist in the interface only; this platform has none.
#pragma once

#include <sys/stat.h>

#include "base/KivBasAutoPointer.h"
#include "base/KivBasEnumerator.h"
#include "base/KivBasFsFileAttributes.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"

class KivBasSecurityDescriptor;

// A named alternate data stream of a file and its size.
class KivBasFsAlternateStreamItem {
public:
    KivBasFsAlternateStreamItem() = default;
    virtual ~KivBasFsAlternateStreamItem() = default;

    // Takes the UTF-16 name converted to text; the item is unchanged on failure.
    int Initialize(const unsigned short* name, long long size);
    const KivBasStringBase<char>& GetName() const { return m_name; }
    long long GetSize() const { return m_size; }

private:
    KivBasStringBase<char> m_name;
    long long m_size = 0;
};

class KivBasFsFileSystemItem {
public:
    // The size of the status record that Initialize expects.
    static constexpr unsigned int STATUS_SIZE = sizeof(struct stat);

    using AlternateStreamPointer = KivBasSmartPointer<KivBasFsAlternateStreamItem>;
    using AlternateStreamEnumeratorPointer = KivBasAutoPointer<KivBasEnumerator<AlternateStreamPointer>>;

    // Walks the alternate streams of one path; always empty on this platform.
    class AlternateStreamsEnumerator : public KivBasEnumerator<AlternateStreamPointer> {
    public:
        AlternateStreamsEnumerator() = default;
        ~AlternateStreamsEnumerator() override;
        AlternateStreamsEnumerator(const AlternateStreamsEnumerator&) = delete;
        AlternateStreamsEnumerator& operator=(const AlternateStreamsEnumerator&) = delete;

        // Keeps the path; no stream is current.
        int Initialize(const char* path);
        // Sets count to the number of streams found: 0 here.
        int GetNumberOfStreams(unsigned int& count);
        // KIV_E_NO_CURRENT_ITEM without a current stream; otherwise value shares it.
        int GetValue(AlternateStreamPointer& value) override;
        // KIV_I_NO_MORE_ITEMS past the last stream or without a current one.
        int MoveNext() override;
        // KIV_I_NO_MORE_ITEMS when there are no streams.
        int Reset() override;
        // A buffer of size bytes that keeps the old content; unchanged on failure.
        int ResizeBuffer(unsigned int size);

    private:
        unsigned char* m_buffer = nullptr;
        unsigned int m_bufferLength = 0;
        KivBasStringBase<char> m_path;
        KivBasVector<AlternateStreamPointer> m_items;
        unsigned int m_count = 0;
        int m_index = -1;
    };

    KivBasFsFileSystemItem() = default;
    virtual ~KivBasFsFileSystemItem() = default;
    KivBasFsFileSystemItem(const KivBasFsFileSystemItem&) = delete;
    KivBasFsFileSystemItem& operator=(const KivBasFsFileSystemItem&) = delete;

    // Takes a status record of STATUS_SIZE bytes (a shorter one is refused with
    // KIV_E_INVALID_ARG) and the item's full path. The item changes only when every
    // step succeeded.
    int Initialize(const unsigned char* status, unsigned int length, const char* fullPath);

    const KivBasStringBase<char>& GetPath() const { return m_path; }
    const KivBasStringBase<char>& GetName() const { return m_name; }
    // There are no short names here: the name.
    const KivBasStringBase<char>& GetAlternateName() const { return m_name; }
    int GetFullName(KivBasStringBase<char>& result) const;
    const KivBasFsFileAttributes& GetAttributes() const { return m_attributes; }

    // Product time values (100-ns ticks since 1601); creation is the status-change
    // time, which is the nearest this platform keeps.
    unsigned long long GetCreationTime() const;
    unsigned long long GetLastAccessTime() const;
    unsigned long long GetLastWriteTime() const;
    long long GetFileSize() const;
    bool IsMarkedForArchive() const { return false; }

    // The permissions of the item's full path, read into or applied from descriptor.
    int GetSecurityAttributes(KivBasSecurityDescriptor& descriptor) const;
    int SetSecurityAttributes(KivBasSecurityDescriptor& descriptor) const;

    int GetAlternateStreamsEnumerator(AlternateStreamEnumeratorPointer& enumerator) const;

private:
    // The stored status record, or a zeroed one when none is held.
    struct stat Status() const;

    KivBasVector<unsigned char> m_status;
    KivBasStringBase<char> m_path;
    KivBasStringBase<char> m_name;
    KivBasFsFileAttributes m_attributes;
};
