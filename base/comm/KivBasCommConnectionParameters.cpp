// Connection parameters: copying, exchange and the persistent form in which only
// pipe connections travel.
#include "base/comm/KivBasCommConnectionParameters.h"
#include "base/comm/KivBasCommPathParser.h"

KivBasCommConnectionParameters::~KivBasCommConnectionParameters()
{
    Clear();
}

void KivBasCommConnectionParameters::Clear()
{
    m_type = ConnectionTypeNone;
    m_pipeName.Clear();
    m_registryKeyName.Clear();
}

int KivBasCommConnectionParameters::SetPipeConnection(const char* name)
{
    // Clearing first drops the name of the former connection type. The name passed in must not
    // point into this record's own strings, which are emptied here before the copy.
    Clear();
    // The type is set before the name is copied, so unlike Assign a failed copy leaves the record
    // changed: already a pipe connection, its former contents gone.
    m_type = ConnectionTypePipe;
    return m_pipeName.Assign(name);
}

int KivBasCommConnectionParameters::SetSocketConnection()
{
    Clear();
    m_type = ConnectionTypeSocket;
    return KIV_OK;
}

int KivBasCommConnectionParameters::SetRegistryConnection(const char* keyName)
{
    Clear();
    m_type = ConnectionTypeRegistry;
    return m_registryKeyName.Assign(keyName);
}

int KivBasCommConnectionParameters::Assign(const KivBasCommConnectionParameters& other)
{
    if (&other == this) {
        return KIV_OK;
    }
    // Both strings are copied into a temporary, since the second copy can fail after the first
    // succeeded; the former strings are released with it after the swap.
    KivBasCommConnectionParameters copy;
    copy.m_type = other.m_type;
    int result = copy.m_pipeName.Assign(other.m_pipeName);
    if (KIV_FAILED(result)) {
        return result;
    }
    result = copy.m_registryKeyName.Assign(other.m_registryKeyName);
    if (KIV_FAILED(result)) {
        return result;
    }
    Swap(copy);
    return KIV_OK;
}

// Reports no failure, which lets Assign and Load use it as their last step once all that can fail
// is done.
void KivBasCommConnectionParameters::Swap(KivBasCommConnectionParameters& other)
{
    const ConnectionType type = m_type;
    m_type = other.m_type;
    other.m_type = type;
    m_pipeName.Swap(other.m_pipeName);
    m_registryKeyName.Swap(other.m_registryKeyName);
}

int KivBasCommConnectionParameters::Store(KivBasStream& stream) const
{
    const int result = StoreByteValue(stream, static_cast<unsigned char>(m_type & 0xFF));
    if (KIV_FAILED(result)) {
        return result;
    }
    if (m_type != ConnectionTypePipe) {
        return KIV_E_NOT_SUPPORTED;
    }
    return StoreStringValue(stream, m_pipeName);
}

int KivBasCommConnectionParameters::Load(KivBasStream& stream)
{
    unsigned char type = 0;
    int result = LoadByteValue(stream, type);
    if (KIV_FAILED(result)) {
        return result;
    }
    if (type == ConnectionTypeSocket || type == ConnectionTypeRegistry) {
        return KIV_E_NOT_SUPPORTED;
    }
    // Type 0 ends here as well, the byte Store writes for a cleared record before it fails.
    if (type != ConnectionTypePipe) {
        return KIV_E_UNKNOWN_CONNECTION_KIND;
    }
    KivBasCommConnectionParameters loaded;
    loaded.m_type = ConnectionTypePipe;
    result = detail::KivBasCommLoadName(stream, loaded.m_pipeName);
    if (KIV_FAILED(result)) {
        return result;
    }
    // Replaces the whole record, so a registry key name held before the load is gone afterwards. A
    // failed load keeps the record but has already consumed bytes from the stream.
    Swap(loaded);
    return KIV_OK;
}
