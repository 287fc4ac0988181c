// The value element: its stream connection registered with the root, and the
// value's type from its parameters.
#include "base/comm/KivBasCommAssociativeMemoryValue.h"

KivBasCommAssociativeMemoryValue::KivBasCommAssociativeMemoryValue(KivBasCommAssociativeMemory& root)
    : m_element(root, detail::KivBasCommElementType::Value)
{
}

KivBasCommAssociativeMemoryValue::~KivBasCommAssociativeMemoryValue()
{
    Destroy();
}

int KivBasCommAssociativeMemoryValue::Initialize(const char* path)
{
    // The stream connection takes the connection itself: a value has nothing
    // else to do when it comes or goes.
    return m_element.Initialize(path, m_element.Stream());
}

int KivBasCommAssociativeMemoryValue::Destroy()
{
    return m_element.Destroy(m_element.Stream());
}

int KivBasCommAssociativeMemoryValue::GetType(KivBasCommAssociativeMemoryValueType& type)
{
    KivBasCommAssociativeMemoryValueParameters parameters;
    const int result = m_element.Stream().GetValueParameters(parameters);
    if (KIV_SUCCEEDED(result)) {
        type = parameters.GetType();
    }
    return result;
}
