// The value element: registration of its stream connection with the root,
// and the value's type from its parameters.
#include "base/comm/KivBasCommAssociativeMemoryValue.h"

using Type = detail::KivBasCommElementType;

KivBasCommAssociativeMemoryValue::KivBasCommAssociativeMemoryValue(KivBasCommAssociativeMemory& root) : m_root(root)
{
}

KivBasCommAssociativeMemoryValue::~KivBasCommAssociativeMemoryValue()
{
    Destroy();
}

int KivBasCommAssociativeMemoryValue::Initialize(const char* path)
{
    int result = m_path.Assign(path);
    if (KIV_FAILED(result)) {
        return result;
    }
    result = m_stream.Initialize(m_path, Type::Value);
    if (KIV_FAILED(result)) {
        return result;
    }
    // The stream connection takes the connection itself: a value has nothing
    // else to do when it comes or goes.
    result = m_root.RegisterElement(m_path, m_stream, Type::Value);
    if (KIV_FAILED(result)) {
        return result;
    }
    m_initialized = 1;
    return IsConnected() ? KIV_OK : KIV_I_INITIALIZED_OFFLINE;
}

int KivBasCommAssociativeMemoryValue::Destroy()
{
    if (m_initialized == 0) {
        return KIV_OK;
    }
    const int result = m_root.UnregisterElement(m_stream.GetPath(), m_stream, Type::Value);
    if (KIV_FAILED(result)) {
        return result;
    }
    m_stream.Destroy();
    m_initialized = 0;
    return KIV_OK;
}

int KivBasCommAssociativeMemoryValue::GetType(KivBasCommAssociativeMemoryValueType& type)
{
    KivBasCommAssociativeMemoryValueParameters parameters;
    const int result = m_stream.GetValueParameters(parameters);
    if (KIV_SUCCEEDED(result)) {
        type = parameters.GetType();
    }
    return result;
}
