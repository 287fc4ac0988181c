// A value of the store held in memory: its parameters, its content bytes and
// typed access to the one record at offset 0; every change goes to the
// watchers with the whole new content.
#pragma once

#include "base/KivBasMemoryStream.h"
#include "base/KivBasPersistent.h"
#include "base/KivBasTime.h"
#include "base/comm/server/KivBasCommAssociativeMemoryValueCreatorBase.h"

class KivBasCommAssociativeMemoryRamValueCreator : public KivBasCommAssociativeMemoryValueCreatorBase {
public:
    // Room the content starts with.
    static constexpr unsigned int INITIAL_CAPACITY = 128;

    KivBasCommAssociativeMemoryRamValueCreator() = default;
    ~KivBasCommAssociativeMemoryRamValueCreator() override = default;

    // The value's full path, its type and rights word (low word first). Once,
    // before the creator is registered.
    int Initialize(const char* name, KivBasCommAssociativeMemoryValueType type, unsigned int rightsLow,
                   unsigned int rightsHigh);

    const KivBasStringBase<char>& GetName() const override { return m_name; }
    int GetValueParameters(KivBasCommAssociativeMemoryValueParameters& parameters) override;
    int ReadValueData(long long offset, unsigned char* buffer, unsigned int count, unsigned int* read) override;
    // Grows the content as needed; a successful write, even of 0 bytes, is a change.
    int WriteValueData(long long offset, const unsigned char* data, unsigned int count,
                       unsigned int* written) override;
    int GetValueDataSize(long long& size) override;
    // Setting the size it already has is still a change.
    int SetValueDataSize(long long size) override;
    KivBasSeekableStream* GetStream() override { return &m_content; }

    // Advances the state id and sends the whole content, under the reported
    // name, to every watcher. A notification that cannot be built is dropped:
    // the change stands.
    void NotifyValueChanged(const char* name);

    // Typed access to the record at offset 0 (the client's typed values read
    // and write the same records). A getter that fails leaves its output as
    // it was; a setter never shrinks the content.
    int GetIntValue(int& value);  // an Int64 record, low 32 bits
    int SetIntValue(int value);
    int GetUIntValue(unsigned int& value);  // a QWord record, low 32 bits
    int SetUIntValue(unsigned int value);
    int GetInt8Value(signed char& value);
    int SetInt8Value(signed char value);
    int GetByteValue(unsigned char& value);
    int SetByteValue(unsigned char value);
    int GetInt16Value(short& value);
    int SetInt16Value(short value);
    int GetWordValue(unsigned short& value);
    int SetWordValue(unsigned short value);
    int GetInt32Value(int& value);
    int SetInt32Value(int value);
    int GetDWordValue(unsigned int& value);
    int SetDWordValue(unsigned int value);
    int GetInt64Value(long long& value);
    int SetInt64Value(long long value);
    int GetQWordValue(unsigned long long& value);
    int SetQWordValue(unsigned long long value);
    int GetSizeValue(unsigned int& value);
    int SetSizeValue(unsigned int value);
    int GetFileSizeValue(long long& value);
    int SetFileSizeValue(long long value);
    int GetCharacterValue(int& value);  // an Int32 record
    int SetCharacterValue(int value);
    int GetStringValue(KivBasStringBase<char>& value);
    int SetStringValue(const char* value);
    int GetBoolValue(bool& value);
    int SetBoolValue(bool value);
    int GetErrorCodeValue(int& value);
    int SetErrorCodeValue(int value);
    int GetTimeValue(unsigned long long& value);
    int SetTimeValue(unsigned long long value);
    int GetTimeValue(KivTimeStruct& value);
    int SetTimeValue(const KivTimeStruct& value);
    int GetBufferValue(KivBasPersistent::LoadedBufferValue& value);
    int SetBufferValue(const unsigned char* data, unsigned int size);

private:
    // Under the lock: the content positioned at 0, then load or store.
    template <class Load>
    int LoadRecord(const Load& load);
    template <class Store>
    int StoreRecord(const Store& store);

    KivBasStringBase<char> m_name;
    KivBasCommAssociativeMemoryValueParameters m_parameters;
    KivBasMemoryStream m_content;
};
