// The commands and responses of the store protocol, byte for byte by protocol
// version: each class fixes its keyword and stores its parameters after it. A
// response's error code comes first, and a negative code ends the response.
#pragma once

#include "base/KivBasVector.h"
#include "base/comm/KivBasCommAssociativeMemoryParameters.h"
#include "base/comm/KivBasCommContentStateId.h"
#include "base/comm/KivBasCommPipeProtocol.h"

using KivBasCommPipeProtMessage = KivBasCommPipeProtocol::Message;

namespace detail {

// A command that names one item and nothing else.
class KivBasCommPipeProtNameCommand : public KivBasCommPipeProtMessage {
public:
    // The keyword comes from the derived class and travels in the Message base; this class adds
    // one string as its whole payload.
    explicit KivBasCommPipeProtNameCommand(KivBasCommPipeProtocolKeyword keyword) : KivBasCommPipeProtMessage(keyword) {}
    // Passes on the code of the string assignment, so a fill step can return it directly and a
    // failed assignment stops the exchange before anything is sent.
    int SetParameters(const char* name) { return m_name.Assign(name); }
    const KivBasStringBase<char>& GetName() const { return m_name; }
    // Store and load must handle the same fields in the same order for a given version, since the
    // stream is read back by position. A field added to one has to be added to the other under the
    // same version condition.
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasStringBase<char> m_name;
};

// A command that names two things: an item and a child or a pipe. Both are
// taken, or neither.
class KivBasCommPipeProtTwoNameCommand : public KivBasCommPipeProtMessage {
public:
    // Takes the keyword from the derived class, which also gives the two strings their meaning
    // through its own getters.
    explicit KivBasCommPipeProtTwoNameCommand(KivBasCommPipeProtocolKeyword keyword) : KivBasCommPipeProtMessage(keyword) {}
    // The order of the arguments is the meaning: the derived getters read the first as the key or
    // item and the second as the child or pipe. Swapped arguments would still compile and send a
    // different request.
    int SetParameters(const char* first, const char* second);
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

protected:
    // Protected, not private, so that the derived classes can expose the strings under names that
    // fit their command.
    KivBasStringBase<char> m_first;
    KivBasStringBase<char> m_second;
};

// A response of the error code alone; the logging forms add their record.
class KivBasCommPipeProtCodeResponse : public KivBasCommPipeProtMessage {
public:
    explicit KivBasCommPipeProtCodeResponse(KivBasCommPipeProtocolKeyword keyword) : KivBasCommPipeProtMessage(keyword) {}
    // Cannot fail; it returns a code so that it has the same shape as the other SetParameters
    // methods. A derived response that declares its own SetParameters hides this one, so its error
    // code is then set through the longer form.
    int SetParameters(int errorCode)
    {
        m_errorCode = errorCode;
        return KIV_OK;
    }
    // KivBasCommStreamConnection::Issue takes this as the result of the whole operation once the
    // exchange itself has succeeded. The code tells how the server fared, while a transport
    // failure is reported by Exchange.
    int GetErrorCode() const { return m_errorCode; }
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

protected:
    // Starts as KIV_OK, so a response that was not loaded looks like a success. Read it after
    // ReceiveMessage has succeeded, not before.
    int m_errorCode = KIV_OK;
};

}  // namespace detail

// ---- generic forms

class KivBasCommPipeProtAddSubItemCommand : public KivBasCommPipeProtMessage {
public:
    // Shared by the sub key, value, channel and lock commands, which differ in their keyword and
    // not in their payload.
    explicit KivBasCommPipeProtAddSubItemCommand(KivBasCommPipeProtocolKeyword keyword) : KivBasCommPipeProtMessage(keyword) {}
    // Takes the parent's name and the child's parameters separately; the child's own name is part
    // of subItem, so there is no third argument for it.
    int SetParameters(const char* keyName, const KivBasCommAssociativeMemorySubItemParameters& subItem);
    const KivBasStringBase<char>& GetKeyName() const { return m_keyName; }
    const KivBasCommAssociativeMemorySubItemParameters& GetSubItemParams() const { return m_subItem; }
    // Called by Exchange when the form asks for message logs and the connection has a logger;
    // prefix tells a sent message from a received one.
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    // The parent under which the child is created. The client fills it with the path its
    // connection was initialized with.
    KivBasStringBase<char> m_keyName;
    KivBasCommAssociativeMemorySubItemParameters m_subItem;
};

// Needs just the child's name beside the parent's, where adding needs its full parameters.
// Removing "b" from the connection of "a" sends "a" as the first string and "b" as the second.
class KivBasCommPipeProtRemoveSubItemCommand : public detail::KivBasCommPipeProtTwoNameCommand {
public:
    explicit KivBasCommPipeProtRemoveSubItemCommand(KivBasCommPipeProtocolKeyword keyword) : KivBasCommPipeProtTwoNameCommand(keyword) {}
    // SetParameters(keyName, subItemName).
    const KivBasStringBase<char>& GetKeyName() const { return m_first; }
    // Relative to the key name: the client passes the name given by its caller here and its own
    // path as the first string.
    const KivBasStringBase<char>& GetSubItemName() const { return m_second; }
    // The shared two-name base has no Log of its own, because it does not know what its two
    // strings stand for; the override is therefore made here.
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;
};

// Adds a log record to the plain code response and nothing to the bytes, so both forms look the
// same on the wire.
class KivBasCommPipeProtErrorCodeResponse : public detail::KivBasCommPipeProtCodeResponse {
public:
    explicit KivBasCommPipeProtErrorCodeResponse(KivBasCommPipeProtocolKeyword keyword) : KivBasCommPipeProtCodeResponse(keyword) {}
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;
};

// Has the same payload as its base. The separate type gives the answers to the add commands a
// common class of their own.
class KivBasCommPipeProtAddSubItemResponse : public KivBasCommPipeProtErrorCodeResponse {
public:
    explicit KivBasCommPipeProtAddSubItemResponse(KivBasCommPipeProtocolKeyword keyword) : KivBasCommPipeProtErrorCodeResponse(keyword) {}
};

// Registering and unregistering send the same two strings, and the keyword alone tells them apart.
// The pipe name says where change reports are to arrive.
class KivBasCommPipeProtRegisterWatcherCommand : public detail::KivBasCommPipeProtTwoNameCommand {
public:
    explicit KivBasCommPipeProtRegisterWatcherCommand(KivBasCommPipeProtocolKeyword keyword) : KivBasCommPipeProtTwoNameCommand(keyword) {}
    // SetParameters(itemName, notificationPipeName).
    const KivBasStringBase<char>& GetItemName() const { return m_first; }
    // The pipe on which the client receives the change reports, and not the pipe that carries this
    // command.
    const KivBasStringBase<char>& GetNotificationPipeName() const { return m_second; }
};

// Derives from the code response directly and so has no Log override, unlike the responses built
// on KivBasCommPipeProtErrorCodeResponse.
class KivBasCommPipeProtRegisterWatcherResponse : public detail::KivBasCommPipeProtCodeResponse {
public:
    explicit KivBasCommPipeProtRegisterWatcherResponse(KivBasCommPipeProtocolKeyword keyword) : KivBasCommPipeProtCodeResponse(keyword) {}
};

// ---- the concrete messages that only fix a keyword

#define KIV_COMM_MESSAGE_CLASS(name, base, keyword)                  \
    class name : public base {                                       \
    public:                                                          \
        name() : base(keyword) {}                                    \
    }

// The default constructors made here are what lets the templates of KivBasCommStreamConnection
// declare a Command and a Response without arguments. The chosen base decides the payload and the
// keyword decides the meaning, so a wrong base compiles but changes the bytes.
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtAddSubKeyCommand, KivBasCommPipeProtAddSubItemCommand, KIV_COMM_ADD_SUB_KEY_COMMAND);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtAddValueCommand, KivBasCommPipeProtAddSubItemCommand, KIV_COMM_ADD_VALUE_COMMAND);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtAddChannelCommand, KivBasCommPipeProtAddSubItemCommand, KIV_COMM_ADD_CHANNEL_COMMAND);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtAddLockCommand, KivBasCommPipeProtAddSubItemCommand, KIV_COMM_ADD_LOCK_COMMAND);
// The remove commands take the two-name form. Each keyword must be paired with the response one
// above it: removing a sub key is 105 and its answer 106.
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtRemoveSubKeyCommand, KivBasCommPipeProtRemoveSubItemCommand, KIV_COMM_REMOVE_SUB_KEY_COMMAND);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtRemoveValueCommand, KivBasCommPipeProtRemoveSubItemCommand, KIV_COMM_REMOVE_VALUE_COMMAND);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtRemoveChannelCommand, KivBasCommPipeProtRemoveSubItemCommand, KIV_COMM_REMOVE_CHANNEL_COMMAND);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtRemoveLockCommand, KivBasCommPipeProtRemoveSubItemCommand, KIV_COMM_REMOVE_LOCK_COMMAND);
// The answers to the add commands carry the error code alone; what was created is not sent back.
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtAddSubKeyResponse, KivBasCommPipeProtAddSubItemResponse, KIV_COMM_ADD_SUB_KEY_RESPONSE);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtAddValueResponse, KivBasCommPipeProtAddSubItemResponse, KIV_COMM_ADD_VALUE_RESPONSE);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtAddChannelResponse, KivBasCommPipeProtAddSubItemResponse, KIV_COMM_ADD_CHANNEL_RESPONSE);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtAddLockResponse, KivBasCommPipeProtAddSubItemResponse, KIV_COMM_ADD_LOCK_RESPONSE);
// These derive from the error code response itself and not from the add form, though their bytes
// are the same.
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtRemoveSubKeyResponse, KivBasCommPipeProtErrorCodeResponse, KIV_COMM_REMOVE_SUB_KEY_RESPONSE);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtRemoveValueResponse, KivBasCommPipeProtErrorCodeResponse, KIV_COMM_REMOVE_VALUE_RESPONSE);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtRemoveChannelResponse, KivBasCommPipeProtErrorCodeResponse, KIV_COMM_REMOVE_CHANNEL_RESPONSE);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtRemoveLockResponse, KivBasCommPipeProtErrorCodeResponse, KIV_COMM_REMOVE_LOCK_RESPONSE);
// Both lock answers share this base, which lets LockCommand take either of them through one
// reference type.
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtAcquireLockResponse, KivBasCommPipeProtErrorCodeResponse, KIV_COMM_ACQUIRE_LOCK_RESPONSE);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtReleaseLockResponse, KivBasCommPipeProtErrorCodeResponse, KIV_COMM_RELEASE_LOCK_RESPONSE);
// Key and value watchers have separate keywords, so the item's kind is told by the command and not
// by a field in it.
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtRegisterKeyWatcherCommand, KivBasCommPipeProtRegisterWatcherCommand, KIV_COMM_REGISTER_KEY_WATCHER_COMMAND);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtUnregisterKeyWatcherCommand, KivBasCommPipeProtRegisterWatcherCommand, KIV_COMM_UNREGISTER_KEY_WATCHER_COMMAND);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtRegisterValueWatcherCommand, KivBasCommPipeProtRegisterWatcherCommand, KIV_COMM_REGISTER_VALUE_WATCHER_COMMAND);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtUnregisterValueWatcherCommand, KivBasCommPipeProtRegisterWatcherCommand, KIV_COMM_UNREGISTER_VALUE_WATCHER_COMMAND);
// As with the commands, four keywords share one form. A watcher answer says whether the request
// was accepted; the changes themselves travel on the other protocol.
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtRegisterKeyWatcherResponse, KivBasCommPipeProtRegisterWatcherResponse, KIV_COMM_REGISTER_KEY_WATCHER_RESPONSE);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtUnregisterKeyWatcherResponse, KivBasCommPipeProtRegisterWatcherResponse, KIV_COMM_UNREGISTER_KEY_WATCHER_RESPONSE);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtRegisterValueWatcherResponse, KivBasCommPipeProtRegisterWatcherResponse, KIV_COMM_REGISTER_VALUE_WATCHER_RESPONSE);
KIV_COMM_MESSAGE_CLASS(KivBasCommPipeProtUnregisterValueWatcherResponse, KivBasCommPipeProtRegisterWatcherResponse, KIV_COMM_UNREGISTER_VALUE_WATCHER_RESPONSE);

#undef KIV_COMM_MESSAGE_CLASS

// ---- the messages of one item

class KivBasCommPipeProtGetKeyParamsCommand : public detail::KivBasCommPipeProtNameCommand {
public:
    // The name is the whole request; whether the answer contains locks follows from the protocol
    // version and is not asked for here.
    KivBasCommPipeProtGetKeyParamsCommand() : KivBasCommPipeProtNameCommand(KIV_COMM_GET_KEY_PARAMS_COMMAND) {}
    // Another name for the base's string, so that callers read the command in its own terms; there
    // is no second copy to keep in step.
    const KivBasStringBase<char>& GetKeyName() const { return GetName(); }
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;
};

// The key parameters travel with their locks map when their locks flag is set:
// SetParameters sets it for storing, a reader sets it to (version > 1) first.
class KivBasCommPipeProtGetKeyParamsResponse : public detail::KivBasCommPipeProtCodeResponse {
public:
    KivBasCommPipeProtGetKeyParamsResponse() : KivBasCommPipeProtCodeResponse(KIV_COMM_GET_KEY_PARAMS_RESPONSE) {}
    // Hides the one-argument SetParameters of the base, so a failure answer is set through this
    // form as well.
    int SetParameters(int errorCode, const KivBasCommAssociativeMemoryKeyParameters* params, bool locksIncluded,
                      const KivBasCommContentStateId* id);
    // The client needs write access twice: it sets the locks flag here before the response is
    // loaded, and swaps the loaded parameters out afterwards. Setting the flag after the load
    // would be too late, as it tells the reader which fields to expect.
    KivBasCommAssociativeMemoryKeyParameters& GetKeyParameters() { return m_params; }
    const KivBasCommAssociativeMemoryKeyParameters& GetKeyParameters() const { return m_params; }
    // Travels beside the parameters and not inside them, so a caller that swaps the parameters out
    // does not get it.
    const KivBasCommContentStateId& GetContentStateId() const { return m_id; }
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasCommAssociativeMemoryKeyParameters m_params;
    KivBasCommContentStateId m_id;
};

// Adds no Log override, unlike the command for key parameters, so a call to Log runs the one it
// inherits.
class KivBasCommPipeProtGetValueParamsCommand : public detail::KivBasCommPipeProtNameCommand {
public:
    KivBasCommPipeProtGetValueParamsCommand() : KivBasCommPipeProtNameCommand(KIV_COMM_GET_VALUE_PARAMS_COMMAND) {}
    const KivBasStringBase<char>& GetValueName() const { return GetName(); }
};

// Unlike the key form it needs no preparation before loading: there is no flag a reader must set
// first.
class KivBasCommPipeProtGetValueParamsResponse : public detail::KivBasCommPipeProtCodeResponse {
public:
    KivBasCommPipeProtGetValueParamsResponse() : KivBasCommPipeProtCodeResponse(KIV_COMM_GET_VALUE_PARAMS_RESPONSE) {}
    int SetParameters(int errorCode, const KivBasCommAssociativeMemoryValueParameters* params);
    // Writable so that the client can swap the loaded parameters into its caller's object instead
    // of copying them.
    KivBasCommAssociativeMemoryValueParameters& GetValueParameters() { return m_params; }
    const KivBasCommAssociativeMemoryValueParameters& GetValueParameters() const { return m_params; }
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasCommAssociativeMemoryValueParameters m_params;
};

// Asks for the size alone, which spares a caller that wants nothing else the full value
// parameters.
class KivBasCommPipeProtGetValueSizeCommand : public detail::KivBasCommPipeProtNameCommand {
public:
    KivBasCommPipeProtGetValueSizeCommand() : KivBasCommPipeProtNameCommand(KIV_COMM_GET_VALUE_SIZE_COMMAND) {}
    const KivBasStringBase<char>& GetValueName() const { return GetName(); }
};

class KivBasCommPipeProtGetValueSizeResponse : public detail::KivBasCommPipeProtCodeResponse {
public:
    KivBasCommPipeProtGetValueSizeResponse() : KivBasCommPipeProtCodeResponse(KIV_COMM_GET_VALUE_SIZE_RESPONSE) {}
    // Size and id follow the error code, so they have meaning only when that code is not negative.
    int SetParameters(int errorCode, long long size, const KivBasCommContentStateId* id);
    long long GetValueSize() const { return m_size; }
    const KivBasCommContentStateId& GetContentStateId() const { return m_id; }
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    // Signed and 64 bits wide like the offsets of the read and write commands, so a value can be
    // larger than the 32-bit count of one message.
    long long m_size = 0;
    KivBasCommContentStateId m_id;
};

class KivBasCommPipeProtSetValueSizeCommand : public KivBasCommPipeProtMessage {
public:
    KivBasCommPipeProtSetValueSizeCommand() : KivBasCommPipeProtMessage(KIV_COMM_SET_VALUE_SIZE_COMMAND) {}
    // The id is a pointer because a sender may have none: SetValueDataSize of the stream
    // connection passes null.
    int SetParameters(const char* valueName, long long size, const KivBasCommContentStateId* id);
    const KivBasStringBase<char>& GetValueName() const { return m_name; }
    long long GetValueSize() const { return m_size; }
    const KivBasCommContentStateId& GetContentStateId() const { return m_id; }
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasStringBase<char> m_name;
    // The new size of the whole value, not a change relative to the old one: the client passes on
    // the size its caller asked for.
    long long m_size = 0;
    KivBasCommContentStateId m_id;
};

class KivBasCommPipeProtSetValueSizeResponse : public detail::KivBasCommPipeProtCodeResponse {
public:
    KivBasCommPipeProtSetValueSizeResponse() : KivBasCommPipeProtCodeResponse(KIV_COMM_SET_VALUE_SIZE_RESPONSE) {}
    // Takes the id by reference where the command takes a pointer, so the answering side must
    // supply one even together with an error code.
    int SetParameters(int errorCode, const KivBasCommContentStateId& id);
    const KivBasCommContentStateId& GetContentStateId() const { return m_id; }
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasCommContentStateId m_id;
};

// Up to version 2 a count of 0 cannot travel: it goes as 65536 and 65536 comes
// back as 0.
class KivBasCommPipeProtReadValueDataCommand : public KivBasCommPipeProtMessage {
public:
    // 0x10000 is the 65536 named above. Both ends have to use the same number, so changing it
    // would break the exchange with peers that speak version 1 or 2.
    static constexpr unsigned int OLD_VERSION_ZERO_COUNT = 0x10000u;

    KivBasCommPipeProtReadValueDataCommand() : KivBasCommPipeProtMessage(KIV_COMM_READ_VALUE_DATA_COMMAND) {}
    // bytesToRead is a limit and not a promise: the client passes the length of its buffer and
    // accepts a shorter answer.
    int SetParameters(const char* valueName, long long offset, unsigned int bytesToRead);
    const KivBasStringBase<char>& GetValueName() const { return m_name; }
    long long GetValueOffset() const { return m_offset; }
    // The count as the sender meant it, where 0 is a real zero; the replacement value belongs to
    // the stored form of the old versions.
    unsigned int GetBytesToRead() const { return m_count; }
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasStringBase<char> m_name;
    long long m_offset = 0;
    unsigned int m_count = 0;
};

class KivBasCommPipeProtReadValueDataResponse : public detail::KivBasCommPipeProtCodeResponse {
public:
    KivBasCommPipeProtReadValueDataResponse() : KivBasCommPipeProtCodeResponse(KIV_COMM_READ_VALUE_DATA_RESPONSE) {}
    // Takes count before data, in the same order as the write command, although the members keep
    // both in one vector.
    int SetParameters(int errorCode, unsigned int count, const unsigned char* data, const KivBasCommContentStateId* id);
    // Taken from the vector and not from a field of its own, so count and bytes cannot disagree.
    // The client checks it against its buffer before copying.
    unsigned int GetReadCount() const { return m_data.GetSize(); }
    // Null when no bytes came.
    const unsigned char* GetData() const { return m_data.GetSize() == 0 ? nullptr : m_data.Data(); }
    // Gives direct access to the storage. Resizing the vector also changes what GetReadCount
    // returns and may invalidate a pointer obtained from GetData.
    KivBasVector<unsigned char>& GetDataVector() { return m_data; }
    const KivBasCommContentStateId& GetContentStateId() const { return m_id; }
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasVector<unsigned char> m_data;
    KivBasCommContentStateId m_id;
};

class KivBasCommPipeProtWriteValueDataCommand : public KivBasCommPipeProtMessage {
public:
    KivBasCommPipeProtWriteValueDataCommand() : KivBasCommPipeProtMessage(KIV_COMM_WRITE_VALUE_DATA_COMMAND) {}
    // Count and data describe one block: data must point to at least count readable bytes. The
    // client passes null for the id.
    int SetParameters(const char* valueName, long long offset, unsigned int count, const unsigned char* data,
                      const KivBasCommContentStateId* id);
    const KivBasStringBase<char>& GetValueName() const { return m_name; }
    long long GetValueOffset() const { return m_offset; }
    // Follows the vector's size, so an empty write gives 0 here and null from GetData.
    unsigned int GetBytesToWrite() const { return m_data.GetSize(); }
    const unsigned char* GetData() const { return m_data.GetSize() == 0 ? nullptr : m_data.Data(); }
    const KivBasCommContentStateId& GetContentStateId() const { return m_id; }
    // WriteValueData asks Exchange for message logs, so for a write this record is made just
    // before sending and the response's record just after receiving.
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasStringBase<char> m_name;
    long long m_offset = 0;
    // The payload travels inside the message, so one write is bounded by what a message can hold;
    // KIV_COMM_MAX_VALUE_DATA is the limit for loaded value bytes.
    KivBasVector<unsigned char> m_data;
    KivBasCommContentStateId m_id;
};

class KivBasCommPipeProtWriteValueDataResponse : public detail::KivBasCommPipeProtCodeResponse {
public:
    KivBasCommPipeProtWriteValueDataResponse() : KivBasCommPipeProtCodeResponse(KIV_COMM_WRITE_VALUE_DATA_RESPONSE) {}
    // written may be smaller than the count sent. It is reported apart from the error code, so a
    // partial write can be a success.
    int SetParameters(int errorCode, unsigned int written, const KivBasCommContentStateId& id);
    // ValueStream::Write advances by this number, and refuses it when it is larger than what was
    // sent.
    unsigned int GetWrittenCount() const { return m_written; }
    const KivBasCommContentStateId& GetContentStateId() const { return m_id; }
    void Log(KivBasLoggerBase* logger, const char* prefix) const override;
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    unsigned int m_written = 0;
    KivBasCommContentStateId m_id;
};

// Channels have their own keyword and parameter type, so this is not interchangeable with the
// command for value parameters.
class KivBasCommPipeProtGetChannelParamsCommand : public detail::KivBasCommPipeProtNameCommand {
public:
    KivBasCommPipeProtGetChannelParamsCommand() : KivBasCommPipeProtNameCommand(KIV_COMM_GET_CHANNEL_PARAMS_COMMAND) {}
    const KivBasStringBase<char>& GetChannelName() const { return GetName(); }
};

class KivBasCommPipeProtGetChannelParamsResponse : public detail::KivBasCommPipeProtCodeResponse {
public:
    KivBasCommPipeProtGetChannelParamsResponse() : KivBasCommPipeProtCodeResponse(KIV_COMM_GET_CHANNEL_PARAMS_RESPONSE) {}
    int SetParameters(int errorCode, const KivBasCommAssociativeMemoryChannelParameters* params);
    // Returns a plain reference for the same reason as the value form: GetItemParameters swaps
    // through it.
    KivBasCommAssociativeMemoryChannelParameters& GetChannelParameters() { return m_params; }
    const KivBasCommAssociativeMemoryChannelParameters& GetChannelParameters() const { return m_params; }
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasCommAssociativeMemoryChannelParameters m_params;
};

// Carries no timeout. The client instead lifts its receive deadline while it waits for the answer.
class KivBasCommPipeProtAcquireLockCommand : public detail::KivBasCommPipeProtNameCommand {
public:
    KivBasCommPipeProtAcquireLockCommand() : KivBasCommPipeProtNameCommand(KIV_COMM_ACQUIRE_LOCK_COMMAND) {}
    const KivBasStringBase<char>& GetLockName() const { return GetName(); }
};

// Same payload as the acquire command; nothing in it refers back to an earlier acquire except the
// lock's name.
class KivBasCommPipeProtReleaseLockCommand : public detail::KivBasCommPipeProtNameCommand {
public:
    KivBasCommPipeProtReleaseLockCommand() : KivBasCommPipeProtNameCommand(KIV_COMM_RELEASE_LOCK_COMMAND) {}
    const KivBasStringBase<char>& GetLockName() const { return GetName(); }
};
