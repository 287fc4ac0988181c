// The responses of the scan-daemon protocol: the result of a scan (final, or
// partial for one object), a failed object, and the answers to heal and
// reload requests. Each carries the id of its request and a result code.
#pragma once

#include "tcpd/frontends/protocols/KivScandMessage.h"

using KivScandResponse = KivTcpdCheckerResponse<KivScandPipeProtocol>;

// A final scan result (107). With object info it names an infected object:
// three values on the wire in the order 1, 3, 2, the object and detection
// names with their NULs, and value 4 in version 3 only.
class KivScandScanResponse : public KivScandResponse {
public:
    KivScandScanResponse() : KivScandResponse(KIV_SCAND_SCAN_RESPONSE) {}

    // Copies both names, each with a NUL after the given length, and sets the
    // object info. KIV_E_OUT_OF_MEMORY leaves the response without object info.
    int SetObjectInfo(unsigned int value1, unsigned int value2, unsigned int value3, unsigned int value4,
                      const char* objectName, unsigned int objectNameLength, const char* detectionName,
                      unsigned int detectionNameLength);

    bool HasObjectInfo() const { return m_hasObjectInfo; }
    unsigned int GetObjectValue1() const { return m_value1; }
    unsigned int GetObjectValue2() const { return m_value2; }
    unsigned int GetObjectValue3() const { return m_value3; }
    unsigned int GetObjectValue4() const { return m_value4; }
    // The names' texts, "" when absent; lengths count the NUL.
    const char* GetObjectName() const { return m_objectName.GetText(); }
    unsigned int GetObjectNameLength() const { return m_objectName.GetSize(); }
    const char* GetDetectionName() const { return m_detectionName.GetText(); }
    unsigned int GetDetectionNameLength() const { return m_detectionName.GetSize(); }

    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    // The names' last bytes are made NUL, whatever the peer sent.
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

protected:
    explicit KivScandScanResponse(unsigned short keyword) : KivScandResponse(keyword) {}

private:
    void ClearObjectInfo();
    // The values and the names (swapped in) become the object info.
    void TakeObjectInfo(unsigned int value1, unsigned int value2, unsigned int value3, unsigned int value4,
                        detail::KivScandBuffer& objectName, detail::KivScandBuffer& detectionName);

    unsigned int m_value1 = 0;
    unsigned int m_value2 = 0;
    unsigned int m_value3 = 0;
    unsigned int m_value4 = 0;
    detail::KivScandBuffer m_objectName;
    detail::KivScandBuffer m_detectionName;
    bool m_hasObjectInfo = false;
};

// The result for one object while the scan goes on (105).
class KivScandOnObjResultPartialResponse : public KivScandScanResponse {
public:
    KivScandOnObjResultPartialResponse() : KivScandScanResponse(KIV_SCAND_OBJECT_RESULT_PARTIAL_RESPONSE) {}
};

// An object whose scan failed (106): the response and the object's name.
class KivScandOnObjScanErrorResponse : public KivScandResponse {
public:
    KivScandOnObjScanErrorResponse() : KivScandResponse(KIV_SCAND_OBJECT_SCAN_ERROR_RESPONSE) {}

    // A copy of the bytes; KIV_E_OUT_OF_MEMORY keeps the old name.
    int SetObjectName(const void* data, unsigned int length) { return m_objectName.Assign(data, length); }
    // "" when absent.
    const char* GetObjectName() const { return m_objectName.GetText(); }
    unsigned int GetObjectNameLength() const { return m_objectName.GetSize(); }

    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    // The name's last byte is made NUL, whatever the peer sent.
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    detail::KivScandBuffer m_objectName;
};

class KivScandHealObjectResponse : public KivScandResponse {
public:
    KivScandHealObjectResponse() : KivScandResponse(KIV_SCAND_HEAL_OBJECT_RESPONSE) {}
};

class KivScandReloadUboResponse : public KivScandResponse {
public:
    KivScandReloadUboResponse() : KivScandResponse(KIV_SCAND_RELOAD_UBO_RESPONSE) {}
};
