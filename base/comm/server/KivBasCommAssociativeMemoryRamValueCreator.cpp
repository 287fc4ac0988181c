// The RAM value: content in a memory stream, typed records at offset 0 and
// change notifications that carry the whole content.
#include "base/comm/server/KivBasCommAssociativeMemoryRamValueCreator.h"

#include "base/comm/KivBasCommNotPipeProtMessages.h"
#include "base/server/KivBasSrvLockGuard.h"

#include <new>

namespace {

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

// A notification carries at most this many bytes of content.
constexpr long long MAX_NOTIFIED_SIZE = 0xFFFFFFFFLL;

}  // namespace

// The name is copied into a local first and swapped in last, so a failure at any earlier step
// leaves m_name and the type as they were.
int KivBasCommAssociativeMemoryRamValueCreator::Initialize(const char* name, KivBasCommAssociativeMemoryValueType type,
                                                           unsigned int rightsLow, unsigned int rightsHigh)
{
    KivBasStringBase<char> copy;
    int result = copy.Assign(name);
    if (KIV_FAILED(result))
        return result;
    result = InitializeWatchedItem(rightsLow, rightsHigh);
    if (KIV_FAILED(result))
        return result;
    result = m_content.Create(INITIAL_CAPACITY);
    if (KIV_FAILED(result))
        return result;
    m_parameters.SetType(type);
    m_name.Swap(copy);
    return KIV_OK;
}

// Takes the lock itself although NotifyValueChanged calls it with the lock already held. A write
// thus locks three deep on one thread, so the mutex from GetMutex() has to admit its holder again.
int KivBasCommAssociativeMemoryRamValueCreator::GetValueParameters(KivBasCommAssociativeMemoryValueParameters& parameters)
{
    Guard lock(GetMutex(), Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    return parameters.Assign(m_parameters);
}

int KivBasCommAssociativeMemoryRamValueCreator::ReadValueData(long long offset, unsigned char* buffer,
                                                              unsigned int count, unsigned int* read)
{
    Guard lock(GetMutex(), Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    // The result and the count in `read` come straight from the stream; nothing here checks the
    // offset against the size.
    return m_content.Read(offset, buffer, count, read);
}

int KivBasCommAssociativeMemoryRamValueCreator::WriteValueData(long long offset, const unsigned char* data,
                                                               unsigned int count, unsigned int* written)
{
    Guard lock(GetMutex(), Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    const int result = m_content.Write(offset, data, count, written);
    // Sent before the lock is released, so the message holds the content this write left and
    // watchers get changes in the order they were made. A failed write sends nothing.
    if (KIV_SUCCEEDED(result))
        NotifyValueChanged(m_name.GetValue());
    return result;
}

int KivBasCommAssociativeMemoryRamValueCreator::GetValueDataSize(long long& size)
{
    Guard lock(GetMutex(), Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    return m_content.GetSize(size);
}

int KivBasCommAssociativeMemoryRamValueCreator::SetValueDataSize(long long size)
{
    Guard lock(GetMutex(), Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    const int result = m_content.Resize(size);
    // Growing and shrinking take the same path, and watchers get the resized content in full
    // rather than just the new size.
    if (KIV_SUCCEEDED(result))
        NotifyValueChanged(m_name.GetValue());
    return result;
}

// The setters call this with the lock held; taking it again here also covers a direct caller. It
// has no result because the change has already been made by the time it runs.
void KivBasCommAssociativeMemoryRamValueCreator::NotifyValueChanged(const char* name)
{
    Guard lock(GetMutex(), Guard::MustAcquire);
    KivBasCommAssociativeMemoryValueParameters parameters;
    GetValueParameters(parameters);
    // Advanced before the steps that can return early, so the id moves on even when the message is
    // then dropped. The reference is used only while the lock is held.
    const KivBasCommContentStateId& stateId = AdvanceStateId();

    KivBasSeekableStream* content = GetStream();
    long long size = 0;
    if (KIV_FAILED(content->GetSize(size)))
        return;
    // The limit is applied in 64 bits, before the cast. A size of 5000000000 gives 4294967295
    // bytes, whereas casting first would wrap it to 705032704.
    const unsigned int count = static_cast<unsigned int>(size < MAX_NOTIFIED_SIZE ? size : MAX_NOTIFIED_SIZE);
    KivBasVector<unsigned char> bytes;
    if (KIV_FAILED(bytes.Resize(count)))
        return;
    // Empty content is still announced: the read is skipped and the message is built with count 0
    // and a null data pointer.
    if (count > 0 && KIV_FAILED(content->Read(0, bytes.Data(), count)))
        return;
    KivBasSmartPointer<KivBasCommNotPipeProtOnValueChangedMessage, KivBasCommNotPipeProtMessage> message;
    if (KIV_FAILED(message.Attach(new (std::nothrow) KivBasCommNotPipeProtOnValueChangedMessage)))
        return;
    if (KIV_FAILED(message->SetParameters(name, parameters, count, count > 0 ? bytes.Data() : nullptr, stateId)))
        return;
    // Forwarders are called under this value's lock and then take their own, so the lock order is
    // value first, forwarder second. Code holding a forwarder's lock must not call into a value.
    ForwardToWatchers(KivBasCommNotificationMessagePointer(message));
}

// The lock covers both the seek and the load because they share the one position of m_content;
// another caller's seek in between would make the load start at the wrong byte.
template <class Load>
int KivBasCommAssociativeMemoryRamValueCreator::LoadRecord(const Load& load)
{
    Guard lock(GetMutex(), Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    const int result = m_content.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
    return KIV_FAILED(result) ? result : load(m_content);
}

// Writes over the start of the content and leaves the rest. After a long record is replaced by a
// shorter one, the old tail is still there and goes out with the notification.
template <class Store>
int KivBasCommAssociativeMemoryRamValueCreator::StoreRecord(const Store& store)
{
    Guard lock(GetMutex(), Guard::MayFail);
    if (!lock.Held())
        return lock.Result();
    int result = m_content.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
    if (KIV_SUCCEEDED(result))
        result = store(m_content);
    if (KIV_SUCCEEDED(result))
        NotifyValueChanged(m_name.GetValue());
    return result;
}

namespace {

// A getter that loads a record of type Stored and hands out Out: the output
// changes only when the load succeeded.
template <class Stored, class Out>
auto Loader(Out& out, int (*load)(KivBasStream&, Stored&))
{
    // Holds `out` by reference, so the returned function must not outlive the getter's call;
    // LoadRecord runs it before returning.
    return [&out, load](KivBasStream& stream) {
        Stored stored{};
        const int result = load(stream, stored);
        // The cast may narrow without an error: a QWord record of 4294967301 read through
        // GetUIntValue gives 5.
        if (KIV_SUCCEEDED(result))
            out = static_cast<Out>(stored);
        return result;
    };
}

template <class Stored, class In>
auto Storer(In value, int (*store)(KivBasStream&, Stored))
{
    // The value is captured by copy and widened to the record's type before storing, so an Int of
    // -1 becomes a 64-bit -1 and reads back as -1.
    return [value, store](KivBasStream& stream) { return store(stream, static_cast<Stored>(value)); };
}

}  // namespace

// Makes one getter and setter pair. Type is what callers see, Stored what the record holds, and
// Record picks the KivBasPersistent functions: the Int row gives GetIntValue(int&) over
// LoadInt64Value. Naming Stored explicitly also selects the right overload where a function has
// several, as for Time.
#define KIV_RAM_VALUE_ACCESSORS(Name, Type, Stored, Record)                                        \
    int KivBasCommAssociativeMemoryRamValueCreator::Get##Name##Value(Type& value)                 \
    {                                                                                              \
        return LoadRecord(Loader<Stored>(value, &KivBasPersistent::Load##Record##Value));          \
    }                                                                                              \
    int KivBasCommAssociativeMemoryRamValueCreator::Set##Name##Value(Type value)                  \
    {                                                                                              \
        return StoreRecord(Storer<Stored>(value, &KivBasPersistent::Store##Record##Value));        \
    }

// Int shares its record form with Int64, UInt with QWord and Character with Int32, so a value set
// through one can be read through the other. Changing Stored or Record in a row changes the stored
// format.
KIV_RAM_VALUE_ACCESSORS(Int, int, long long, Int64)
KIV_RAM_VALUE_ACCESSORS(UInt, unsigned int, unsigned long long, QWord)
KIV_RAM_VALUE_ACCESSORS(Int8, signed char, signed char, Int8)
KIV_RAM_VALUE_ACCESSORS(Byte, unsigned char, unsigned char, Byte)
KIV_RAM_VALUE_ACCESSORS(Int16, short, short, Int16)
KIV_RAM_VALUE_ACCESSORS(Word, unsigned short, unsigned short, Word)
KIV_RAM_VALUE_ACCESSORS(Int32, int, int, Int32)
KIV_RAM_VALUE_ACCESSORS(DWord, unsigned int, unsigned int, DWord)
KIV_RAM_VALUE_ACCESSORS(Int64, long long, long long, Int64)
KIV_RAM_VALUE_ACCESSORS(QWord, unsigned long long, unsigned long long, QWord)
KIV_RAM_VALUE_ACCESSORS(Size, unsigned int, unsigned int, Size)
KIV_RAM_VALUE_ACCESSORS(FileSize, long long, long long, FileSize)
KIV_RAM_VALUE_ACCESSORS(Character, int, int, Int32)
KIV_RAM_VALUE_ACCESSORS(Bool, bool, bool, Bool)
KIV_RAM_VALUE_ACCESSORS(ErrorCode, int, int, ErrorCode)
KIV_RAM_VALUE_ACCESSORS(Time, unsigned long long, unsigned long long, Time)

#undef KIV_RAM_VALUE_ACCESSORS

int KivBasCommAssociativeMemoryRamValueCreator::GetStringValue(KivBasStringBase<char>& value)
{
    // Loaded into a local and swapped in on success, so a record that fails halfway does not leave
    // the caller with part of a string.
    return LoadRecord([&value](KivBasStream& stream) {
        KivBasStringBase<char> loaded;
        const int result = KivBasPersistent::LoadStringValue(stream, loaded);
        if (KIV_SUCCEEDED(result))
            value.Swap(loaded);
        return result;
    });
}

int KivBasCommAssociativeMemoryRamValueCreator::SetStringValue(const char* value)
{
    // Only the pointer is captured. That is enough because the store runs before this call
    // returns, but the string must stay unchanged until then.
    return StoreRecord([value](KivBasStream& stream) { return KivBasPersistent::StoreStringValue(stream, value); });
}

int KivBasCommAssociativeMemoryRamValueCreator::GetTimeValue(KivTimeStruct& value)
{
    return LoadRecord([&value](KivBasStream& stream) {
        KivTimeStruct loaded;
        const int result = KivBasPersistent::LoadTimeValue(stream, loaded);
        // `loaded` starts without a value, so it may be read only after a successful load.
        if (KIV_SUCCEEDED(result))
            value = loaded;
        return result;
    });
}

int KivBasCommAssociativeMemoryRamValueCreator::SetTimeValue(const KivTimeStruct& value)
{
    return StoreRecord([&value](KivBasStream& stream) { return KivBasPersistent::StoreTimeValue(stream, value); });
}

int KivBasCommAssociativeMemoryRamValueCreator::GetBufferValue(KivBasPersistent::LoadedBufferValue& value)
{
    return LoadRecord([&value](KivBasStream& stream) {
        KivBasPersistent::LoadedBufferValue loaded;
        const int result = KivBasPersistent::LoadBufferValue(stream, loaded);
        // After the swap the caller's former buffer is in `loaded` and goes away with it when the
        // lambda ends.
        if (KIV_SUCCEEDED(result))
            value.Swap(loaded);
        return result;
    });
}

int KivBasCommAssociativeMemoryRamValueCreator::SetBufferValue(const unsigned char* data, unsigned int size)
{
    // The bytes are not copied before the lock is taken: `data` must stay valid while the call
    // waits for it.
    return StoreRecord(
        [data, size](KivBasStream& stream) { return KivBasPersistent::StoreBufferValue(stream, data, size); });
}
