// The typed accessors of value holders: one persistent record at offset 0 of
// the holder's stream.
#include "base/comm/IKivBasCommAssociativeMemoryValue.h"

#include "base/KivBasMemoryStream.h"

namespace {

// Bytes that end before the record is complete reach a load as the stream's
// end of data (a value element passes on the server's failure, a memory stream
// its short read); to the caller both are a record that is not there.
int EndedEarly(int result)
{
    // Any other result, success included, passes through unchanged. Only Get applies this mapping,
    // so an end-of-stream code from a store reaches the caller of a Set as it is.
    return result == KIV_E_END_OF_STREAM || result == KIV_I_END_OF_STREAM ? KIV_E_INVALID_DATA : result;
}

}  // namespace

// Runs one load on the holder's stream. The load is called before Get returns, which is why the
// accessors' lambdas may capture the caller's output by reference.
template <class Load>
int IKivBasCommAssociativeMemoryValue::Get(Load load)
{
    KivBasSeekableStream& stream = GetStream();
    const int result = stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
    // A failed seek is returned as it is, without the end-of-data mapping, and the load never
    // runs, so the caller's output keeps its old content.
    if (KIV_FAILED(result)) {
        return result;
    }
    return EndedEarly(load(stream));
}

// The counterpart for stores. Nothing is truncated: SetCharacterValue over a record that
// SetIntValue wrote replaces four of its eight bytes, and a GetIntValue after that reads a 64-bit
// record with four stale bytes in it.
template <class Store>
int IKivBasCommAssociativeMemoryValue::Set(Store store)
{
    KivBasSeekableStream& stream = GetStream();
    const int result = stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
    if (KIV_FAILED(result)) {
        return result;
    }
    return store(stream);
}

// The accessor pair of a record whose loaded form is the caller's type.
#define KIV_VALUE_ACCESSORS(Name, Type)                                                  \
    int IKivBasCommAssociativeMemoryValue::Get##Name##Value(Type& value)               \
    {                                                                                    \
        return Get([&](KivBasStream& stream) {                                           \
            return KivBasPersistent::Load##Name##Value(stream, value);                   \
        });                                                                              \
    }                                                                                    \
    int IKivBasCommAssociativeMemoryValue::Set##Name##Value(Type value)                \
    {                                                                                    \
        return Set([&](KivBasStream& stream) {                                           \
            return KivBasPersistent::Store##Name##Value(stream, value);                  \
        });                                                                              \
    }

// The first argument selects the Load and Store functions of KivBasPersistent; the second is only
// the caller's type and says nothing about the record's width. Size, for one, takes a 32-bit type
// but is an 8-byte record. Each row also needs its pair of declarations in the class.
KIV_VALUE_ACCESSORS(Int8, signed char)
KIV_VALUE_ACCESSORS(Byte, unsigned char)
KIV_VALUE_ACCESSORS(Int16, short)
KIV_VALUE_ACCESSORS(Word, unsigned short)
KIV_VALUE_ACCESSORS(Int32, int)
KIV_VALUE_ACCESSORS(DWord, unsigned int)
KIV_VALUE_ACCESSORS(Int64, long long)
KIV_VALUE_ACCESSORS(QWord, unsigned long long)
KIV_VALUE_ACCESSORS(Size, unsigned int)
KIV_VALUE_ACCESSORS(FileSize, long long)
KIV_VALUE_ACCESSORS(Bool, bool)
KIV_VALUE_ACCESSORS(ErrorCode, int)
KIV_VALUE_ACCESSORS(Time, unsigned long long)

#undef KIV_VALUE_ACCESSORS

int IKivBasCommAssociativeMemoryValue::GetIntValue(int& value)
{
    // The record is loaded into a local of its full width, so value changes only after the whole
    // read has succeeded.
    long long record = 0;
    const int result = GetInt64Value(record);
    if (KIV_SUCCEEDED(result)) {
        // There is no range check: a record of 4294967301 (2^32 + 5) gives 5 and still succeeds,
        // while a stored -1 comes back as -1.
        value = static_cast<int>(record);
    }
    return result;
}

int IKivBasCommAssociativeMemoryValue::SetIntValue(int value)
{
    // The conversion to long long extends the sign, so -1 fills all eight bytes with 0xFF;
    // GetUIntValue would read that record as 4294967295.
    return SetInt64Value(value);
}

int IKivBasCommAssociativeMemoryValue::GetUIntValue(unsigned int& value)
{
    unsigned long long record = 0;
    const int result = GetQWordValue(record);
    if (KIV_SUCCEEDED(result)) {
        value = static_cast<unsigned int>(record);
    }
    return result;
}

int IKivBasCommAssociativeMemoryValue::SetUIntValue(unsigned int value)
{
    // The upper half becomes zero: 4294967295 is stored as 0x00000000FFFFFFFF, which GetInt64Value
    // reads as the same positive number and GetIntValue as -1.
    return SetQWordValue(value);
}

int IKivBasCommAssociativeMemoryValue::GetCharacterValue(int& value)
{
    // The record is the same as that of GetInt32Value, so the two can read each other's values. It
    // is not that of GetIntValue, which needs eight bytes.
    return GetInt32Value(value);
}

int IKivBasCommAssociativeMemoryValue::SetCharacterValue(int value)
{
    return SetInt32Value(value);
}

int IKivBasCommAssociativeMemoryValue::GetStringValue(KivBasStringBase<char>& value)
{
    return Get([&](KivBasStream& stream) { return KivBasPersistent::LoadStringValue(stream, value); });
}

int IKivBasCommAssociativeMemoryValue::SetStringValue(const KivBasStringBase<char>& value)
{
    return Set([&](KivBasStream& stream) { return KivBasPersistent::StoreStringValue(stream, value); });
}

int IKivBasCommAssociativeMemoryValue::SetStringValue(const char* value)
{
    return Set([&](KivBasSeekableStream& stream) {
        // The whole record first, so that the store sees one write.
        KivBasMemoryStream record;
        // A failure here leaves the holder's bytes as they were; only the stream's position has
        // moved to 0.
        int result = KivBasPersistent::StoreStringValue(record, value);
        if (KIV_FAILED(result)) {
            return result;
        }
        result = stream.Write(record.GetBuffer(), record.GetLength());
        // Non-failing results of the write are all reported as KIV_OK.
        return KIV_FAILED(result) ? result : KIV_OK;
    });
}

int IKivBasCommAssociativeMemoryValue::GetTimeValue(KivTimeStruct& value)
{
    return Get([&](KivBasStream& stream) { return KivBasPersistent::LoadTimeValue(stream, value); });
}

int IKivBasCommAssociativeMemoryValue::SetTimeValue(const KivTimeStruct& value)
{
    return Set([&](KivBasStream& stream) { return KivBasPersistent::StoreTimeValue(stream, value); });
}

int IKivBasCommAssociativeMemoryValue::GetBufferValue(KivBasPersistent::LoadedBufferValue& value)
{
    return Get([&](KivBasStream& stream) { return KivBasPersistent::LoadBufferValue(stream, value); });
}

int IKivBasCommAssociativeMemoryValue::SetBufferValue(const unsigned char* data, unsigned int size)
{
    // The leading count tells a reader where the data ends, which matters when a shorter buffer is
    // stored over a longer one and old bytes remain behind it.
    return Set([&](KivBasStream& stream) { return KivBasPersistent::StoreBufferValue(stream, data, size); });
}
