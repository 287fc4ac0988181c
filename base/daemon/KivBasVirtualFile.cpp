// Temporary spool files: creation in the process-wide folder, deletion on
// close, moves to a permanent path and the state handed to another process.
#include "base/daemon/KivBasVirtualFile.h"

#include "base/KivBasFile.h"
#include "base/KivBasFsFileSystem.h"
#include "base/KivBasPath.h"
#include "base/KivBasPersistent.h"
#include "base/KivBasDescriptorTransport.h"
#include "base/daemon/KivBasStreamToOtherProcess.h"
#include "base/daemon/KivBasSyncSpinLock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Keeps a temporary file under a random name and makes the path's fate depend on flags. Create
// makes the file in the process-wide folder, and Close deletes it unless m_moved or m_received is
// set. MoveTo renames or copies the file to a permanent path and continues on it read-only at the
// same position. WriteIdAndState and ReadStateAndReconstruct carry descriptor, path and flags to
// another object; both set m_shared, which makes MoveTo and ReopenReadOnly refuse. The flags must
// therefore be right before each call of Close.
KivBasSyncSpinLock g_folderLock(0);
// Read and written under g_folderLock only. An empty string means that no folder is set, and
// Create then asks for the system's temporary directory.
char g_folder[KivBasVirtualFile::FOLDER_CAPACITY] = {};

// Reads errno, so it has to run straight after the failed call, before a cleanup call can change
// the value.
int ErrnoCode()
{
    return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
}

KivBasFileImplementation::RightFlags ReadWriteRights()
{
    return KivBasFileImplementation::RightFlags(KivBasSecurityDescriptor::RightRead |
                                                KivBasSecurityDescriptor::RightWrite);
}

KivBasFileImplementation::RightFlags ReadRights()
{
    return KivBasFileImplementation::RightFlags(KivBasSecurityDescriptor::RightRead);
}
}  // namespace

KivBasVirtualFile::KivBasVirtualFile()
{
    m_rights = ReadWriteRights();
}

KivBasVirtualFile::~KivBasVirtualFile()
{
    Close();
}

int KivBasVirtualFile::SetVirtualFileFolder(const char* folder)
{
    if (folder == nullptr) {
        KivBasSyncSpinLockGuard guard(g_folderLock);
        g_folder[0] = '\0';
        return KIV_OK;
    }
    // The checks run before the lock is taken, and a folder that fails one leaves the previous
    // setting in force.
    const int result = KivBasFsFileSystem::DirectoryExists(folder);
    if (KIV_FAILED(result))
        return result;
    const size_t length = strlen(folder);
    // The terminating NUL needs room too: 259 characters still fit the 260 bytes, 260 are refused.
    if (length >= FOLDER_CAPACITY)
        return KIV_E_PATH_TOO_LONG;
    KivBasSyncSpinLockGuard guard(g_folderLock);
    memcpy(g_folder, folder, length + 1);
    return result;
}

int KivBasVirtualFile::Create(long long initialSize)
{
    // Has to come before the flags are reset, because Close decides by the old flags whether the
    // previous file is deleted.
    Close();
    m_moved = false;
    m_shared = false;
    m_received = false;

    int result = m_path.Reserve(FOLDER_CAPACITY);
    if (KIV_FAILED(result))
        return result;
    {
        KivBasSyncSpinLockGuard guard(g_folderLock);
        result = g_folder[0] != '\0' ? m_path.Assign(g_folder) : KivBasFsPath::GetTempDirPath(m_path);
    }
    if (KIV_FAILED(result))
        return result;
    if (m_path.IsEmpty())
        result = m_path.Assign("/tmp/");
    else if (m_path.GetValue()[m_path.GetSizeInElements() - 1] != '/')
        result = m_path.Append('/');
    if (KIV_SUCCEEDED(result))
        result = m_path.Append(NAME_TEMPLATE);
    if (KIV_FAILED(result))
        return result;

    // mkostemp draws the name from the kernel's generator and creates the file
    // 0600 with O_EXCL, so no other user can have opened or linked it.
    const int descriptor = mkostemp(m_path.Begin(), O_CLOEXEC);
    if (descriptor < 0) {
        // The code is taken before Close, which may change errno. No descriptor is open at this
        // point, so Close deletes nothing.
        result = ErrnoCode();
        Close();
        return result;
    }
    m_descriptor = descriptor;
    m_rights = ReadWriteRights();
    result = Resize(initialSize);
    // The file already exists here, so Close is needed to remove it again as well as to close the
    // descriptor.
    if (KIV_FAILED(result)) {
        Close();
        return result;
    }
    return KIV_OK;
}

int KivBasVirtualFile::Close()
{
    // Noted before the base class closes the descriptor. Without it, a Close on an object that has
    // no file open would try to delete whatever path m_path still holds.
    const bool wasOpen = m_descriptor != -1;
    const int result = KivBasFileImplementation::Close();
    if (KIV_FAILED(result))
        return result;
    // m_shared is not asked: a file that was only sent is still deleted by its sender, and the
    // receiver keeps reading through its own descriptor. If the base Close failed, this point is
    // not reached and the file stays.
    if (wasOpen && !m_moved && !m_received && unlink(m_path.GetValue()) != 0)
        return ErrnoCode();
    return KIV_OK;
}

int KivBasVirtualFile::OpenReadOnly(const char* path)
{
    int descriptor;
    // A signal can interrupt open before it has done anything, so EINTR means trying again and is
    // not reported.
    do {
        descriptor = open(path, O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0)
        return ErrnoCode();
    // The base class's Close is called on purpose: this class's own would delete the temporary
    // file that ReopenReadOnly has just opened again. The old descriptor goes only after the new
    // one is there, so a failed open leaves the object as it was.
    KivBasFileImplementation::Close();
    m_descriptor = descriptor;
    m_rights = ReadRights();
    return KIV_OK;
}

int KivBasVirtualFile::MoveTo(const char* path, bool overwrite)
{
    if (m_shared)
        return KIV_E_FILE_SHARED;
    if (path == nullptr)
        return KIV_E_INVALID_ARG;
    if (!overwrite) {
        struct stat status;
        // lstat does not follow links, so a symbolic link at path counts as existing even when its
        // target is gone. ENOENT is the one error that lets the move go on.
        if (lstat(path, &status) == 0)
            return KIV_E_FILE_EXISTS;
        if (errno != ENOENT)
            return ErrnoCode();
    }
    // Close and the reopening below start the stream afresh, so the position is saved here and put
    // back at the end.
    const long long position = m_position;
    if (rename(m_path.GetValue(), path) == 0) {
        // Set before Close, since the temporary name is gone after the rename and Close must not
        // try to delete it.
        m_moved = true;
        Close();
    } else if (errno == EXDEV) {
        const int result = CopyAcrossFileSystems(path, overwrite);
        if (KIV_FAILED(result))
            return result;
    } else {
        return ErrnoCode();
    }
    const int result = OpenReadOnly(path);
    if (KIV_SUCCEEDED(result))
        m_position = position;
    return result;
}

int KivBasVirtualFile::CopyAcrossFileSystems(const char* path, bool overwrite)
{
    // The copy gets the temporary file's own permissions (0600), as a rename would.
    KivBasSecurityDescriptor ownerOnly;
    KivBasSecurityDescriptor::AccessControlEntry entry;
    entry.entity = KivBasSecurityDescriptor::EntityOwner;
    entry.rights = ReadWriteRights();
    int result = ownerOnly.AddAccessControlEntry(entry);
    if (KIV_FAILED(result))
        return result;
    KivBasFile target;
    // Without overwrite the open itself insists on a new file, so a target that appeared after the
    // check in MoveTo is still refused.
    result = target.Open(path, overwrite ? KivBasFile::OpenModeCreateAlways : KivBasFile::OpenModeCreateNew,
                         KivBasFile::RightFlags(KivBasSecurityDescriptor::RightWrite),
                         KivBasFlags<KivBasFile::ShareModeFlagsValues>(),
                         KivBasFlags<KivBasFile::FileFlagsValues>(), &ownerOnly);
    if (KIV_FAILED(result))
        return result;
    // The whole mail, whatever position the writer left the stream at; the
    // copy reaches the disk before the only other copy is deleted.
    m_position = 0;
    result = target.CopyFrom(*this, COPY_TO_END);
    if (KIV_SUCCEEDED(result))
        result = target.Flush();
    // Closed explicitly so that an error at this point is seen while the temporary file still
    // exists.
    if (KIV_SUCCEEDED(result))
        result = target.Close();
    if (KIV_FAILED(result))
        return result;
    // The reverse of the order in MoveTo: m_moved is still false here, so Close deletes the
    // temporary file, whose content now lives in the copy.
    result = Close();
    m_moved = true;
    return result;
}

int KivBasVirtualFile::GetFilePath(KivBasStringBase<char>& path) const
{
    if (m_moved || m_path.IsEmpty())
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EINVAL);
    return path.Assign(m_path);
}

int KivBasVirtualFile::ReopenReadOnly()
{
    if (m_shared)
        return KIV_E_FILE_SHARED;
    return OpenReadOnly(m_path.GetValue());
}

// The record is kind word, file state, path, moved flag, and the reading side depends on this
// order. m_shared is set only after the whole record was written, so a failed attempt leaves the
// file movable.
int KivBasVirtualFile::WriteIdAndState(KivBasStream& target, KivBasDescriptorTransport& transport)
{
    int result = KivBasPersistent::StoreWordValue(target, KivBasStreamKindVirtualFile);
    if (KIV_SUCCEEDED(result))
        result = WriteFileState(target, transport);
    if (KIV_SUCCEEDED(result))
        result = KivBasPersistent::StoreStringValue(target, m_path);
    if (KIV_SUCCEEDED(result))
        result = KivBasPersistent::StoreBoolValue(target, m_moved);
    if (KIV_FAILED(result))
        return result;
    m_shared = true;
    return KIV_OK;
}

// Closes this object's previous file while the flags still describe that one, so an own temporary
// file is deleted as usual. Then it reads the fields in the order in which WriteIdAndState stores
// them.
int KivBasVirtualFile::ReadStateAndReconstruct(KivBasStream& source, KivBasDescriptorTransport& transport)
{
    // Set first: a record that breaks off must not make this object delete a
    // path the peer named, nor a file the peer still uses.
    Close();
    m_shared = true;
    m_received = true;
    int result = ReadFileState(source, transport);
    if (KIV_SUCCEEDED(result))
        result = KivBasPersistent::LoadStringValue(source, m_path);
    if (KIV_SUCCEEDED(result))
        result = KivBasPersistent::LoadBoolValue(source, m_moved);
    return result;
}

int KivBasVirtualFile::ReadFileState(KivBasStream& source, KivBasDescriptorTransport& transport)
{
    bool open = false;
    int result = KivBasPersistent::LoadBoolValue(source, open);
    if (KIV_FAILED(result))
        return result;
    // A spool file without its descriptor is of no use to the receiver.
    if (!open)
        return KIV_E_INVALID_DATA;
    result = ReadTransportedDescriptor(transport, m_descriptor);
    if (KIV_FAILED(result))
        return result;
    // The descriptor comes from another process, so it is checked before the rights and state that
    // go with it are read.
    result = detail::KivBasCheckReceivedDescriptor(m_descriptor);
    if (KIV_FAILED(result))
        return result;
    return ReadRightsAndState(source);
}
