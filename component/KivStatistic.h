// A component's statistic: a class's counters behind a type id and a layout
// version, stored as the byte blob that the command protocol's statistic
// response carries, and shown as text.
#pragma once

#include "base/KivBasStream.h"
#include "base/KivBasStringBase.h"

class KivStatistic {
public:
    KivStatistic(unsigned int typeId, unsigned int version) : m_typeId(typeId), m_version(version) {}
    virtual ~KivStatistic() = default;
    KivStatistic(const KivStatistic&) = delete;
    KivStatistic& operator=(const KivStatistic&) = delete;

    virtual int StoreData(KivBasStream& stream) = 0;
    virtual int LoadData(KivBasStream& stream) = 0;
    virtual int FormatText(KivBasStringBase<char>& text) = 0;

    // Type id, version, then the class data.
    int Store(KivBasStream& stream);
    // A blob of another type id is refused with KIV_E_INVALID_ARG before
    // anything else is read; the version read is kept even when the class
    // data then refuses it.
    int Load(KivBasStream& stream);

    unsigned int GetTypeId() const { return m_typeId; }
    unsigned int GetVersion() const { return m_version; }

private:
    const unsigned int m_typeId;
    unsigned int m_version;
};
