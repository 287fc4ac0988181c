// Directory entries copied out of an enumeration, and the (always empty)
// enumeration of their alternate data streams.
#include "base/KivBasFsFileSystemItem.h"

#include <cstring>
#include <new>

#include "base/KivBasCodePageConversion.h"
#include "base/KivBasPath.h"
#include "base/KivBasResult.h"
#include "base/KivBasSecurityDescriptor.h"
#include "base/KivBasTime.h"

namespace {

// A failed conversion is reported as 0, because the time getters return a plain value and have no
// result code to pass on.
unsigned long long ToKivTime(time_t seconds)
{
    unsigned long long value = 0;
    if (KIV_FAILED(KivConvertTimeTToKivTime(value, seconds))) {
        return 0;
    }
    return value;
}

}  // namespace

int KivBasFsAlternateStreamItem::Initialize(const unsigned short* name, long long size)
{
    // The name is converted into a local string and swapped in only on success, so a failed call
    // leaves both the old name and the old size in place.
    KivBasStringBase<char> converted;
    const int result = KivBasConvertString(converted, name);
    if (KIV_FAILED(result)) {
        return result;
    }
    m_name.Swap(converted);
    m_size = size;
    return KIV_OK;
}

KivBasFsFileSystemItem::AlternateStreamsEnumerator::~AlternateStreamsEnumerator()
{
    // ResizeBuffer allocates this array with new[], and the enumerator is its sole owner, so the
    // array form of delete is required.
    delete[] m_buffer;
}

int KivBasFsFileSystemItem::AlternateStreamsEnumerator::Initialize(const char* path)
{
    // A null path is stored as an empty string. No file is looked up here, so success says nothing
    // about whether the path exists.
    const int result = m_path.Assign(path != nullptr ? path : "");
    if (KIV_FAILED(result)) {
        return result;
    }
    m_count = 0;
    // An index of -1 means that there is no current item; GetValue and MoveNext both test for it,
    // and only Reset can move to index 0.
    m_index = -1;
    return KIV_OK;
}

int KivBasFsFileSystemItem::AlternateStreamsEnumerator::GetNumberOfStreams(unsigned int& count)
{
    m_count = 0;
    count = m_count;
    return KIV_OK;
}

int KivBasFsFileSystemItem::AlternateStreamsEnumerator::GetValue(AlternateStreamPointer& value)
{
    // The sign is tested first because the cast would turn -1 into a huge unsigned number.
    if (m_index < 0 || static_cast<unsigned int>(m_index) >= m_items.GetSize()) {
        return KIV_E_NO_CURRENT_ITEM;
    }
    value = m_items[static_cast<unsigned int>(m_index)];
    return KIV_OK;
}

int KivBasFsFileSystemItem::AlternateStreamsEnumerator::MoveNext()
{
    // With two items, index 0 advances to 1, and the next call finds 1 + 1 >= 2 and ends at -1.
    // The sign test is essential: -1 cast to unsigned plus 1 wraps to 0, which would pass the size
    // check. After the end, further calls keep answering KIV_I_NO_MORE_ITEMS until Reset.
    if (m_index < 0 || static_cast<unsigned int>(m_index) + 1 >= m_items.GetSize()) {
        m_index = -1;
        return KIV_I_NO_MORE_ITEMS;
    }
    ++m_index;
    return KIV_OK;
}

int KivBasFsFileSystemItem::AlternateStreamsEnumerator::Reset()
{
    if (m_items.IsEmpty()) {
        m_index = -1;
        return KIV_I_NO_MORE_ITEMS;
    }
    m_index = 0;
    return KIV_OK;
}

int KivBasFsFileSystemItem::AlternateStreamsEnumerator::ResizeBuffer(unsigned int size)
{
    // Size 0 still allocates one byte, though the recorded length is 0. The old buffer is released
    // only after the new one exists, so running out of memory loses nothing.
    unsigned char* fresh = new (std::nothrow) unsigned char[size > 0 ? size : 1];
    if (fresh == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    // Going from 16 to 4 bytes keeps the first 4; going from 4 to 16 keeps all 4 and leaves the
    // other 12 uninitialized.
    const unsigned int kept = size < m_bufferLength ? size : m_bufferLength;
    if (kept > 0) {
        std::memcpy(fresh, m_buffer, kept);
    }
    delete[] m_buffer;
    m_buffer = fresh;
    m_bufferLength = size;
    return KIV_OK;
}

int KivBasFsFileSystemItem::Initialize(const unsigned char* status, unsigned int length, const char* fullPath)
{
    if (status == nullptr || length < STATUS_SIZE || fullPath == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    // Everything that can fail works on local copies; the members are swapped in together at the
    // end, so a failed call leaves the item as it was.
    KivBasStringBase<char> name;
    int result = KivBasFsPath::GetFileName(name, fullPath);
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasStringBase<char> path;
    result = KivBasFsPath::GetDirectoryName(path, fullPath);
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasVector<unsigned char> copy;
    result = copy.Assign(status, length);
    if (KIV_FAILED(result)) {
        return result;
    }
    struct stat record;
    // The bytes are copied into a real struct because a byte array need not be aligned for struct
    // stat, so casting the pointer would not be valid.
    std::memcpy(&record, status, sizeof(record));
    m_name.Swap(name);
    m_path.Swap(path);
    m_status.Swap(copy);
    m_attributes.InitializeFileAttributes(static_cast<unsigned long long>(record.st_mode & 0xFFFFu));
    return KIV_OK;
}

struct stat KivBasFsFileSystemItem::Status() const
{
    struct stat record;
    // An item that has no complete record yet yields all zeros, so its size reads as 0 instead of
    // garbage.
    std::memset(&record, 0, sizeof(record));
    if (m_status.GetSize() >= sizeof(record)) {
        std::memcpy(&record, m_status.Data(), sizeof(record));
    }
    return record;
}

int KivBasFsFileSystemItem::GetFullName(KivBasStringBase<char>& result) const
{
    // Joins the two parts that Initialize split from the full path.
    return KivBasFsPath::Combine(result, m_path, m_name);
}

unsigned long long KivBasFsFileSystemItem::GetCreationTime() const { return ToKivTime(Status().st_ctime); }

unsigned long long KivBasFsFileSystemItem::GetLastAccessTime() const { return ToKivTime(Status().st_atime); }

unsigned long long KivBasFsFileSystemItem::GetLastWriteTime() const { return ToKivTime(Status().st_mtime); }

// Like the time getters, this reads the record copied by Initialize, so later changes to the file
// do not show.
long long KivBasFsFileSystemItem::GetFileSize() const { return static_cast<long long>(Status().st_size); }

int KivBasFsFileSystemItem::GetSecurityAttributes(KivBasSecurityDescriptor& descriptor) const
{
    KivBasStringBase<char> fullName;
    const int result = GetFullName(fullName);
    if (KIV_FAILED(result)) {
        return result;
    }
    // Unlike the size and times, this goes back to the path, so it depends on what is there at the
    // time of the call.
    return descriptor.SetFromPath(fullName);
}

int KivBasFsFileSystemItem::SetSecurityAttributes(KivBasSecurityDescriptor& descriptor) const
{
    KivBasStringBase<char> fullName;
    const int result = GetFullName(fullName);
    if (KIV_FAILED(result)) {
        return result;
    }
    return descriptor.ApplyToPath(fullName);
}

int KivBasFsFileSystemItem::GetAlternateStreamsEnumerator(AlternateStreamEnumeratorPointer& enumerator) const
{
    KivBasStringBase<char> fullName;
    int result = GetFullName(fullName);
    if (KIV_FAILED(result)) {
        return result;
    }
    AlternateStreamsEnumerator* created = new (std::nothrow) AlternateStreamsEnumerator;
    if (created == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    // owner takes the new object at once, so the early return below does not leak it. The caller's
    // pointer changes only on success, when the swap leaves its former content in owner.
    AlternateStreamEnumeratorPointer owner(created);
    result = created->Initialize(fullName.GetValue());
    if (KIV_FAILED(result)) {
        return result;
    }
    enumerator.Swap(owner);
    return KIV_OK;
}
