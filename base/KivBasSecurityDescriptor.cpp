// Access-control entries as Unix permission bits: the mapping both ways, the
// application to a path and the fixed answers of the Windows-only members.
#include "base/KivBasSecurityDescriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace {
// One mask per permission class. ANDed with a pattern such as 0444, a mask keeps that right for
// its own class only.
constexpr mode_t OWNER_BITS = 0700;
constexpr mode_t GROUP_BITS = 0070;
constexpr mode_t OTHER_BITS = 0007;

// The permission classes an entity grants to; 0 for entities that grant nothing.
mode_t ClassesOfEntity(unsigned int entity)
{
    // Matches single values, not bit sets: EntityOwner | EntityGroup (6) has no case and grants
    // nothing.
    switch (entity) {
    case 1:
    case KivBasSecurityDescriptor::EntityOwner:
        return OWNER_BITS;
    case KivBasSecurityDescriptor::EntityGroup:
        return OWNER_BITS | GROUP_BITS;
    case 16:
    case 32:
    case KivBasSecurityDescriptor::EntityEveryone:
    case 256:
        return OWNER_BITS | GROUP_BITS | OTHER_BITS;
    default:
        return 0;
    }
}

// The read, write and execute bits (0444, 0222, 0111 pattern) of a right set.
mode_t PatternOfRights(KivBasFlags<KivBasSecurityDescriptor::Right> rights)
{
    // The pattern repeats each right for all three classes, and the caller masks it down to those
    // the entity reaches. Read and write give 0666; right bits other than these three add nothing.
    mode_t pattern = 0;
    if (rights.IsSet(KivBasSecurityDescriptor::RightRead))
        pattern |= 0444;
    if (rights.IsSet(KivBasSecurityDescriptor::RightWrite))
        pattern |= 0222;
    if (rights.IsSet(KivBasSecurityDescriptor::RightExecute))
        pattern |= 0111;
    return pattern;
}

// The rights that the read, write and execute bits of one class (shifted down
// to the other-class position) stand for.
KivBasFlags<KivBasSecurityDescriptor::Right> RightsOfBits(mode_t bits)
{
    // The numbers differ on the two sides, so the bits cannot be copied across: 4 is read in a
    // Unix mode but RightWrite in the flags.
    KivBasFlags<KivBasSecurityDescriptor::Right> rights;
    if (bits & 4)
        rights.Set(KivBasSecurityDescriptor::RightRead);
    if (bits & 2)
        rights.Set(KivBasSecurityDescriptor::RightWrite);
    if (bits & 1)
        rights.Set(KivBasSecurityDescriptor::RightExecute);
    return rights;
}

// Reads errno at the moment of the call, so it has to follow the failed system call directly.
int ErrnoCode()
{
    return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
}
}  // namespace

KivBasSecurityAttributesHolder::~KivBasSecurityAttributesHolder()
{
    if (!m_buffer.IsEmpty())
        Destroy();
}

int KivBasSecurityAttributesHolder::InitializeBufer(unsigned int daclSize, unsigned int saclSize)
{
    // The leading 0ULL makes the whole sum 64 bits wide. With a daclSize of 0xFFFFFFFF and no SACL
    // the total is 0x100000007, which is refused below; in 32 bits it would wrap to 7 and yield a
    // far too small buffer.
    const unsigned long long total = 0ULL + SECURITY_ATTRIBUTES_SIZE + SECURITY_DESCRIPTOR_SIZE + daclSize + saclSize;
    if (total > 0xFFFFFFFFULL)
        return KIV_E_OUT_OF_MEMORY;
    KivBasVector<unsigned char, KivBasAllocator<unsigned char>> fresh;
    const int result = fresh.Resize(static_cast<unsigned int>(total));
    if (KIV_FAILED(result))
        return result;
    // Only after the allocation has succeeded are the buffer and the sizes replaced, so the
    // failure returns above leave the old state whole. The old storage goes away with fresh.
    m_buffer.Swap(fresh);
    m_daclSize = daclSize;
    m_saclSize = saclSize;
    return KIV_OK;
}

void KivBasSecurityAttributesHolder::Destroy()
{
    m_buffer.Resize(0);
    m_daclSize = 0;
    m_saclSize = 0;
}

// The areas lie back to back: attributes at 0, descriptor at 4, DACL at 8 and SACL at 8 +
// m_daclSize. With a daclSize of 16 the SACL starts at 24. An empty buffer has no areas and gives
// null.
void* KivBasSecurityAttributesHolder::GetSecurityDescriptorPointer()
{
    return m_buffer.IsEmpty() ? nullptr : m_buffer.Data() + SECURITY_ATTRIBUTES_SIZE;
}

void* KivBasSecurityAttributesHolder::GetDaclPointer()
{
    return m_buffer.IsEmpty() ? nullptr : m_buffer.Data() + SECURITY_ATTRIBUTES_SIZE + SECURITY_DESCRIPTOR_SIZE;
}

void* KivBasSecurityAttributesHolder::GetSaclPointer()
{
    return m_buffer.IsEmpty() ? nullptr
                              : m_buffer.Data() + SECURITY_ATTRIBUTES_SIZE + SECURITY_DESCRIPTOR_SIZE + m_daclSize;
}

int KivBasSecurityDescriptor::Initialize(const EntryVector& list)
{
    return m_entries.Assign(list);
}

int KivBasSecurityDescriptor::Initialize(const AccessControlEntry* list, unsigned int count)
{
    return m_entries.Assign(list, count);
}

// Copies the entries only; m_attributes is not carried over. Assigning an object to itself returns
// early, so the vector is never asked to copy from itself.
int KivBasSecurityDescriptor::Assign(const KivBasSecurityDescriptor& other)
{
    if (&other == this)
        return KIV_OK;
    return m_entries.Assign(other.m_entries);
}

// Entries are not merged: a second one for the same entity stands beside the first, and the
// getters OR the two together.
int KivBasSecurityDescriptor::AddAccessControlEntry(const AccessControlEntry& entry)
{
    return m_entries.PushBack(entry);
}

KivBasFlags<KivBasSecurityDescriptor::Right> KivBasSecurityDescriptor::GetAccessRights(Entity entity) const
{
    unsigned int rights = 0;
    for (const AccessControlEntry* entry = m_entries.Begin(); entry != m_entries.End(); ++entry) {
        if (entry->entity == entity)
            rights |= entry->rights.GetValue();
    }
    return KivBasFlags<Right>(rights);
}

KivBasFlags<KivBasSecurityDescriptor::Right> KivBasSecurityDescriptor::GetAccessRights(
    KivBasFlags<Entity> entities) const
{
    unsigned int rights = 0;
    for (const AccessControlEntry* entry = m_entries.Begin(); entry != m_entries.End(); ++entry) {
        // An entry counts when it has no bit outside the set. For owner and group (6), an owner
        // entry (2) counts and an everyone entry (128) does not. An entry with entity 0 counts for
        // every set.
        if ((static_cast<unsigned int>(entry->entity) & ~entities.GetValue()) == 0)
            rights |= entry->rights.GetValue();
    }
    return KivBasFlags<Right>(rights);
}

unsigned int KivBasSecurityDescriptor::GetAccessFlags(Entity entity) const
{
    unsigned int flags = 0;
    for (const AccessControlEntry* entry = m_entries.Begin(); entry != m_entries.End(); ++entry) {
        if (entry->entity == entity)
            flags |= entry->accessFlags;
    }
    return flags;
}

// Entries can only add bits; none takes a right away, so their order does not matter. Owner with
// read and write gives 0700 & 0666 = 0600, group with read gives 0770 & 0444 = 0440, together
// 0640. An empty list gives 0, and applying that removes all access bits from the path.
mode_t KivBasSecurityDescriptor::GetUnixAccessPermissions() const
{
    mode_t mode = 0;
    for (const AccessControlEntry* entry = m_entries.Begin(); entry != m_entries.End(); ++entry)
        mode |= ClassesOfEntity(entry->entity) & PatternOfRights(entry->rights);
    return mode;
}

int KivBasSecurityDescriptor::ApplyToPath(const char* path)
{
    PathString copy;
    const int result = copy.Assign(path);
    if (KIV_FAILED(result))
        return result;
    return ApplyToPath(copy);
}

int KivBasSecurityDescriptor::ApplyToPath(const PathString& path)
{
    // The mode holds nothing above 0777, so setuid, setgid and sticky bits on the path are not
    // carried over.
    const mode_t mode = GetUnixAccessPermissions();
    // A link planted in place of a socket or file must never redirect the mode
    // change to a file it points at; the no-follow change closes the race too.
    struct stat status;
    if (lstat(path.GetValue(), &status) != 0)
        return ErrnoCode();
    // lstat succeeded here, so errno says nothing about this case and ELOOP is passed explicitly.
    if (S_ISLNK(status.st_mode))
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ELOOP);
    if (fchmodat(AT_FDCWD, path.GetValue(), mode, AT_SYMLINK_NOFOLLOW) != 0)
        return ErrnoCode();
    return KIV_OK;
}

int KivBasSecurityDescriptor::SetFromPath(const char* path)
{
    PathString copy;
    const int result = copy.Assign(path);
    if (KIV_FAILED(result))
        return result;
    return SetFromPath(copy);
}

int KivBasSecurityDescriptor::SetFromPath(const PathString& path)
{
    struct stat status;
    // Unlike ApplyToPath, this follows a symbolic link and reads the mode of its target.
    if (stat(path.GetValue(), &status) != 0)
        return ErrnoCode();
    // Each class is shifted down to the lowest three bits. Mode 0640 gives 6 (read and write) for
    // the owner, 4 (read) for the group and 0 for everyone. All three entries are stored, even one
    // without rights.
    const AccessControlEntry entries[3] = {
        {EntityOwner, RightsOfBits((status.st_mode >> 6) & 7), 0},
        {EntityGroup, RightsOfBits((status.st_mode >> 3) & 7), 0},
        {EntityEveryone, RightsOfBits(status.st_mode & 7), 0},
    };
    return Initialize(entries, 3);
}

// Fails without touching the path or the error vector, so an empty vector after the call does not
// mean that the tree was processed.
int KivBasSecurityDescriptor::ApplyToPathTree(const char*, FileErrorVector&, FileTreeSelect, const char*, bool)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivBasSecurityDescriptor::AppendToPathTree(const char*, FileErrorVector&, FileTreeSelect, const char*, bool,
                                               bool)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivBasSecurityDescriptor::AppendToPath(const char*, bool)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivBasSecurityDescriptor::AppendToPath(const PathString& path, bool flag)
{
    return AppendToPath(path.GetValue(), flag);
}

// The copy comes first, so a path that cannot be copied reports the error of the copy rather than
// KIV_E_NOT_SUPPORTED.
int KivBasSecurityDescriptor::RemoveFromPath(const char* path, KivBasFlags<Entity> entities)
{
    PathString copy;
    const int result = copy.Assign(path);
    if (KIV_FAILED(result))
        return result;
    return RemoveFromPath(copy, entities);
}

int KivBasSecurityDescriptor::RemoveFromPath(const PathString&, KivBasFlags<Entity>)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivBasSecurityDescriptor::SetFromProcessId(unsigned int)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivBasSecurityDescriptor::SetFromWin32SecurityDescriptor(const void*, SetFromMode)
{
    // The entries are dropped although the call fails, so a caller that still needs them must keep
    // its own copy.
    Clear();
    return KIV_E_NOT_SUPPORTED;
}

unsigned int KivBasSecurityDescriptor::GetWin32DesiredAccess(KivBasFlags<Right>) const
{
    return 0;
}

// Reports success but leaves the pointer as it was, so the caller must initialize it before the
// call.
int KivBasSecurityDescriptor::GetWin32SecurityAttributes(void*&)
{
    return KIV_OK;
}

int KivBasSecurityDescriptor::WinConvertEntityToSDDLFormString(Entity, PathString&)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivBasSecurityDescriptor::WinConvertEntityToSid(Entity, KivBasVector<unsigned char, KivBasAllocator<unsigned char>>&)
{
    return KIV_E_NOT_SUPPORTED;
}

// The output flag is not written, so its value means nothing after the call.
int KivBasSecurityDescriptor::WinCheckFileACLSupport(const char*, bool&)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivBasSecurityDescriptor::WinTakeFileOwnership(const char*, Entity)
{
    return KIV_E_NOT_SUPPORTED;
}

int KivBasSecurityDescriptor::WinTakeFileOwnership(const PathString& path, Entity entity)
{
    return WinTakeFileOwnership(path.GetValue(), entity);
}

int KivBasSecurityDescriptor::EnableSecurityPrivilege(bool, bool&)
{
    return KIV_E_NOT_SUPPORTED;
}
