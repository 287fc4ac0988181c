// Opening files by mode and rights with the permission bits of a security
// descriptor, and the hand-over of an open file to another process.
#include "base/KivBasFile.h"

#include "base/KivBasCodePageConversion.h"
#include "base/KivBasPersistent.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasDescriptorTransport.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Permission bits of a file created without a security descriptor; the
// process's file-creation mask takes away what it forbids.
constexpr mode_t DEFAULT_CREATE_PERMISSIONS = 0666;

int OpenModeFlags(KivBasFile::OpenMode mode)
{
    switch (mode) {
    case KivBasFile::OpenModeCreateNew:
        // O_EXCL already refuses an existing link; O_NOFOLLOW says so outright.
        return O_CREAT | O_EXCL | O_NOFOLLOW;
    case KivBasFile::OpenModeCreateAlways:
        return O_CREAT | O_TRUNC;
    case KivBasFile::OpenModeOpenExisting:
        return 0;
    case KivBasFile::OpenModeOpenAlways:
        return O_CREAT;
    case KivBasFile::OpenModeTruncateExisting:
        return O_TRUNC;
    case KivBasFile::OpenModeAppend:
        return O_CREAT | O_APPEND;
    default:
        return 0;
    }
}

int AccessFlags(KivBasFlags<KivBasSecurityDescriptor::Right> rights)
{
    const bool read = rights.IsSet(KivBasSecurityDescriptor::RightRead);
    const bool write = rights.IsSet(KivBasSecurityDescriptor::RightWrite);
    if (read && write)
        return O_RDWR;
    if (write)
        return O_WRONLY;
    return O_RDONLY;
}
}  // namespace

KivBasFile::~KivBasFile()
{
    Close();
}

int KivBasFile::Open(const char* path, OpenMode mode, KivBasFlags<KivBasSecurityDescriptor::Right> rights,
                     KivBasFlags<ShareModeFlagsValues>, KivBasFlags<FileFlagsValues> fileFlags,
                     KivBasSecurityDescriptor* descriptor)
{
    if (path == nullptr)
        return KIV_E_INVALID_ARG;
    if (fileFlags.IsSet(FileFlagsAsynchronous))
        return KIV_E_NOT_SUPPORTED;
    m_rights = rights;

    const int flags = OpenModeFlags(mode) | AccessFlags(rights) | O_CLOEXEC;
    const mode_t permissions =
        descriptor != nullptr ? descriptor->GetUnixAccessPermissions() : DEFAULT_CREATE_PERMISSIONS;
    int fd;
    do {
        fd = open(path, flags, permissions);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);

    Close();
    m_descriptor = fd;
    return KIV_OK;
}

int KivBasFile::WriteIdAndState(KivBasStream& target, KivBasDescriptorTransport& transport)
{
    int result = KivBasPersistent::StoreWordValue(target, STREAM_ID);
    if (KIV_FAILED(result))
        return result;
    result = WriteFileState(target, transport);
    if (KIV_FAILED(result))
        return result;
    return KivBasPersistent::StoreBoolValue(target, m_asynchronousMode);
}

int KivBasFile::ReadStateAndReconstruct(KivBasStream& source, KivBasDescriptorTransport& transport)
{
    bool open = false;
    int result = KivBasPersistent::LoadBoolValue(source, open);
    if (KIV_FAILED(result))
        return result;
    int descriptor = -1;
    if (open) {
        result = ReadTransportedDescriptor(transport, descriptor);
        if (KIV_FAILED(result))
            return result;
    }
    // Replacing an open descriptor without closing it would leak that file.
    if (m_descriptor != -1)
        Close();
    m_descriptor = descriptor;

    // From here on the object owns the received descriptor, so a failure below
    // still closes it with the object.
    result = ReadRightsAndState(source);
    if (KIV_FAILED(result))
        return result;
    return KivBasPersistent::LoadBoolValue(source, m_asynchronousMode);
}

namespace emulator {
int OpenFileMb(KivBasFile& file, const char* path, KivBasFile::OpenMode mode,
               KivBasFlags<KivBasSecurityDescriptor::Right> rights,
               KivBasFlags<KivBasFile::ShareModeFlagsValues> share,
               KivBasFlags<KivBasFile::FileFlagsValues> fileFlags, KivBasSecurityDescriptor* descriptor)
{
    if (path == nullptr)
        return KIV_E_INVALID_ARG;
    KivBasStringBase<char> converted;
    const int result = KivBasConvertString(converted, path);
    if (KIV_FAILED(result))
        return result;
    return file.Open(converted.GetValue(), mode, rights, share, fileFlags, descriptor);
}
}  // namespace emulator
