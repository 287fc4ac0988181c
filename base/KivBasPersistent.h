// Typed serialisation: the one wire form of every message field, stored value and
// parameter record. Fixed-width little-endian fields and size-prefixed arrays, no
// tags or padding; the reader must know the writer's sequence of fields.
#pragma once

#include "base/KivBasResult.h"
#include "base/KivBasStream.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasTime.h"

// Objects that store and load themselves; the static members are the typed
// field operations that every record, message and map is built from.
//
// Stores write through the stream's sequential Write, loads read through its
// sequential Read, both without transferred count, so a field moves whole or
// fails. A load that fails leaves its out-parameter unchanged. A stream that
// reports a short transfer (KIV_I_END_OF_STREAM) fails a load with
// KIV_E_INVALID_DATA; every other stream failure is returned as it comes.
//
// Lengths read from a stream are checked before anything is allocated: against
// the named maxima below and, when the stream is seekable, against the bytes it
// still holds; a length beyond either fails with KIV_E_INVALID_DATA.
class KivBasPersistent {
public:
    // Longest string a load accepts, in UTF-16 code units.
    static constexpr unsigned int MAX_STRING_UNITS = 0x01000000u;
    // Largest buffer a load accepts, in bytes.
    static constexpr unsigned int MAX_BUFFER_SIZE = 0x40000000u;
    // Code units a string store or load handles on the stack before it allocates.
    static constexpr unsigned int STRING_CONVERSION_UNITS = 256u;
    // Given as a string store's length: the text up to its terminating zero.
    static constexpr unsigned int LENGTH_TO_NUL = 0xFFFFFFFFu;

    // The result of loading a buffer: its size and the bytes it owns (null when
    // the size is 0).
    class LoadedBufferValue {
    public:
        LoadedBufferValue() = default;
        ~LoadedBufferValue() { delete[] m_data; }
        LoadedBufferValue(const LoadedBufferValue&) = delete;
        LoadedBufferValue& operator=(const LoadedBufferValue&) = delete;

        unsigned int GetSize() const { return m_size; }
        const unsigned char* GetData() const { return m_data; }
        unsigned char* GetData() { return m_data; }

        void Swap(LoadedBufferValue& other)
        {
            const unsigned int size = m_size;
            unsigned char* data = m_data;
            m_size = other.m_size;
            m_data = other.m_data;
            other.m_size = size;
            other.m_data = data;
        }

        void Clear()
        {
            delete[] m_data;
            m_data = nullptr;
            m_size = 0;
        }

    private:
        friend class KivBasPersistent;
        unsigned int m_size = 0;
        unsigned char* m_data = nullptr;
    };

    KivBasPersistent() = default;
    virtual ~KivBasPersistent() = default;

    virtual int Store(KivBasStream& stream) const = 0;
    virtual int Load(KivBasStream& stream) = 0;

    // ---- single values: the bytes of the value, little-endian

    static int StoreInt8Value(KivBasStream& stream, signed char value);
    static int LoadInt8Value(KivBasStream& stream, signed char& value);
    static int StoreByteValue(KivBasStream& stream, unsigned char value);
    static int LoadByteValue(KivBasStream& stream, unsigned char& value);
    // The byte unchanged, without code-page conversion.
    static int StoreMbCharValue(KivBasStream& stream, char value);
    static int LoadMbCharValue(KivBasStream& stream, char& value);
    // One byte, 0 or 1; any other byte fails the load with KIV_E_INVALID_DATA.
    static int StoreBoolValue(KivBasStream& stream, bool value);
    static int LoadBoolValue(KivBasStream& stream, bool& value);

    static int StoreInt16Value(KivBasStream& stream, short value);
    static int LoadInt16Value(KivBasStream& stream, short& value);
    static int StoreWordValue(KivBasStream& stream, unsigned short value);
    static int LoadWordValue(KivBasStream& stream, unsigned short& value);
    // A UTF-16 code unit.
    static int StoreWCharValue(KivBasStream& stream, unsigned short value);
    static int LoadWCharValue(KivBasStream& stream, unsigned short& value);
    // The character converted to one UTF-16 code unit; the load keeps the low 8
    // bits. A character that cannot be converted fails and writes nothing.
    static int StoreTCharValue(KivBasStream& stream, char value);
    static int LoadTCharValue(KivBasStream& stream, char& value);

    static int StoreInt32Value(KivBasStream& stream, int value);
    static int LoadInt32Value(KivBasStream& stream, int& value);
    static int StoreDWordValue(KivBasStream& stream, unsigned int value);
    static int LoadDWordValue(KivBasStream& stream, unsigned int& value);
    // A result code.
    static int StoreErrorCodeValue(KivBasStream& stream, int value) { return StoreInt32Value(stream, value); }
    static int LoadErrorCodeValue(KivBasStream& stream, int& value) { return LoadInt32Value(stream, value); }

    static int StoreInt64Value(KivBasStream& stream, long long value);
    static int LoadInt64Value(KivBasStream& stream, long long& value);
    static int StoreQWordValue(KivBasStream& stream, unsigned long long value);
    static int LoadQWordValue(KivBasStream& stream, unsigned long long& value);
    // A file size or position.
    static int StoreFileSizeValue(KivBasStream& stream, long long value) { return StoreInt64Value(stream, value); }
    static int LoadFileSizeValue(KivBasStream& stream, long long& value) { return LoadInt64Value(stream, value); }

    // The product time value; a structure travels as its time value (the
    // undefined structure as KIV_UNDEFINED_TIME). A structure that cannot be
    // converted is not written; a loaded value that cannot be converted fails
    // after its 8 bytes were read.
    static int StoreTimeValue(KivBasStream& stream, unsigned long long value) { return StoreQWordValue(stream, value); }
    static int LoadTimeValue(KivBasStream& stream, unsigned long long& value) { return LoadQWordValue(stream, value); }
    static int StoreTimeValue(KivBasStream& stream, const KivTimeStruct& value);
    static int LoadTimeValue(KivBasStream& stream, KivTimeStruct& value);

    // A 32-bit size as 8 bytes; a load whose upper 4 bytes are not 0 fails with
    // KIV_E_VALUE_OVERFLOW.
    static int StoreSizeValue(KivBasStream& stream, unsigned int size);
    static int LoadSizeValue(KivBasStream& stream, unsigned int& size);
    // A size that counts items of at least bytesPerItem bytes each, which must
    // follow on the stream: beyond maximum it fails with KIV_E_INVALID_DATA;
    // beyond what the stream says it still holds, with the stream's
    // ReportShortLength (KIV_E_INVALID_DATA for a seekable stream). Nothing is
    // allocated before. For loaders of counted fields.
    static int LoadBoundedSizeValue(KivBasStream& stream, unsigned int& size, unsigned int maximum,
                                    unsigned int bytesPerItem);

    // ---- arrays: exactly count elements, no length

    static int StoreByteArray(KivBasStream& stream, const unsigned char* bytes, unsigned int count);
    static int LoadByteArray(KivBasStream& stream, unsigned char* bytes, unsigned int count);
    static int StoreMbCharArray(KivBasStream& stream, const char* chars, unsigned int count);
    static int LoadMbCharArray(KivBasStream& stream, char* chars, unsigned int count);
    // Two bytes per code unit; the store copies the units into a temporary
    // array first (KIV_E_OUT_OF_MEMORY when it cannot be had).
    static int StoreWCharArray(KivBasStream& stream, const unsigned short* units, unsigned int count);
    static int LoadWCharArray(KivBasStream& stream, unsigned short* units, unsigned int count);

    // ---- sized values

    // The size, then the bytes. The load replaces the target only when all was
    // read; a size of 0 leaves it empty.
    static int StoreBufferValue(KivBasStream& stream, const unsigned char* bytes, unsigned int size);
    static int LoadBufferValue(KivBasStream& stream, LoadedBufferValue& value);

    // The number of UTF-16 code units, then the units, no terminator. Text in
    // memory is of the default code page. A text that cannot be converted is not
    // written. The load replaces the target only when all was read and converted.
    static int StoreStringValue(KivBasStream& stream, const char* text, unsigned int length = LENGTH_TO_NUL);
    static int StoreStringValue(KivBasStream& stream, const KivBasStringBase<char>& text)
    {
        return StoreStringValue(stream, text.GetValue(), text.GetSizeInElements());
    }
    static int LoadStringValue(KivBasStream& stream, KivBasStringBase<char>& text);
};

// A string that stores and loads itself as a string value.
class KivBasPersistentString : public KivBasStringBase<char>, public KivBasPersistent {
public:
    KivBasPersistentString() = default;

    int Store(KivBasStream& stream) const override { return StoreStringValue(stream, *this); }
    int Load(KivBasStream& stream) override { return LoadStringValue(stream, *this); }

    using KivBasStringBase<char>::Swap;
    void Swap(KivBasPersistentString& other) { KivBasStringBase<char>::Swap(other); }
};

// Persistent strings copy, move, construct and order as the strings they are.
template <>
struct KivBasElementTraits<KivBasPersistentString>
    : KivBasElementTags<KivBasAssignMethodCopyTypeTag, KivBasCopyCanFailTag, KivBasCopyableOneByOneValueTag,
                        KivBasMoveableBySwapValueTag, KivBasConstructionDoesNotFailTag> {};

template <>
struct KivBasCompare<KivBasPersistentString> : KivBasCompare<KivBasStringBase<char>> {};
