// Store protocol messages: parameters stored and loaded in wire order, with the
// fields that depend on the protocol version, and their debug records.
#include "base/comm/KivBasCommPipeProtMessages.h"
#include "base/comm/KivBasCommPathParser.h"

#include "base/server/KivBasSrvLogRecord.h"

namespace {

// The version from which responses and changing commands carry state ids.
constexpr unsigned short FIRST_VERSION_WITH_STATE_IDS = 3;

// Example: version 2 answers false and version 3 true. Nothing in the stream says whether an id
// follows, so the storing and the loading side must pass the same version, or every field after
// that point is read from the wrong place.
bool HasStateIds(unsigned short version) { return version >= FIRST_VERSION_WITH_STATE_IDS; }

// Uses `this`, so it works only inside a non-static member function. A null prefix is logged as an
// empty string.
#define KIV_COMM_MESSAGE_LOG(logger, prefix, ...)                                                          \
    KIV_SRV_LOG(logger, KIV_LOG_SOURCE_COMM_MESSAGES, KIV_LOG_LEVEL_DEBUG, KivLogObject(this),         \
                KivLogString(prefix != nullptr ? prefix : ""), __VA_ARGS__)

// Below version 3 this writes nothing and still reports success, so callers can end with it
// whatever the version.
int StoreStateIdFrom(KivBasCommStream& stream, unsigned short version, const KivBasCommContentStateId& id)
{
    return HasStateIds(version) ? id.Store(stream) : KIV_OK;
}

// Below version 3 the stream is not touched and `id` keeps the value it came with. A caller that
// loads into a local copy must therefore fill that copy from the current id first.
int LoadStateIdFrom(KivBasCommStream& stream, unsigned short version, KivBasCommContentStateId& id)
{
    return HasStateIds(version) ? id.Load(stream) : KIV_OK;
}

// A response that answers with data: its error code, and only after a success
// the data (written by `storeData`) and then the state id.
template <class StoreData>
int StoreCodeDataAndStateId(KivBasCommStream& stream, unsigned short version, int errorCode,
                            const KivBasCommContentStateId& id, StoreData storeData)
{
    int result = KivBasPersistent::StoreErrorCodeValue(stream, errorCode);
    // The two tests mean different things: `result` says whether the stream took the code,
    // `errorCode` is the answer being sent. A failed answer that was written well returns the
    // success in `result`, because the message is then complete without data.
    if (KIV_FAILED(result) || KIV_FAILED(errorCode)) {
        return result;
    }
    result = storeData();
    // The id goes last, so the layout of version 2 is that of version 3 without its tail.
    return KIV_FAILED(result) ? result : StoreStateIdFrom(stream, version, id);
}

// Mirror of StoreCodeDataAndStateId. `errorCode` and `id` refer to the caller's fields, so the
// code just read is already in the message when this returns, even if a later step fails.
template <class LoadData>
int LoadCodeDataAndStateId(KivBasCommStream& stream, unsigned short version, int& errorCode,
                           KivBasCommContentStateId& id, LoadData loadData)
{
    int result = KivBasPersistent::LoadErrorCodeValue(stream, errorCode);
    // The second test looks at the code that the line above has just read. For a failed answer the
    // return value is still a success, and the data and id keep their earlier values, so a reader
    // of the message must look at its error code before using them.
    if (KIV_FAILED(result) || KIV_FAILED(errorCode)) {
        return result;
    }
    // The callback reads from the same stream and has to consume exactly what `storeData` wrote,
    // since the id is expected right behind it.
    result = loadData();
    return KIV_FAILED(result) ? result : LoadStateIdFrom(stream, version, id);
}

}  // namespace

namespace detail {

// The version has no name here because the layout is the same in every version: one string.
int KivBasCommPipeProtNameCommand::StoreParameters(KivBasCommStream& stream, unsigned short) const
{
    return StoreStringValue(stream, m_name);
}

int KivBasCommPipeProtNameCommand::LoadParameters(KivBasCommStream& stream, unsigned short)
{
    return detail::KivBasCommLoadName(stream, m_name);
}

// Both copies are made before either field changes. If the second copy fails, the message still
// holds its old pair and never a new first name beside an old second one.
int KivBasCommPipeProtTwoNameCommand::SetParameters(const char* first, const char* second)
{
    KivBasStringBase<char> one;
    KivBasStringBase<char> two;
    int result = one.Assign(first);
    if (KIV_SUCCEEDED(result)) {
        result = two.Assign(second);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    // The swaps hand over the finished copies, and the old strings are freed with the locals on
    // return.
    m_first.Swap(one);
    m_second.Swap(two);
    return KIV_OK;
}

int KivBasCommPipeProtTwoNameCommand::StoreParameters(KivBasCommStream& stream, unsigned short) const
{
    const int result = StoreStringValue(stream, m_first);
    return KIV_FAILED(result) ? result : StoreStringValue(stream, m_second);
}

// Reads the names in the order StoreParameters wrote them. A failure leaves the fields as they
// were, but what was read from the stream by then is consumed.
int KivBasCommPipeProtTwoNameCommand::LoadParameters(KivBasCommStream& stream, unsigned short)
{
    KivBasStringBase<char> one;
    KivBasStringBase<char> two;
    int result = detail::KivBasCommLoadName(stream, one);
    if (KIV_SUCCEEDED(result)) {
        result = detail::KivBasCommLoadName(stream, two);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    m_first.Swap(one);
    m_second.Swap(two);
    return KIV_OK;
}

// The result tells only whether the code could be written. A stored failure code still gives
// success here.
int KivBasCommPipeProtCodeResponse::StoreParameters(KivBasCommStream& stream, unsigned short) const
{
    return StoreErrorCodeValue(stream, m_errorCode);
}

int KivBasCommPipeProtCodeResponse::LoadParameters(KivBasCommStream& stream, unsigned short)
{
    return LoadErrorCodeValue(stream, m_errorCode);
}

}  // namespace detail

// ---- sub-item commands and code responses

int KivBasCommPipeProtAddSubItemCommand::SetParameters(const char* keyName,
                                                       const KivBasCommAssociativeMemorySubItemParameters& subItem)
{
    // Name and sub-item are built as locals and swapped in together, so a failed copy of either
    // leaves the command unchanged.
    KivBasStringBase<char> name;
    KivBasCommAssociativeMemorySubItemParameters item;
    int result = name.Assign(keyName);
    if (KIV_SUCCEEDED(result)) {
        result = item.Assign(subItem);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    m_keyName.Swap(name);
    m_subItem.Swap(item);
    return KIV_OK;
}

void KivBasCommPipeProtAddSubItemCommand::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMM_MESSAGE_LOG(logger, prefix, KivLogString(m_keyName.GetValue()),
                         KivLogString(m_subItem.GetName().GetValue()));
}

// Wire order is the key name, then the sub-item in the form its own Store gives it. No state id is
// sent in any version.
int KivBasCommPipeProtAddSubItemCommand::StoreParameters(KivBasCommStream& stream, unsigned short) const
{
    const int result = StoreStringValue(stream, m_keyName);
    return KIV_FAILED(result) ? result : m_subItem.Store(stream);
}

int KivBasCommPipeProtAddSubItemCommand::LoadParameters(KivBasCommStream& stream, unsigned short)
{
    KivBasStringBase<char> name;
    KivBasCommAssociativeMemorySubItemParameters item;
    int result = detail::KivBasCommLoadName(stream, name);
    // The sub-item is read only after the name loaded, because its bytes start where the name
    // ends.
    if (KIV_SUCCEEDED(result)) {
        result = item.Load(stream);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    m_keyName.Swap(name);
    m_subItem.Swap(item);
    return KIV_OK;
}

void KivBasCommPipeProtRemoveSubItemCommand::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMM_MESSAGE_LOG(logger, prefix, KivLogString(m_first.GetValue()), KivLogString(m_second.GetValue()));
}

void KivBasCommPipeProtErrorCodeResponse::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMM_MESSAGE_LOG(logger, prefix, KivLogErrorCode(m_errorCode));
}

// ---- key parameters

void KivBasCommPipeProtGetKeyParamsCommand::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMM_MESSAGE_LOG(logger, prefix, KivLogString(GetName().GetValue()));
}

int KivBasCommPipeProtGetKeyParamsResponse::SetParameters(int errorCode,
                                                          const KivBasCommAssociativeMemoryKeyParameters* params,
                                                          bool locksIncluded, const KivBasCommContentStateId* id)
{
    // With a failed code the other arguments are ignored and the fields keep their old values.
    // StoreParameters does not send them in that case.
    if (KIV_SUCCEEDED(errorCode)) {
        if (params != nullptr) {
            // A failed copy returns before the error code is set, so the message does not claim a
            // success for parameters it did not get.
            const int result = m_params.Assign(*params);
            if (KIV_FAILED(result)) {
                return result;
            }
        }
        // Set after the copy so that the argument decides, whatever `params` carried. It also
        // applies when `params` is null and the parameters already held are kept.
        m_params.SetLocksIncluded(locksIncluded);
        // A null id leaves the held id in place, and from version 3 on a successful answer sends
        // that one.
        if (id != nullptr) {
            m_id = *id;
        }
    }
    m_errorCode = errorCode;
    return KIV_OK;
}

void KivBasCommPipeProtGetKeyParamsResponse::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMM_MESSAGE_LOG(logger, prefix, KivLogErrorCode(m_errorCode));
}

int KivBasCommPipeProtGetKeyParamsResponse::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    // The lambda captures by reference. That works because the helper calls it before returning
    // and does not keep it.
    return StoreCodeDataAndStateId(stream, version, m_errorCode, m_id,
                                   [&] { return m_params.Store(stream); });
}

int KivBasCommPipeProtGetKeyParamsResponse::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    return LoadCodeDataAndStateId(stream, version, m_errorCode, m_id,
                                  [&] { return m_params.Load(stream); });
}

// ---- value parameters and size

int KivBasCommPipeProtGetValueParamsResponse::SetParameters(int errorCode,
                                                            const KivBasCommAssociativeMemoryValueParameters* params)
{
    // Null parameters with a successful code keep those already held, and StoreParameters then
    // sends these.
    if (KIV_SUCCEEDED(errorCode) && params != nullptr) {
        const int result = m_params.Assign(*params);
        if (KIV_FAILED(result)) {
            return result;
        }
    }
    m_errorCode = errorCode;
    return KIV_OK;
}

void KivBasCommPipeProtGetValueParamsResponse::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    KIV_COMM_MESSAGE_LOG(logger, prefix, KivLogErrorCode(m_errorCode));
}

// This answer has no state id in any version, so it does not go through StoreCodeDataAndStateId.
int KivBasCommPipeProtGetValueParamsResponse::StoreParameters(KivBasCommStream& stream, unsigned short) const
{
    const int result = StoreErrorCodeValue(stream, m_errorCode);
    // The `||` binds tighter than `?:`, so either failure selects `result`. When only the answer
    // failed, that is the success of writing the code.
    return KIV_FAILED(result) || KIV_FAILED(m_errorCode) ? result : m_params.Store(stream);
}

int KivBasCommPipeProtGetValueParamsResponse::LoadParameters(KivBasCommStream& stream, unsigned short)
{
    const int result = LoadErrorCodeValue(stream, m_errorCode);
    return KIV_FAILED(result) || KIV_FAILED(m_errorCode) ? result : m_params.Load(stream);
}

int KivBasCommPipeProtGetValueSizeResponse::SetParameters(int errorCode, long long size,
                                                          const KivBasCommContentStateId* id)
{
    // Size and id are taken even with a failed code, unlike in the key parameters response. They
    // stay local then, as only the code goes out.
    m_errorCode = errorCode;
    m_size = size;
    if (id != nullptr) {
        m_id = *id;
    }
    return KIV_OK;
}

int KivBasCommPipeProtGetValueSizeResponse::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    // Order after a successful code: the size, then the id from version 3 on.
    return StoreCodeDataAndStateId(stream, version, m_errorCode, m_id,
                                   [&] { return StoreFileSizeValue(stream, m_size); });
}

int KivBasCommPipeProtGetValueSizeResponse::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    return LoadCodeDataAndStateId(stream, version, m_errorCode, m_id,
                                  [&] { return LoadFileSizeValue(stream, m_size); });
}

int KivBasCommPipeProtSetValueSizeCommand::SetParameters(const char* valueName, long long size,
                                                         const KivBasCommContentStateId* id)
{
    // The copy of the name is the only step that can fail, so it comes first and a failure leaves
    // size and id untouched.
    const int result = m_name.Assign(valueName);
    if (KIV_FAILED(result)) {
        return result;
    }
    m_size = size;
    if (id != nullptr) {
        m_id = *id;
    }
    return KIV_OK;
}

// Wire order is name, size, state id. A version 2 stream ends after the size.
int KivBasCommPipeProtSetValueSizeCommand::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    int result = StoreStringValue(stream, m_name);
    if (KIV_SUCCEEDED(result)) {
        result = StoreFileSizeValue(stream, m_size);
    }
    return KIV_FAILED(result) ? result : StoreStateIdFrom(stream, version, m_id);
}

int KivBasCommPipeProtSetValueSizeCommand::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    KivBasStringBase<char> name;
    long long size = 0;
    // Starts as the current id because a version 2 stream carries none. With a fresh object here,
    // the assignment at the end would replace the held id by a default one.
    KivBasCommContentStateId id = m_id;
    int result = detail::KivBasCommLoadName(stream, name);
    // Each step runs only if the one before succeeded, so `result` ends as the first failure and
    // nothing is read past it.
    if (KIV_SUCCEEDED(result)) {
        result = LoadFileSizeValue(stream, size);
    }
    if (KIV_SUCCEEDED(result)) {
        result = LoadStateIdFrom(stream, version, id);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    // Reached only when every field was read, so the command changes as a whole or not at all.
    m_name.Swap(name);
    m_size = size;
    m_id = id;
    return KIV_OK;
}

int KivBasCommPipeProtSetValueSizeResponse::SetParameters(int errorCode, const KivBasCommContentStateId& id)
{
    // The id is kept whatever the code is, but StoreParameters sends it only with a successful
    // one.
    m_errorCode = errorCode;
    m_id = id;
    return KIV_OK;
}

int KivBasCommPipeProtSetValueSizeResponse::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    const int result = StoreErrorCodeValue(stream, m_errorCode);
    // There is no data between code and id. A success is thus the code alone in version 2, and
    // code plus id in version 3.
    return KIV_FAILED(result) || KIV_FAILED(m_errorCode) ? result : StoreStateIdFrom(stream, version, m_id);
}

int KivBasCommPipeProtSetValueSizeResponse::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    const int result = LoadErrorCodeValue(stream, m_errorCode);
    return KIV_FAILED(result) || KIV_FAILED(m_errorCode) ? result : LoadStateIdFrom(stream, version, m_id);
}

// ---- value data

int KivBasCommPipeProtReadValueDataCommand::SetParameters(const char* valueName, long long offset,
                                                          unsigned int bytesToRead)
{
    const int result = m_name.Assign(valueName);
    if (KIV_FAILED(result)) {
        return result;
    }
    m_offset = offset;
    m_count = bytesToRead;
    return KIV_OK;
}

int KivBasCommPipeProtReadValueDataCommand::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    // Before version 3 a count of zero travels as OLD_VERSION_ZERO_COUNT. Example: 0 is sent as
    // that constant in version 2 and as 0 in version 3, while 5 is sent as 5 in both. The field
    // itself stays 0.
    const unsigned int count = m_count == 0 && !HasStateIds(version) ? OLD_VERSION_ZERO_COUNT : m_count;
    int result = StoreStringValue(stream, m_name);
    if (KIV_SUCCEEDED(result)) {
        result = StoreFileSizeValue(stream, m_offset);
    }
    return KIV_FAILED(result) ? result : StoreSizeValue(stream, count);
}

// Loads into locals first, so a stream that breaks off midway leaves the command as it was.
int KivBasCommPipeProtReadValueDataCommand::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    KivBasStringBase<char> name;
    long long offset = 0;
    unsigned int count = 0;
    int result = detail::KivBasCommLoadName(stream, name);
    if (KIV_SUCCEEDED(result)) {
        result = LoadFileSizeValue(stream, offset);
    }
    if (KIV_SUCCEEDED(result)) {
        result = LoadSizeValue(stream, count);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    // Undoes the replacement made when storing. From version 3 on the same number is an ordinary
    // count and must pass unchanged, hence the version test.
    if (count == OLD_VERSION_ZERO_COUNT && !HasStateIds(version)) {
        count = 0;
    }
    m_name.Swap(name);
    m_offset = offset;
    m_count = count;
    return KIV_OK;
}

int KivBasCommPipeProtReadValueDataResponse::SetParameters(int errorCode, unsigned int count,
                                                           const unsigned char* data,
                                                           const KivBasCommContentStateId* id)
{
    // Stays empty for a failed code or a zero count, and the swap below then clears bytes left
    // from an earlier use of the message.
    KivBasVector<unsigned char> copy;
    // With a zero count `data` is not looked at, so it may be null.
    if (KIV_SUCCEEDED(errorCode) && count != 0) {
        const int result = copy.Assign(data, count);
        if (KIV_FAILED(result)) {
            return result;
        }
    }
    // Done only after the copy succeeded, so a failed copy leaves id, data and code all unchanged.
    if (KIV_SUCCEEDED(errorCode) && id != nullptr) {
        m_id = *id;
    }
    m_data.Swap(copy);
    m_errorCode = errorCode;
    return KIV_OK;
}

int KivBasCommPipeProtReadValueDataResponse::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    // The bytes use the same store helper as the write command, so data has one wire form in both
    // directions.
    return StoreCodeDataAndStateId(stream, version, m_errorCode, m_id,
                                   [&] { return detail::KivBasCommStoreValueBytes(stream, m_data); });
}

int KivBasCommPipeProtReadValueDataResponse::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    return LoadCodeDataAndStateId(stream, version, m_errorCode, m_id,
                                  [&] { return detail::KivBasCommLoadValueBytes(stream, m_data); });
}

int KivBasCommPipeProtWriteValueDataCommand::SetParameters(const char* valueName, long long offset,
                                                           unsigned int count, const unsigned char* data,
                                                           const KivBasCommContentStateId* id)
{
    KivBasStringBase<char> name;
    KivBasVector<unsigned char> copy;
    int result = name.Assign(valueName);
    // A zero count skips the copy, so `data` may be null and the command carries no bytes.
    if (KIV_SUCCEEDED(result) && count != 0) {
        result = copy.Assign(data, count);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    m_name.Swap(name);
    m_data.Swap(copy);
    m_offset = offset;
    // Without an id the command keeps the one it has, and StoreParameters sends that from version
    // 3 on.
    if (id != nullptr) {
        m_id = *id;
    }
    return KIV_OK;
}

void KivBasCommPipeProtWriteValueDataCommand::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    // Logs the number of bytes, not the bytes themselves.
    KIV_COMM_MESSAGE_LOG(logger, prefix, KivLogString(m_name.GetValue()), KivLogSize(m_data.GetSize()));
}

// Wire order is name, offset, bytes, state id. LoadParameters must follow the same order.
int KivBasCommPipeProtWriteValueDataCommand::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    int result = StoreStringValue(stream, m_name);
    if (KIV_SUCCEEDED(result)) {
        result = StoreFileSizeValue(stream, m_offset);
    }
    if (KIV_SUCCEEDED(result)) {
        result = detail::KivBasCommStoreValueBytes(stream, m_data);
    }
    return KIV_FAILED(result) ? result : StoreStateIdFrom(stream, version, m_id);
}

int KivBasCommPipeProtWriteValueDataCommand::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    KivBasStringBase<char> name;
    long long offset = 0;
    KivBasVector<unsigned char> data;
    // Filled from the field for the same reason as in the set-size command: a version 2 stream
    // brings no id, and the old one must survive the assignment below.
    KivBasCommContentStateId id = m_id;
    int result = detail::KivBasCommLoadName(stream, name);
    if (KIV_SUCCEEDED(result)) {
        result = LoadFileSizeValue(stream, offset);
    }
    if (KIV_SUCCEEDED(result)) {
        result = detail::KivBasCommLoadValueBytes(stream, data);
    }
    if (KIV_SUCCEEDED(result)) {
        result = LoadStateIdFrom(stream, version, id);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    // The fields change only from here on. The swap passes the loaded bytes over without a second
    // copy.
    m_name.Swap(name);
    m_offset = offset;
    m_data.Swap(data);
    m_id = id;
    return KIV_OK;
}

int KivBasCommPipeProtWriteValueDataResponse::SetParameters(int errorCode, unsigned int written,
                                                            const KivBasCommContentStateId& id)
{
    // The code is always taken, but count and id only with a success. After a failure they keep
    // their earlier values.
    m_errorCode = errorCode;
    if (KIV_SUCCEEDED(errorCode)) {
        m_written = written;
        m_id = id;
    }
    return KIV_OK;
}

void KivBasCommPipeProtWriteValueDataResponse::Log(KivBasLoggerBase* logger, const char* prefix) const
{
    // The count is logged for failed answers too, where it is just the value the message held
    // before.
    KIV_COMM_MESSAGE_LOG(logger, prefix, KivLogErrorCode(m_errorCode), KivLogSize(m_written));
}

int KivBasCommPipeProtWriteValueDataResponse::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    // The count is stored as a size value, not as a file size value like the offset of the
    // command. The load side has to use the matching call.
    return StoreCodeDataAndStateId(stream, version, m_errorCode, m_id,
                                   [&] { return StoreSizeValue(stream, m_written); });
}

int KivBasCommPipeProtWriteValueDataResponse::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    return LoadCodeDataAndStateId(stream, version, m_errorCode, m_id,
                                  [&] { return LoadSizeValue(stream, m_written); });
}

// ---- channel parameters

int KivBasCommPipeProtGetChannelParamsResponse::SetParameters(
    int errorCode, const KivBasCommAssociativeMemoryChannelParameters* params)
{
    // Follows the value parameters response: null parameters keep those already held, and a failed
    // copy returns with the old code still in place.
    if (KIV_SUCCEEDED(errorCode) && params != nullptr) {
        const int result = m_params.Assign(*params);
        if (KIV_FAILED(result)) {
            return result;
        }
    }
    m_errorCode = errorCode;
    return KIV_OK;
}

int KivBasCommPipeProtGetChannelParamsResponse::StoreParameters(KivBasCommStream& stream, unsigned short) const
{
    const int result = StoreErrorCodeValue(stream, m_errorCode);
    // A failed answer ends after its code. No state id follows a successful one, whatever the
    // version.
    return KIV_FAILED(result) || KIV_FAILED(m_errorCode) ? result : m_params.Store(stream);
}

int KivBasCommPipeProtGetChannelParamsResponse::LoadParameters(KivBasCommStream& stream, unsigned short)
{
    // Reads straight into the field, because the next line decides by it whether parameters follow
    // in the stream.
    const int result = LoadErrorCodeValue(stream, m_errorCode);
    return KIV_FAILED(result) || KIV_FAILED(m_errorCode) ? result : m_params.Load(stream);
}
