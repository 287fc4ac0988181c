// Item records of the store: deep copies, exchanges and persistent forms that
// are read all or nothing.
#include "base/comm/KivBasCommAssociativeMemoryParameters.h"
#include "base/comm/KivBasCommPathParser.h"

// ---- access-control list

KivBasCommAssociativeMemoryAccessControlListParameters::~KivBasCommAssociativeMemoryAccessControlListParameters() =
    default;

int KivBasCommAssociativeMemoryAccessControlListParameters::Initialize(
    const KivBasSecurityDescriptor::EntryVector& entries)
{
    KivBasSecurityDescriptor descriptor;
    const int result = descriptor.Initialize(entries);
    if (KIV_SUCCEEDED(result)) {
        // The previous descriptor moves into the local one and goes away with it; on failure
        // m_descriptor has not been touched.
        m_descriptor.Swap(descriptor);
    }
    return result;
}

int KivBasCommAssociativeMemoryAccessControlListParameters::Assign(
    const KivBasCommAssociativeMemoryAccessControlListParameters& other)
{
    // Rebuilds the descriptor from the other list's entries. Assigning a list to itself works,
    // because Initialize finishes the new descriptor before it swaps out the one being read.
    return Initialize(other.m_descriptor.GetEntries());
}

int KivBasCommAssociativeMemoryAccessControlListParameters::Store(KivBasStream& stream) const
{
    const KivBasSecurityDescriptor::EntryVector& entries = m_descriptor.GetEntries();
    int result = StoreSizeValue(stream, entries.GetSize());
    for (unsigned int i = 0; KIV_SUCCEEDED(result) && i < entries.GetSize(); ++i) {
        // Two bytes per entry, entity first, in the order Load reads them: three entries take 6
        // bytes after the count. Rights of 0x1FF would be written as 0xFF, so higher bits are
        // lost. The loop ends at the first failure, and what was written before it stays in the
        // stream.
        result = StoreByteValue(stream, static_cast<unsigned char>(entries[i].entity & 0xFFu));
        if (KIV_SUCCEEDED(result)) {
            result = StoreByteValue(stream, static_cast<unsigned char>(entries[i].rights.GetValue() & 0xFFu));
        }
    }
    // Any success code of the stream becomes KIV_OK, so callers see either a failure or plain
    // success.
    return KIV_FAILED(result) ? result : KIV_OK;
}

int KivBasCommAssociativeMemoryAccessControlListParameters::Load(KivBasStream& stream)
{
    unsigned int count = 0;
    // The count comes from the stream, so it is bounded before Reserve sizes memory from it: at
    // most 0x10000 entries, which is 131072 bytes of entry data.
    int result = LoadBoundedSizeValue(stream, count, MAX_ENTRIES, ENTRY_BYTES);
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasSecurityDescriptor::EntryVector entries;
    result = entries.Reserve(count);
    if (KIV_FAILED(result)) {
        return result;
    }
    for (unsigned int i = 0; i < count; ++i) {
        unsigned char entity = 0;
        unsigned char rights = 0;
        result = LoadByteValue(stream, entity);
        if (KIV_SUCCEEDED(result)) {
            result = LoadByteValue(stream, rights);
        }
        if (KIV_FAILED(result)) {
            return result;
        }
        KivBasSecurityDescriptor::AccessControlEntry entry;
        entry.entity = static_cast<KivBasSecurityDescriptor::Entity>(entity);
        entry.rights = KivBasFlags<KivBasSecurityDescriptor::Right>(rights);
        result = entries.PushBack(entry);
        if (KIV_FAILED(result)) {
            return result;
        }
    }
    // The only step that changes this list. The local vector plays the part of the fresh record,
    // so each earlier return leaves the old rights in place. A count of 0 skips the loop and
    // arrives here with an empty vector.
    return Initialize(entries);
}

// ---- sub-item parameters

KivBasCommAssociativeMemorySubItemParameters::~KivBasCommAssociativeMemorySubItemParameters() = default;

int KivBasCommAssociativeMemorySubItemParameters::Assign(const KivBasCommAssociativeMemorySubItemParameters& other)
{
    // Saves a needless copy; the overload below would also cope with its own fields as arguments.
    if (&other == this) {
        return KIV_OK;
    }
    return Assign(other.m_name.GetValue(), other.m_connection);
}

int KivBasCommAssociativeMemorySubItemParameters::Assign(const char* name,
                                                         const KivBasCommConnectionParameters& connection)
{
    // Both fields are copied here before anything is replaced, so name and connection may refer to
    // this record's own members, and a failed connection copy cannot leave a new name beside the
    // old connection.
    KivBasCommAssociativeMemorySubItemParameters copy;
    int result = copy.m_name.Assign(name);
    if (KIV_SUCCEEDED(result)) {
        result = copy.m_connection.Assign(connection);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    Swap(copy);
    return KIV_OK;
}

// Returns no result: Assign and Load use it as their last step, after everything that can fail is
// done.
void KivBasCommAssociativeMemorySubItemParameters::Swap(KivBasCommAssociativeMemorySubItemParameters& other)
{
    m_name.Swap(other.m_name);
    m_connection.Swap(other.m_connection);
}

int KivBasCommAssociativeMemorySubItemParameters::Store(KivBasStream& stream) const
{
    const int result = StoreStringValue(stream, m_name);
    return KIV_FAILED(result) ? result : m_connection.Store(stream);
}

int KivBasCommAssociativeMemorySubItemParameters::Load(KivBasStream& stream)
{
    KivBasCommAssociativeMemorySubItemParameters loaded;
    // When the name is refused, the connection is not read and the stream stays wherever the name
    // load left it.
    int result = detail::KivBasCommLoadName(stream, loaded.m_name);
    if (KIV_SUCCEEDED(result)) {
        result = loaded.m_connection.Load(stream);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    Swap(loaded);
    return KIV_OK;
}

// ---- key parameters

KivBasCommAssociativeMemoryKeyParameters::~KivBasCommAssociativeMemoryKeyParameters() = default;

int KivBasCommAssociativeMemoryKeyParameters::SetAccessControlListParameters(
    const KivBasCommAssociativeMemoryAccessControlListParameters& acl)
{
    // Replaces only the rights. If the copy fails the old ones stay, since the list swaps in its
    // new descriptor only on success.
    return m_acl.Assign(acl);
}

int KivBasCommAssociativeMemoryKeyParameters::Assign(const KivBasCommAssociativeMemoryKeyParameters& other)
{
    if (&other == this) {
        return KIV_OK;
    }
    // Five parts are copied and each copy can fail. Working on a local record means that a failure
    // at, say, the channels does not leave new sub-keys and values next to old channels and locks.
    KivBasCommAssociativeMemoryKeyParameters copy;
    int result = copy.m_acl.Assign(other.m_acl);
    if (KIV_SUCCEEDED(result)) {
        result = copy.m_subKeys.Assign(other.m_subKeys);
    }
    if (KIV_SUCCEEDED(result)) {
        result = copy.m_values.Assign(other.m_values);
    }
    if (KIV_SUCCEEDED(result)) {
        result = copy.m_channels.Assign(other.m_channels);
    }
    if (KIV_SUCCEEDED(result)) {
        result = copy.m_locks.Assign(other.m_locks);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    // The flag is absent from the stored form but is part of a copy, so the copy stores and loads
    // in the same layout as its source.
    copy.m_locksIncluded = other.m_locksIncluded;
    Swap(copy);
    return KIV_OK;
}

void KivBasCommAssociativeMemoryKeyParameters::Swap(KivBasCommAssociativeMemoryKeyParameters& other)
{
    // Assign and Load both hand over their result through this method, so a field added to the
    // class must be exchanged here too, or its new value is dropped with the local record.
    m_acl.Swap(other.m_acl);
    m_subKeys.Swap(other.m_subKeys);
    m_values.Swap(other.m_values);
    m_channels.Swap(other.m_channels);
    m_locks.Swap(other.m_locks);
    const bool locks = m_locksIncluded;
    m_locksIncluded = other.m_locksIncluded;
    other.m_locksIncluded = locks;
}

int KivBasCommAssociativeMemoryKeyParameters::Store(KivBasStream& stream) const
{
    int result = m_acl.Store(stream);
    if (KIV_SUCCEEDED(result)) {
        result = m_subKeys.Store(stream);
    }
    if (KIV_SUCCEEDED(result)) {
        result = m_values.Store(stream);
    }
    if (KIV_SUCCEEDED(result)) {
        result = m_channels.Store(stream);
    }
    // Nothing in the stream says whether the locks map follows; writer and reader must have set
    // the same flag. If the writer includes the map and the reader does not expect it, its bytes
    // stay unread and the next load from that stream starts in the middle of them.
    if (KIV_SUCCEEDED(result) && m_locksIncluded) {
        result = m_locks.Store(stream);
    }
    return KIV_FAILED(result) ? result : KIV_OK;
}

int KivBasCommAssociativeMemoryKeyParameters::Load(KivBasStream& stream)
{
    KivBasCommAssociativeMemoryKeyParameters loaded;
    int result = loaded.m_acl.Load(stream);
    if (KIV_SUCCEEDED(result)) {
        result = loaded.m_subKeys.Load(stream);
    }
    if (KIV_SUCCEEDED(result)) {
        result = loaded.m_values.Load(stream);
    }
    if (KIV_SUCCEEDED(result)) {
        result = loaded.m_channels.Load(stream);
    }
    // Tests this record's flag, not that of the fresh one, which always starts as false.
    if (KIV_SUCCEEDED(result) && m_locksIncluded) {
        result = loaded.m_locks.Load(stream);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    // Without this line the swap would reset the flag to false, and the next Store or Load would
    // leave out the locks. When the flag is false, the fresh locks map is empty, so the swap also
    // clears locks this record held before.
    loaded.m_locksIncluded = m_locksIncluded;
    Swap(loaded);
    return KIV_OK;
}

// ---- value parameters

KivBasCommAssociativeMemoryValueParameters::~KivBasCommAssociativeMemoryValueParameters() = default;

int KivBasCommAssociativeMemoryValueParameters::SetAccessControlListParameters(
    const KivBasCommAssociativeMemoryAccessControlListParameters& acl)
{
    return m_acl.Assign(acl);
}

int KivBasCommAssociativeMemoryValueParameters::Assign(const KivBasCommAssociativeMemoryValueParameters& other)
{
    if (&other == this) {
        return KIV_OK;
    }
    // No local copy is needed here: the rights are the only part that can fail, they change
    // completely or not at all, and the type follows only after success.
    const int result = m_acl.Assign(other.m_acl);
    if (KIV_SUCCEEDED(result)) {
        m_type = other.m_type;
    }
    return result;
}

void KivBasCommAssociativeMemoryValueParameters::Swap(KivBasCommAssociativeMemoryValueParameters& other)
{
    m_acl.Swap(other.m_acl);
    const KivBasCommAssociativeMemoryValueType type = m_type;
    m_type = other.m_type;
    other.m_type = type;
}

int KivBasCommAssociativeMemoryValueParameters::Store(KivBasStream& stream) const
{
    const int result = m_acl.Store(stream);
    // The type travels as one byte, so only 0 to 255 survive a round trip: 300 is written as 44.
    return KIV_FAILED(result) ? result : StoreByteValue(stream, static_cast<unsigned char>(m_type & 0xFF));
}

int KivBasCommAssociativeMemoryValueParameters::Load(KivBasStream& stream)
{
    KivBasCommAssociativeMemoryValueParameters loaded;
    unsigned char type = 0;
    int result = loaded.m_acl.Load(stream);
    if (KIV_SUCCEEDED(result)) {
        result = LoadByteValue(stream, type);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    // The byte is unsigned, so a loaded type is never negative; a type stored as -1 comes back as
    // 255.
    loaded.m_type = type;
    Swap(loaded);
    return KIV_OK;
}

// ---- channel parameters

KivBasCommAssociativeMemoryChannelParameters::~KivBasCommAssociativeMemoryChannelParameters() = default;

int KivBasCommAssociativeMemoryChannelParameters::SetAccessControlListParameters(
    const KivBasCommAssociativeMemoryAccessControlListParameters& acl)
{
    return m_acl.Assign(acl);
}

int KivBasCommAssociativeMemoryChannelParameters::Assign(const KivBasCommAssociativeMemoryChannelParameters& other)
{
    if (&other == this) {
        return KIV_OK;
    }
    // Unlike the value record, two steps can fail here. Without the local copy, a failed pipe name
    // copy would leave the new rights combined with the old pipe name.
    KivBasCommAssociativeMemoryChannelParameters copy;
    int result = copy.m_acl.Assign(other.m_acl);
    if (KIV_SUCCEEDED(result)) {
        result = copy.m_pipeName.Assign(other.m_pipeName);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    copy.m_type = other.m_type;
    Swap(copy);
    return KIV_OK;
}

void KivBasCommAssociativeMemoryChannelParameters::Swap(KivBasCommAssociativeMemoryChannelParameters& other)
{
    m_acl.Swap(other.m_acl);
    const KivBasCommAssociativeMemoryChannelType type = m_type;
    m_type = other.m_type;
    other.m_type = type;
    m_pipeName.Swap(other.m_pipeName);
}

int KivBasCommAssociativeMemoryChannelParameters::Store(KivBasStream& stream) const
{
    int result = m_acl.Store(stream);
    if (KIV_SUCCEEDED(result)) {
        // The type sits between the rights and the pipe name, and Load depends on that order. As
        // with values, only its low 8 bits are kept.
        result = StoreByteValue(stream, static_cast<unsigned char>(m_type & 0xFF));
    }
    return KIV_FAILED(result) ? result : StoreStringValue(stream, m_pipeName);
}

int KivBasCommAssociativeMemoryChannelParameters::Load(KivBasStream& stream)
{
    KivBasCommAssociativeMemoryChannelParameters loaded;
    unsigned char type = 0;
    int result = loaded.m_acl.Load(stream);
    if (KIV_SUCCEEDED(result)) {
        result = LoadByteValue(stream, type);
    }
    if (KIV_SUCCEEDED(result)) {
        // Last field of the record: if the name fails to load, the rights and type already read
        // are dropped with the local record.
        result = detail::KivBasCommLoadName(stream, loaded.m_pipeName);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    loaded.m_type = type;
    Swap(loaded);
    return KIV_OK;
}
