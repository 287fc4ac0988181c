// Storing and loading the scan-daemon requests, field by field in wire order;
// a load fills the message only when the whole of it was read.
#include "tcpd/frontends/protocols/KivScandRequest.h"

#include <cstring>
#include <new>

#include "base/KivException.h"
#include "base/daemon/KivBasStreamToOtherProcess.h"

namespace {

// The versions a configuration request travels in.
constexpr unsigned short FIRST_CONFIG_VERSION = 1;
constexpr unsigned short LAST_CONFIG_VERSION = 3;

// Versions 1, 2 and 3 pass; 0 and 4 do not. Setting, storing and loading a configuration all ask
// here, so they accept the same range.
bool IsConfigVersion(unsigned short version)
{
    return version >= FIRST_CONFIG_VERSION && version <= LAST_CONFIG_VERSION;
}

}  // namespace

// ---- KivScandRequest

int KivScandRequest::SetOriginalFileName(const char* name)
{
    // name must be a terminated string, not null. "a.txt" is kept with size 6, its NUL included.
    return m_fileName.AssignText(name, static_cast<unsigned int>(std::strlen(name)));
}

// The flag byte follows the name from version 2 on. Both sides must use the same version: a
// version 1 reader would take the flag byte for the start of the next field.
int KivScandRequest::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    int result = KivScandMessage::StoreParameters(stream, version);
    if (KIV_SUCCEEDED(result))
        result = m_fileName.Store(stream);
    if (KIV_SUCCEEDED(result) && version >= KIV_SCAND_FIRST_FLAG_VERSION)
        result = StoreBoolValue(stream, m_flag);
    return result;
}

int KivScandRequest::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    int result = KivScandMessage::LoadParameters(stream, version);
    detail::KivScandBuffer name;
    if (KIV_SUCCEEDED(result))
        result = name.Load(stream, KivScandLimits::MAX_NAME_SIZE, detail::KivScandBuffer::TerminateText);
    // Version 1 carries no flag, so loading such a request sets the flag to false, even if it was
    // true before.
    bool flag = false;
    if (KIV_SUCCEEDED(result) && version >= KIV_SCAND_FIRST_FLAG_VERSION)
        result = LoadBoolValue(stream, flag);
    if (KIV_FAILED(result))
        return result;
    // Nothing can fail from here on. The old name moves into the local buffer and is freed with
    // it.
    m_fileName.Swap(name);
    m_flag = flag;
    return KIV_OK;
}

// ---- KivScandScanBufferRequest and KivScandScanFileRequest

int KivScandScanBufferRequest::SetMessageBuffer(unsigned char* data, unsigned int length)
{
    // Ownership passes here in every case, and the bytes held before are freed. The virtual method
    // in KivScandScanFileRequest behaves differently: it copies.
    m_buffer.Attach(data, length);
    return KIV_OK;
}

int KivScandScanBufferRequest::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    const int result = KivScandRequest::StoreParameters(stream, version);
    return KIV_FAILED(result) ? result : m_buffer.Store(stream);
}

// Serves scan-file requests too, as KivScandScanFileRequest overrides only SetMessageBuffer. The
// base fields must be read first, because the data follows them on the wire.
int KivScandScanBufferRequest::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    const int result = KivScandRequest::LoadParameters(stream, version);
    if (KIV_FAILED(result))
        return result;
    return m_buffer.Load(stream, KivScandLimits::MAX_DATA_SIZE, detail::KivScandBuffer::TerminateText);
}

int KivScandScanFileRequest::SetMessageBuffer(unsigned char* data, unsigned int length)
{
    // The caller keeps data and must still free it, so code calling through the base class has to
    // know which kind of request it holds. length should count the path's NUL: "/a" is passed with
    // 3. With 2, the loading side would turn the "a" into the NUL.
    return m_buffer.Assign(data, length);
}

// ---- KivScandScanPathsRequest

void KivScandScanPathsRequest::ClearPaths(PathList& paths)
{
    // The list holds plain pointers, so each buffer is deleted before the list forgets it. The
    // destructor, the failure paths and TakePaths all release paths through here.
    for (unsigned int i = 0; i < paths.GetSize(); ++i)
        delete paths[i];
    paths.Clear();
}

// The buffer belongs to this method until PushBack has succeeded. If copying or appending fails it
// is deleted here, and the list keeps only complete entries for the caller to clear.
int KivScandScanPathsRequest::AddPath(PathList& paths, const char* path, unsigned int length)
{
    detail::KivScandBuffer* buffer = new (std::nothrow) detail::KivScandBuffer;
    if (buffer == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    int result = buffer->AssignText(path, length);
    if (KIV_SUCCEEDED(result))
        result = paths.PushBack(buffer);
    if (KIV_FAILED(result))
        delete buffer;
    return result;
}

int KivScandScanPathsRequest::AddPath(PathList& paths, KivBasStream& stream)
{
    detail::KivScandBuffer* buffer = new (std::nothrow) detail::KivScandBuffer;
    if (buffer == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    int result = buffer->Load(stream, KivScandLimits::MAX_NAME_SIZE, detail::KivScandBuffer::TerminateText);
    if (KIV_SUCCEEDED(result))
        result = paths.PushBack(buffer);
    if (KIV_FAILED(result))
        delete buffer;
    return result;
}

void KivScandScanPathsRequest::TakePaths(PathList& paths, bool flag)
{
    // After the swap the parameter holds the request's former paths, and those are what gets
    // freed. The caller's list comes back empty. No step reports a failure, so callers build the
    // full list first and call this last.
    m_paths.Swap(paths);
    ClearPaths(paths);
    SetRequestFlag(flag);
}

int KivScandScanPathsRequest::SetPaths(const char* const* paths, unsigned int count, bool flag)
{
    // The copies are collected in a local list and the request is untouched until TakePaths, so
    // paths may hold pointers obtained from this request's own GetPath. A count of 0 leaves the
    // request without paths.
    PathList copies;
    int result = KIV_OK;
    for (unsigned int i = 0; i < count && KIV_SUCCEEDED(result); ++i)
        result = AddPath(copies, paths[i], static_cast<unsigned int>(std::strlen(paths[i])));
    if (KIV_FAILED(result)) {
        ClearPaths(copies);
        return result;
    }
    TakePaths(copies, flag);
    return KIV_OK;
}

int KivScandScanPathsRequest::SetPaths(const KivBasVector<KivBasStringBase<char>>& paths, bool flag)
{
    PathList copies;
    int result = KIV_OK;
    for (unsigned int i = 0; i < paths.GetSize() && KIV_SUCCEEDED(result); ++i) {
        // The length excludes the NUL that AddPath adds. The longest accepted path has 65535
        // characters, which makes 65536 bytes with its NUL, just the MAX_NAME_SIZE a loader
        // admits. One character more would be refused on the other side.
        const unsigned int length = paths[i].GetSizeInElements();
        if (length == 0)
            result = KIV_E_INVALID_ARG;
        else if (length >= KivScandLimits::MAX_NAME_SIZE)
            result = KIV_E_BUFFER_TOO_SMALL;
        else
            result = AddPath(copies, paths[i].GetValue(), length);
    }
    // One bad path rejects the whole set: copies made before it are freed, and the request keeps
    // its old paths and flag.
    if (KIV_FAILED(result)) {
        ClearPaths(copies);
        return result;
    }
    TakePaths(copies, flag);
    return KIV_OK;
}

// After the base fields come the number of paths and then each path as a size and its bytes; "/a"
// goes out with size 3. LoadParameters relies on the count to know where the message ends.
int KivScandScanPathsRequest::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    int result = KivScandRequest::StoreParameters(stream, version);
    if (KIV_SUCCEEDED(result))
        result = StoreSizeValue(stream, m_paths.GetSize());
    for (unsigned int i = 0; i < m_paths.GetSize() && KIV_SUCCEEDED(result); ++i)
        result = m_paths[i]->Store(stream);
    return result;
}

int KivScandScanPathsRequest::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    int result = KivScandRequest::LoadParameters(stream, version);
    unsigned int count = 0;
    if (KIV_SUCCEEDED(result))
        result = LoadBoundedSizeValue(stream, count, KivScandLimits::MAX_PATH_COUNT, 1);
    if (KIV_FAILED(result))
        return result;
    // Grown path by path, so a count from the peer reserves nothing.
    PathList loaded;
    for (unsigned int i = 0; i < count && KIV_SUCCEEDED(result); ++i)
        result = AddPath(loaded, stream);
    // The local list does not free the buffers it points to, so paths read before the failure must
    // be released here.
    if (KIV_FAILED(result)) {
        ClearPaths(loaded);
        return result;
    }
    // The base class has already loaded the flag; handing it back keeps it, since TakePaths always
    // sets one.
    TakePaths(loaded, GetRequestFlag());
    return KIV_OK;
}

// ---- KivScandScanStreamRequest

void KivScandScanStreamRequest::SetStream(KivBasSeekableStream* stream, bool owns)
{
    // Only an owned stream is deleted; a borrowed one is just forgotten. Called with null and
    // false, this releases what the request owns, which is how the destructor uses it.
    if (m_ownsStream)
        delete m_stream;
    m_stream = stream;
    m_ownsStream = owns;
}

int KivScandScanStreamRequest::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    // Checked before the base fields are stored, so a request without a stream writes nothing at
    // all.
    if (m_stream == nullptr)
        return KIV_E_INVALID_ARG;
    const int result = KivScandRequest::StoreParameters(stream, version);
    return KIV_FAILED(result) ? result : KivBasSendStreamToOtherProcess(*m_stream, stream);
}

int KivScandScanStreamRequest::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    int result = KivScandRequest::LoadParameters(stream, version);
    KivBasSeekableStream* received = nullptr;
    if (KIV_SUCCEEDED(result))
        result = KivBasReceiveStreamFromOtherProcess(received, stream);
    // The previous stream is replaced only once the new one has been received; on failure the
    // request still has the old one.
    if (KIV_SUCCEEDED(result))
        SetStream(received, true);
    return result;
}

// ---- KivScandConfigRequest

int KivScandConfigRequest::SetConfiguration(const KivBasPersistent& record, unsigned short version)
{
    // The version only decides whether the request is accepted. It is not passed to the record,
    // which is serialised the same way for all three versions.
    if (!IsConfigVersion(version))
        return KIV_E_INVALID_ARG;
    // Emptied first: a shorter record must not travel with the tail of the last.
    const int result = m_configuration.Create(0);
    if (KIV_FAILED(result))
        return result;
    try {
        return record.Store(m_configuration);
    } catch (KivException& exception) {
        exception.AddLogEntryIfSpecified(__FILE__, __LINE__, KivException::LogItemThrown);
        return exception.GetCode();
    }
}

int KivScandConfigRequest::GetConfiguration(KivBasPersistent& record)
{
    // Storing the record moves the stream's position past it, so reading has to begin with a seek
    // to the start.
    int result = m_configuration.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
    if (KIV_FAILED(result))
        return result;
    try {
        result = record.Load(m_configuration);
    } catch (KivException& exception) {
        exception.AddLogEntryIfSpecified(__FILE__, __LINE__, KivException::LogItemThrown);
        result = exception.GetCode();
    }
    // Rewinds even when the load failed, so a later call starts from the same place. The load's
    // error takes precedence over one from the seek.
    const int rewound = m_configuration.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
    return KIV_FAILED(result) ? result : rewound;
}

int KivScandConfigRequest::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    if (!IsConfigVersion(version))
        return KIV_E_INVALID_ARG;
    const int result = KivScandMessage::StoreParameters(stream, version);
    return KIV_FAILED(result) ? result
                              : StoreBufferValue(stream, m_configuration.GetBuffer(), m_configuration.GetLength());
}

int KivScandConfigRequest::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    if (!IsConfigVersion(version))
        return KIV_E_INVALID_ARG;
    int result = KivScandMessage::LoadParameters(stream, version);
    detail::KivScandBuffer record;
    // The last byte is kept because the record is binary: forcing a NUL there, as for names, could
    // change its final field.
    if (KIV_SUCCEEDED(result))
        result = record.Load(stream, KivScandLimits::MAX_DATA_SIZE, detail::KivScandBuffer::KeepLastByte);
    if (KIV_FAILED(result))
        return result;
    unsigned int size = 0;
    // Detached so that the local buffer's destructor does not free bytes the stream goes on using.
    // GetConfiguration seeks to the start itself and does not depend on the position left here.
    unsigned char* bytes = record.Detach(size);
    m_configuration.AttachBuffer(bytes, size, size);
    return KIV_OK;
}
