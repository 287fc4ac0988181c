// Storing and loading the scan-daemon responses, field by field in wire
// order; a failed load leaves every name of the response as it was.
#include "tcpd/frontends/protocols/KivScandResponse.h"

int KivScandScanResponse::SetObjectInfo(unsigned int value1, unsigned int value2, unsigned int value3,
                                        unsigned int value4, const char* objectName, unsigned int objectNameLength,
                                        const char* detectionName, unsigned int detectionNameLength)
{
    // Clearing first is what leaves the response without object info when a copy fails. It also
    // frees the current names, so objectName and detectionName must not come from this response's
    // own getters. The lengths exclude the NUL: a name passed with length 3 is reported with 4.
    ClearObjectInfo();
    detail::KivScandBuffer object;
    detail::KivScandBuffer detection;
    int result = object.AssignText(objectName, objectNameLength);
    if (KIV_SUCCEEDED(result))
        result = detection.AssignText(detectionName, detectionNameLength);
    if (KIV_FAILED(result))
        return result;
    TakeObjectInfo(value1, value2, value3, value4, object, detection);
    return KIV_OK;
}

// The shared last step of setting and loading. It cannot fail, and the flag, values and names
// change together. The former names move into the caller's buffers and are freed with them.
void KivScandScanResponse::TakeObjectInfo(unsigned int value1, unsigned int value2, unsigned int value3,
                                          unsigned int value4, detail::KivScandBuffer& objectName,
                                          detail::KivScandBuffer& detectionName)
{
    m_value1 = value1;
    m_value2 = value2;
    m_value3 = value3;
    m_value4 = value4;
    m_objectName.Swap(objectName);
    m_detectionName.Swap(detectionName);
    m_hasObjectInfo = true;
}

void KivScandScanResponse::ClearObjectInfo()
{
    // Values and names are reset along with the flag, so the getters return 0 and "" instead of
    // remains of an earlier result.
    m_value1 = m_value2 = m_value3 = m_value4 = 0;
    m_objectName.Clear();
    m_detectionName.Clear();
    m_hasObjectInfo = false;
}

int KivScandScanResponse::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    int result = KivScandResponse::StoreParameters(stream, version);
    if (KIV_SUCCEEDED(result))
        result = StoreBoolValue(stream, m_hasObjectInfo);
    // Without object info the message ends after the flag byte.
    if (KIV_FAILED(result) || !m_hasObjectInfo)
        return result;
    result = StoreDWordValue(stream, m_value1);
    if (KIV_SUCCEEDED(result))
        result = StoreDWordValue(stream, m_value3);
    if (KIV_SUCCEEDED(result))
        result = StoreDWordValue(stream, m_value2);
    if (KIV_SUCCEEDED(result))
        result = m_objectName.Store(stream);
    if (KIV_SUCCEEDED(result))
        result = m_detectionName.Store(stream);
    // Value 4 comes last, so versions 1 and 2 have the same layout without it. The test is for
    // equality with the version offered first: raising that constant to 4 would drop the field
    // from version 3 connections, here and in LoadParameters.
    if (KIV_SUCCEEDED(result) && version == KIV_SCAND_PROTOCOL_VERSION)
        result = StoreDWordValue(stream, m_value4);
    return result;
}

int KivScandScanResponse::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    bool hasObjectInfo = false;
    int result = KivScandResponse::LoadParameters(stream, version);
    if (KIV_SUCCEEDED(result))
        result = LoadBoolValue(stream, hasObjectInfo);
    if (KIV_FAILED(result))
        return result;
    // A response reused for a second load must not keep the object info of the first, so the
    // absent info is cleared explicitly.
    if (!hasObjectInfo) {
        ClearObjectInfo();
        return KIV_OK;
    }
    // Everything is read into locals in the order StoreParameters writes: 1, 3, 2, object name,
    // detection name, 4. In versions 1 and 2 value 4 stays 0.
    unsigned int value1 = 0, value2 = 0, value3 = 0, value4 = 0;
    detail::KivScandBuffer object;
    detail::KivScandBuffer detection;
    result = LoadDWordValue(stream, value1);
    if (KIV_SUCCEEDED(result))
        result = LoadDWordValue(stream, value3);
    if (KIV_SUCCEEDED(result))
        result = LoadDWordValue(stream, value2);
    if (KIV_SUCCEEDED(result))
        result = object.Load(stream, KivScandLimits::MAX_NAME_SIZE, detail::KivScandBuffer::TerminateText);
    if (KIV_SUCCEEDED(result))
        result = detection.Load(stream, KivScandLimits::MAX_NAME_SIZE, detail::KivScandBuffer::TerminateText);
    if (KIV_SUCCEEDED(result) && version == KIV_SCAND_PROTOCOL_VERSION)
        result = LoadDWordValue(stream, value4);
    if (KIV_FAILED(result))
        return result;
    TakeObjectInfo(value1, value2, value3, value4, object, detection);
    return KIV_OK;
}

// ---- KivScandOnObjScanErrorResponse

int KivScandOnObjScanErrorResponse::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    // No flag precedes the name, unlike the object info of a scan response. A name that was never
    // set still travels, as a size of 0 with no bytes.
    const int result = KivScandResponse::StoreParameters(stream, version);
    return KIV_FAILED(result) ? result : m_objectName.Store(stream);
}

int KivScandOnObjScanErrorResponse::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    int result = KivScandResponse::LoadParameters(stream, version);
    // Loaded into a local buffer and swapped in only on success; the old name is then freed when
    // the local goes out of scope.
    detail::KivScandBuffer name;
    if (KIV_SUCCEEDED(result))
        result = name.Load(stream, KivScandLimits::MAX_NAME_SIZE, detail::KivScandBuffer::TerminateText);
    if (KIV_SUCCEEDED(result))
        m_objectName.Swap(name);
    return result;
}
