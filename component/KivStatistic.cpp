// The statistic blob's header: type id and version before the class data.
#include "component/KivStatistic.h"

#include "base/KivBasPersistent.h"

// Writes and reads a blob as type id, version, then class data, stopping at the first failure.
// Load takes over the stored version before it calls LoadData, so the class can choose the layout
// by GetVersion.
int KivStatistic::Store(KivBasStream& stream)
{
    int result = KivBasPersistent::StoreDWordValue(stream, m_typeId);
    if (KIV_SUCCEEDED(result))
        result = KivBasPersistent::StoreDWordValue(stream, m_version);
    return KIV_FAILED(result) ? result : StoreData(stream);
}

int KivStatistic::Load(KivBasStream& stream)
{
    unsigned int typeId = 0;
    int result = KivBasPersistent::LoadDWordValue(stream, typeId);
    if (KIV_FAILED(result))
        return result;
    if (typeId != m_typeId)
        return KIV_E_INVALID_ARG;
    result = KivBasPersistent::LoadDWordValue(stream, m_version);
    return KIV_FAILED(result) ? result : LoadData(stream);
}
