// Notification messages: names always, records, content and state ids from
// version 3 on; the destroyed-item place holders can be read but never sent.
#include "base/comm/KivBasCommNotPipeProtMessages.h"
#include "base/comm/KivBasCommPathParser.h"

namespace {
// The version from which change messages carry the item's records.
constexpr unsigned short FIRST_VERSION_WITH_RECORDS = 3;
}  // namespace

// Name and record are copied into locals first and swapped in only when both copies succeeded, so
// a failed call leaves the message as it was.
int KivBasCommNotPipeProtOnKeyChangedMessage::SetParameters(const char* keyName,
                                                            const KivBasCommAssociativeMemoryKeyParameters& params,
                                                            const KivBasCommContentStateId& id)
{
    KivBasStringBase<char> name;
    KivBasCommAssociativeMemoryKeyParameters copy;
    int result = name.Assign(keyName);
    if (KIV_SUCCEEDED(result)) {
        result = copy.Assign(params);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    m_name.Swap(name);
    m_params.Swap(copy);
    m_id = id;
    return KIV_OK;
}

// Writes the name, then from version 3 on the record and the state id; at version 2 the name is
// all. LoadParameters reads in this same order, so a change here needs its counterpart there.
int KivBasCommNotPipeProtOnKeyChangedMessage::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    int result = StoreStringValue(stream, m_name);
    if (KIV_FAILED(result) || version < FIRST_VERSION_WITH_RECORDS) {
        return result;
    }
    m_params.SetLocksIncluded(true);
    result = m_params.Store(stream);
    return KIV_FAILED(result) ? result : m_id.Store(stream);
}

int KivBasCommNotPipeProtOnKeyChangedMessage::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    KivBasStringBase<char> name;
    int result = detail::KivBasCommLoadName(stream, name);
    // Below version 3 nothing follows the name. m_params and m_id then keep what they held, which
    // in a fresh message is an untouched record and id 0, "no state id".
    if (KIV_SUCCEEDED(result) && version >= FIRST_VERSION_WITH_RECORDS) {
        // Must match StoreParameters: the record on the stream has its locks in it, and the state
        // id is found only after them.
        m_params.SetLocksIncluded(true);
        result = m_params.Load(stream);
        if (KIV_SUCCEEDED(result)) {
            result = m_id.Load(stream);
        }
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    m_name.Swap(name);
    return KIV_OK;
}

// Works like the key's SetParameters with the content bytes added: all copies are made before the
// first swap, and the plain id assignment, which cannot fail, comes last.
int KivBasCommNotPipeProtOnValueChangedMessage::SetParameters(const char* valueName,
                                                              const KivBasCommAssociativeMemoryValueParameters& params,
                                                              unsigned int count, const unsigned char* data,
                                                              const KivBasCommContentStateId& id)
{
    KivBasStringBase<char> name;
    KivBasCommAssociativeMemoryValueParameters copy;
    KivBasVector<unsigned char> content;
    int result = name.Assign(valueName);
    if (KIV_SUCCEEDED(result)) {
        result = copy.Assign(params);
    }
    // With a count of 0 the data pointer is not looked at and the content becomes empty, so it may
    // then be null.
    if (KIV_SUCCEEDED(result) && count != 0) {
        result = content.Assign(data, count);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    m_name.Swap(name);
    m_params.Swap(copy);
    m_data.Swap(content);
    m_id = id;
    return KIV_OK;
}

// Order on the stream: name, record, content bytes, state id. Version 2 ends after the name.
int KivBasCommNotPipeProtOnValueChangedMessage::StoreParameters(KivBasCommStream& stream,
                                                                unsigned short version) const
{
    int result = StoreStringValue(stream, m_name);
    if (KIV_FAILED(result) || version < FIRST_VERSION_WITH_RECORDS) {
        return result;
    }
    result = m_params.Store(stream);
    if (KIV_SUCCEEDED(result)) {
        result = detail::KivBasCommStoreValueBytes(stream, m_data);
    }
    return KIV_FAILED(result) ? result : m_id.Store(stream);
}

// The bytes and the state id go straight into the members, the record and the name only at the
// end. A message whose load failed is therefore a mixture and must be dropped, as the connection
// handler does.
int KivBasCommNotPipeProtOnValueChangedMessage::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    KivBasStringBase<char> name;
    int result = detail::KivBasCommLoadName(stream, name);
    if (KIV_SUCCEEDED(result) && version >= FIRST_VERSION_WITH_RECORDS) {
        KivBasCommAssociativeMemoryValueParameters params;
        result = params.Load(stream);
        if (KIV_SUCCEEDED(result)) {
            result = detail::KivBasCommLoadValueBytes(stream, m_data);
        }
        if (KIV_SUCCEEDED(result)) {
            result = m_id.Load(stream);
        }
        if (KIV_SUCCEEDED(result)) {
            m_params.Swap(params);
        }
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    m_name.Swap(name);
    return KIV_OK;
}

namespace detail {

// Fails before a byte is written, whatever the version.
int KivBasCommNotPipeProtDestroyedDummyMessage::StoreParameters(KivBasCommStream&, unsigned short) const
{
    return KIV_E_NOT_SUPPORTED;
}

// The name is dropped after reading, but it must still load: a name that KivBasCommLoadName
// refuses fails the whole message.
int KivBasCommNotPipeProtDestroyedDummyMessage::LoadParameters(KivBasCommStream& stream, unsigned short)
{
    KivBasStringBase<char> name;
    return detail::KivBasCommLoadName(stream, name);
}

}  // namespace detail

int KivBasCommNotPipeProtServerNameMessageCommand::StoreParameters(KivBasCommStream& stream, unsigned short) const
{
    return StoreStringValue(stream, m_serverPipeName);
}

int KivBasCommNotPipeProtServerNameMessageCommand::LoadParameters(KivBasCommStream& stream, unsigned short)
{
    return detail::KivBasCommLoadName(stream, m_serverPipeName);
}

int KivBasCommNotPipeProtServerNameMessageResponse::StoreParameters(KivBasCommStream& stream, unsigned short) const
{
    return StoreErrorCodeValue(stream, m_errorCode);
}

// Counterpart of the store above: the error code is the only parameter, in all versions.
int KivBasCommNotPipeProtServerNameMessageResponse::LoadParameters(KivBasCommStream& stream, unsigned short)
{
    return LoadErrorCodeValue(stream, m_errorCode);
}
