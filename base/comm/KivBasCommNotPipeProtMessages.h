// The messages of the notification protocol: a store server names itself and
// reports changes of watched keys and values to a client's notification pipe.
// From version 3 on the change messages carry the item's records and state id.
#pragma once

#include "base/KivBasVector.h"
#include "base/comm/KivBasCommAssociativeMemoryParameters.h"
#include "base/comm/KivBasCommContentStateId.h"
#include "base/comm/KivBasCommPipeProtocol.h"

using KivBasCommNotPipeProtMessage = KivBasCommNotificationPipeProtocol::Message;

// Tells that a watched key changed. The sender fills it with SetParameters and the receiver with
// LoadParameters; the version given to the store and load methods decides whether more than the
// name travels.
class KivBasCommNotPipeProtOnKeyChangedMessage : public KivBasCommNotPipeProtMessage {
public:
    KivBasCommNotPipeProtOnKeyChangedMessage() : KivBasCommNotPipeProtMessage(KIV_COMM_NOT_ON_KEY_CHANGED) {}
    // Copies its arguments, so the caller's name and record need not outlive the call. On failure
    // the message keeps its earlier content.
    int SetParameters(const char* keyName, const KivBasCommAssociativeMemoryKeyParameters& params,
                      const KivBasCommContentStateId& id);
    const KivBasStringBase<char>& GetKeyName() const { return m_name; }
    // The overload without const lets the connection handler pass the loaded record itself to the
    // watch server instead of a copy.
    KivBasCommAssociativeMemoryKeyParameters& GetKeyParameters() { return m_params; }
    const KivBasCommAssociativeMemoryKeyParameters& GetKeyParameters() const { return m_params; }
    // Stays 0, "no state id", in a fresh message loaded at version 2, so check IgnoreStateId
    // before ordering by it.
    const KivBasCommContentStateId& GetContentStateId() const { return m_id; }
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasStringBase<char> m_name;
    // Storing sets its locks flag: the record always travels with its locks.
    mutable KivBasCommAssociativeMemoryKeyParameters m_params;
    KivBasCommContentStateId m_id;
};

// The value's counterpart of the key message: besides record and state id it carries the value's
// whole content as bytes, so a receiver on version 3 or later has the new content without asking
// for it.
class KivBasCommNotPipeProtOnValueChangedMessage : public KivBasCommNotPipeProtMessage {
public:
    KivBasCommNotPipeProtOnValueChangedMessage() : KivBasCommNotPipeProtMessage(KIV_COMM_NOT_ON_VALUE_CHANGED) {}
    // The count bytes at data are copied; a count of 0 means empty content and allows a null
    // pointer.
    int SetParameters(const char* valueName, const KivBasCommAssociativeMemoryValueParameters& params,
                      unsigned int count, const unsigned char* data, const KivBasCommContentStateId& id);
    const KivBasStringBase<char>& GetValueName() const { return m_name; }
    KivBasCommAssociativeMemoryValueParameters& GetValueParameters() { return m_params; }
    const KivBasCommAssociativeMemoryValueParameters& GetValueParameters() const { return m_params; }
    unsigned int GetValueStreamSize() const { return m_data.GetSize(); }
    // Null when there are no bytes, so callers go by GetValueStreamSize and do not read through
    // the pointer of an empty value.
    const unsigned char* GetValueStreamData() const { return m_data.GetSize() == 0 ? nullptr : m_data.Data(); }
    // Gives direct access to the member: whoever changes or swaps this vector changes the
    // message's own content.
    KivBasVector<unsigned char>& GetValueStreamDataVector() { return m_data; }
    const KivBasCommContentStateId& GetContentStateId() const { return m_id; }
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasStringBase<char> m_name;
    KivBasCommAssociativeMemoryValueParameters m_params;
    KivBasVector<unsigned char> m_data;
    KivBasCommContentStateId m_id;
};

namespace detail {
// Place holders for destroyed items: nobody sends them; a reader skips the name.
class KivBasCommNotPipeProtDestroyedDummyMessage : public KivBasCommNotPipeProtMessage {
public:
    // The keyword is a parameter because both destroyed-item messages read alike. The connection
    // handler builds this class directly with whichever of the two keywords it received.
    explicit KivBasCommNotPipeProtDestroyedDummyMessage(KivBasCommNotificationPipeProtocolKeyword keyword)
        : KivBasCommNotPipeProtMessage(keyword)
    {
    }
    // Returns KIV_E_NOT_SUPPORTED without touching the stream.
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;
};
}  // namespace detail

// Differs from the value's place holder below only in its keyword; reading and the refusal to
// store come from the shared base.
class KivBasCommNotPipeProtOnKeyDestroyedDummyMessage : public detail::KivBasCommNotPipeProtDestroyedDummyMessage {
public:
    KivBasCommNotPipeProtOnKeyDestroyedDummyMessage()
        : KivBasCommNotPipeProtDestroyedDummyMessage(KIV_COMM_NOT_ON_KEY_DESTROYED_DUMMY)
    {
    }
};

class KivBasCommNotPipeProtOnValueDestroyedDummyMessage : public detail::KivBasCommNotPipeProtDestroyedDummyMessage {
public:
    KivBasCommNotPipeProtOnValueDestroyedDummyMessage()
        : KivBasCommNotPipeProtDestroyedDummyMessage(KIV_COMM_NOT_ON_VALUE_DESTROYED_DUMMY)
    {
    }
};

// The first message of a server on versions 3 and 4: the pipe of its own store.
class KivBasCommNotPipeProtServerNameMessageCommand : public KivBasCommNotPipeProtMessage {
public:
    KivBasCommNotPipeProtServerNameMessageCommand() : KivBasCommNotPipeProtMessage(KIV_COMM_NOT_SERVER_NAME_COMMAND) {}
    // Assigns straight to the member, as there is only one field to set.
    int SetParameters(const char* serverPipeName) { return m_serverPipeName.Assign(serverPipeName); }
    const KivBasStringBase<char>& GetServerPipeName() const { return m_serverPipeName; }
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasStringBase<char> m_serverPipeName;
};

// The answer to the server's name. Once it has been sent, the connection moves to the watch
// server's own poll loop, so it also marks the point from which change messages are accepted.
class KivBasCommNotPipeProtServerNameMessageResponse : public KivBasCommNotPipeProtMessage {
public:
    KivBasCommNotPipeProtServerNameMessageResponse() : KivBasCommNotPipeProtMessage(KIV_COMM_NOT_SERVER_NAME_RESPONSE) {}
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;
    void SetErrorCode(int errorCode) { m_errorCode = errorCode; }
    int GetErrorCode() const { return m_errorCode; }

private:
    // Starts as success, so a response sent without SetErrorCode reports KIV_OK.
    int m_errorCode = KIV_OK;
};
