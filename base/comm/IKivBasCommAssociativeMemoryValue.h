// Anything that holds value bytes of the store (a value element, the value a
// watcher is handed, a queued event's copy), read and written as one typed
// record at offset 0 of its stream so that every process agrees on the bytes.
#pragma once

#include "base/KivBasPersistent.h"
#include "base/KivBasSeekableStream.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasTime.h"

// Every accessor seeks the stream to 0 first and never changes the size of the
// bytes: a shorter record overwrites only its own width. A Get writes its output
// only on success; bytes that end before the record is complete fail with
// KIV_E_INVALID_DATA, whatever the stream reported. Not synchronised: one
// thread at a time per holder.
class IKivBasCommAssociativeMemoryValue {
public:
    virtual KivBasSeekableStream& GetStream() = 0;

    // A 64-bit record: Set sign-extends, Get keeps the low 32 bits.
    int GetIntValue(int& value);
    int SetIntValue(int value);
    // A 64-bit record: Set zero-extends, Get keeps the low 32 bits.
    int GetUIntValue(unsigned int& value);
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
    // An 8-byte size; Get fails with KIV_E_VALUE_OVERFLOW above 32 bits.
    int GetSizeValue(unsigned int& value);
    int SetSizeValue(unsigned int value);
    int GetFileSizeValue(long long& value);
    int SetFileSizeValue(long long value);
    // A 32-bit record.
    int GetCharacterValue(int& value);
    int SetCharacterValue(int value);
    // A count of UTF-16 units, then the units. The string form reaches the
    // stream as two writes, the C-string form as one.
    int GetStringValue(KivBasStringBase<char>& value);
    int SetStringValue(const KivBasStringBase<char>& value);
    int SetStringValue(const char* value);
    // One byte, 0 or 1; any other byte fails with KIV_E_INVALID_DATA.
    int GetBoolValue(bool& value);
    int SetBoolValue(bool value);
    int GetErrorCodeValue(int& value);
    int SetErrorCodeValue(int value);
    // The product time; a structure that cannot be converted writes nothing.
    int GetTimeValue(unsigned long long& value);
    int SetTimeValue(unsigned long long value);
    int GetTimeValue(KivTimeStruct& value);
    int SetTimeValue(const KivTimeStruct& value);
    // A byte count, then the bytes.
    int GetBufferValue(KivBasPersistent::LoadedBufferValue& value);
    int SetBufferValue(const unsigned char* data, unsigned int size);

protected:
    ~IKivBasCommAssociativeMemoryValue() = default;

private:
    template <class Load>
    int Get(Load load);
    template <class Store>
    int Set(Store store);
};
