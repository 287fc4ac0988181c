// Who may do what with a file-system object: a list of access-control entries
// that this platform turns into Unix permission bits for socket files, files
// and directories. The Windows-only members stay and answer with fixed results.
#pragma once

#include "base/KivBasAllocator.h"
#include "base/KivBasFlags.h"
#include "base/KivBasResult.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"

#include <sys/types.h>

// Buffer for a platform security-attributes record followed by the security
// descriptor, DACL and SACL areas. Nothing on this platform sizes it, so it
// stays empty.
class KivBasSecurityAttributesHolder {
public:
    // Sizes of the security-attributes and security-descriptor records here.
    static constexpr unsigned int SECURITY_ATTRIBUTES_SIZE = 4;
    static constexpr unsigned int SECURITY_DESCRIPTOR_SIZE = 4;

    KivBasSecurityAttributesHolder() = default;
    KivBasSecurityAttributesHolder(const KivBasSecurityAttributesHolder&) = delete;
    KivBasSecurityAttributesHolder& operator=(const KivBasSecurityAttributesHolder&) = delete;
    ~KivBasSecurityAttributesHolder();

    // Sizes a fresh buffer for both records and the two areas; on failure the
    // holder is unchanged.
    int InitializeBufer(unsigned int daclSize, unsigned int saclSize);
    // Empties the buffer (its capacity stays) and zeroes both area sizes.
    void Destroy();

    unsigned int GetSecurityAttributesSize() const { return SECURITY_ATTRIBUTES_SIZE; }
    unsigned int GetSecurityDescriptorSize() const { return SECURITY_DESCRIPTOR_SIZE; }
    void* GetSecurityAttributesPointer() { return m_buffer.Data(); }
    void* GetSecurityDescriptorPointer();
    void* GetDaclPointer();
    void* GetSaclPointer();
    unsigned int GetDaclPointerSize() const { return m_daclSize; }
    unsigned int GetSaclPointerSize() const { return m_saclSize; }

    // Exchanges the buffers only; the area sizes stay with their holder.
    void Swap(KivBasSecurityAttributesHolder& other) { m_buffer.Swap(other.m_buffer); }

private:
    KivBasVector<unsigned char, KivBasAllocator<unsigned char>> m_buffer;
    unsigned int m_daclSize = 0;
    unsigned int m_saclSize = 0;
};

class KivBasSecurityDescriptor {
public:
    enum Right : unsigned int {
        RightRead = 2,
        RightWrite = 4,
        RightExecute = 16,
        RightAll = 31,  // every right bit
    };

    // Owner, group and everyone map to the Unix permission classes; a wider
    // class always includes the narrower ones.
    enum Entity : unsigned int {
        EntityOwner = 2,
        EntityGroup = 4,
        EntityEveryone = 128,
    };

    struct AccessControlEntry {
        Entity entity = static_cast<Entity>(0);
        KivBasFlags<Right> rights;
        unsigned int accessFlags = 0;  // 0 for every entry built in this system
    };

    using EntryVector = KivBasVector<AccessControlEntry, KivBasAllocator<AccessControlEntry>>;

    // Arguments of the Windows-only tree and conversion members.
    struct FileErrorResult {
        int result = 0;
    };
    enum FileTreeSelect : unsigned int {
        FileTreeSelectFiles = 1,
        FileTreeSelectDirectories = 2,
        FileTreeSelectAll = 3,
    };
    enum SetFromMode : unsigned int {
        SetFromModeReplace = 0,
    };
    using FileErrorVector = KivBasVector<FileErrorResult, KivBasAllocator<FileErrorResult>>;
    using PathString = KivBasStringBase<char>;

    KivBasSecurityDescriptor() = default;
    KivBasSecurityDescriptor(const KivBasSecurityDescriptor&) = delete;
    KivBasSecurityDescriptor& operator=(const KivBasSecurityDescriptor&) = delete;
    ~KivBasSecurityDescriptor() = default;

    int Initialize(const EntryVector& list);
    int Initialize(const AccessControlEntry* list, unsigned int count);
    int Assign(const KivBasSecurityDescriptor& other);
    int AddAccessControlEntry(const AccessControlEntry& entry);
    void Clear() { m_entries.Clear(); }
    void Swap(KivBasSecurityDescriptor& other) { m_entries.Swap(other.m_entries); }
    const EntryVector& GetEntries() const { return m_entries; }

    // OR of the rights of the entries for exactly this entity.
    KivBasFlags<Right> GetAccessRights(Entity entity) const;
    // OR of the rights of the entries whose entity bits all lie within entities.
    KivBasFlags<Right> GetAccessRights(KivBasFlags<Entity> entities) const;
    unsigned int GetAccessFlags(Entity entity) const;

    // The union of the permission bits of all entries; never above 0777.
    mode_t GetUnixAccessPermissions() const;

    // Sets the path's permission bits to GetUnixAccessPermissions(). A symbolic
    // link is refused (the code of ELOOP), never followed to another file.
    int ApplyToPath(const char* path);
    int ApplyToPath(const PathString& path);
    // Replaces the entries by owner, group and everyone entries read from the
    // path's permission bits; on failure the entries stay as they were.
    int SetFromPath(const char* path);
    int SetFromPath(const PathString& path);

    // Windows only: fixed results here.
    int ApplyToPathTree(const char* path, FileErrorVector& errors, FileTreeSelect select, const char* filter,
                        bool flag);
    int AppendToPathTree(const char* path, FileErrorVector& errors, FileTreeSelect select, const char* filter,
                         bool flag, bool flag2);
    int AppendToPath(const char* path, bool flag);
    int AppendToPath(const PathString& path, bool flag);
    int RemoveFromPath(const char* path, KivBasFlags<Entity> entities);
    int RemoveFromPath(const PathString& path, KivBasFlags<Entity> entities);
    int SetFromProcessId(unsigned int processId);
    int SetFromWin32SecurityDescriptor(const void* descriptor, SetFromMode mode);
    unsigned int GetWin32DesiredAccess(KivBasFlags<Right> rights) const;
    int GetWin32SecurityAttributes(void*& attributes);
    int WinConvertEntityToSDDLFormString(Entity entity, PathString& text);
    int WinConvertEntityToSid(Entity entity, KivBasVector<unsigned char, KivBasAllocator<unsigned char>>& bytes);
    int WinCheckFileACLSupport(const char* path, bool& supported);
    int WinTakeFileOwnership(const char* path, Entity entity);
    int WinTakeFileOwnership(const PathString& path, Entity entity);
    static int EnableSecurityPrivilege(bool enable, bool& previous);

private:
    EntryVector m_entries;
    KivBasSecurityAttributesHolder m_attributes;
};

