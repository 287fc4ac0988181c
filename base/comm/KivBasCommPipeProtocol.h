// The two pipe protocols of the store: "KIVCOM", on which clients send store
// commands to a store server, and "KIVNOT", on which a store server reports
// changes to a client's notification pipe.
#pragma once

#include "base/KivBasVector.h"
#include "base/server/KivBasCommMessageTransport.h"
#include "base/server/KivBasPipeProtocol.h"

extern const char* const KIV_BAS_COMM_PROTOCOL_ID;
extern const char* const KIV_BAS_COMM_NOTIFICATION_PROTOCOL_ID;

// Commands are odd; each response is its command's keyword plus one.
enum KivBasCommPipeProtocolKeyword : unsigned short {
    KIV_COMM_GET_KEY_PARAMS_COMMAND = 101,
    KIV_COMM_GET_KEY_PARAMS_RESPONSE = 102,
    KIV_COMM_ADD_SUB_KEY_COMMAND = 103,
    KIV_COMM_ADD_SUB_KEY_RESPONSE = 104,
    KIV_COMM_REMOVE_SUB_KEY_COMMAND = 105,
    KIV_COMM_REMOVE_SUB_KEY_RESPONSE = 106,
    KIV_COMM_ADD_VALUE_COMMAND = 107,
    KIV_COMM_ADD_VALUE_RESPONSE = 108,
    KIV_COMM_REMOVE_VALUE_COMMAND = 109,
    KIV_COMM_REMOVE_VALUE_RESPONSE = 110,
    KIV_COMM_ADD_CHANNEL_COMMAND = 111,
    KIV_COMM_ADD_CHANNEL_RESPONSE = 112,
    KIV_COMM_REMOVE_CHANNEL_COMMAND = 113,
    KIV_COMM_REMOVE_CHANNEL_RESPONSE = 114,
    KIV_COMM_GET_VALUE_PARAMS_COMMAND = 115,
    KIV_COMM_GET_VALUE_PARAMS_RESPONSE = 116,
    KIV_COMM_GET_VALUE_SIZE_COMMAND = 117,
    KIV_COMM_GET_VALUE_SIZE_RESPONSE = 118,
    KIV_COMM_SET_VALUE_SIZE_COMMAND = 119,
    KIV_COMM_SET_VALUE_SIZE_RESPONSE = 120,
    KIV_COMM_READ_VALUE_DATA_COMMAND = 121,
    KIV_COMM_READ_VALUE_DATA_RESPONSE = 122,
    KIV_COMM_WRITE_VALUE_DATA_COMMAND = 123,
    KIV_COMM_WRITE_VALUE_DATA_RESPONSE = 124,
    KIV_COMM_GET_CHANNEL_PARAMS_COMMAND = 125,
    KIV_COMM_GET_CHANNEL_PARAMS_RESPONSE = 126,
    KIV_COMM_REGISTER_KEY_WATCHER_COMMAND = 127,
    KIV_COMM_REGISTER_KEY_WATCHER_RESPONSE = 128,
    KIV_COMM_UNREGISTER_KEY_WATCHER_COMMAND = 129,
    KIV_COMM_UNREGISTER_KEY_WATCHER_RESPONSE = 130,
    KIV_COMM_REGISTER_VALUE_WATCHER_COMMAND = 131,
    KIV_COMM_REGISTER_VALUE_WATCHER_RESPONSE = 132,
    KIV_COMM_UNREGISTER_VALUE_WATCHER_COMMAND = 133,
    KIV_COMM_UNREGISTER_VALUE_WATCHER_RESPONSE = 134,
    KIV_COMM_ADD_LOCK_COMMAND = 135,
    KIV_COMM_ADD_LOCK_RESPONSE = 136,
    KIV_COMM_REMOVE_LOCK_COMMAND = 137,
    KIV_COMM_REMOVE_LOCK_RESPONSE = 138,
    KIV_COMM_ACQUIRE_LOCK_COMMAND = 139,
    KIV_COMM_ACQUIRE_LOCK_RESPONSE = 140,
    KIV_COMM_RELEASE_LOCK_COMMAND = 141,
    KIV_COMM_RELEASE_LOCK_RESPONSE = 142,
};

enum KivBasCommNotificationPipeProtocolKeyword : unsigned short {
    KIV_COMM_NOT_ON_KEY_CHANGED = 101,
    KIV_COMM_NOT_ON_VALUE_CHANGED = 102,
    KIV_COMM_NOT_ON_KEY_DESTROYED_DUMMY = 103,
    KIV_COMM_NOT_ON_VALUE_DESTROYED_DUMMY = 104,
    KIV_COMM_NOT_SERVER_NAME_COMMAND = 105,
    KIV_COMM_NOT_SERVER_NAME_RESPONSE = 106,
};

// The highest version both protocols speak.
constexpr unsigned short KIV_COMM_PROTOCOL_VERSION = 4;

using KivBasCommPipeProtocol = KivBasPipeProtocol<KIV_BAS_COMM_PROTOCOL_ID, KIV_PIPE_PROTOCOL_TYPE_DEFAULT,
                                                  KIV_PIPE_PROT_ENCRYPTION_XOR, KivBasCommPipeProtocolKeyword,
                                                  KIV_COMM_PROTOCOL_VERSION>;
using KivBasCommNotificationPipeProtocol =
    KivBasPipeProtocol<KIV_BAS_COMM_NOTIFICATION_PROTOCOL_ID, KIV_PIPE_PROTOCOL_TYPE_DEFAULT,
                       KIV_PIPE_PROT_ENCRYPTION_XOR, KivBasCommNotificationPipeProtocolKeyword,
                       KIV_COMM_PROTOCOL_VERSION>;

// Most value bytes one message may carry: no more than a frame can hold. A
// count beyond it is refused before anything is allocated.
constexpr unsigned int KIV_COMM_MAX_VALUE_DATA = detail::KivBasCommFrame::MAX_MESSAGE_SIZE;

namespace detail {
// First step of a value load from a stream that cannot tell its length.
constexpr unsigned int KIV_COMM_VALUE_LOAD_STEP = 64 * 1024;
// Value bytes as a count and the bytes. The load bounds the count by
// KIV_COMM_MAX_VALUE_DATA before it allocates and replaces data only when all
// bytes were read.
int KivBasCommStoreValueBytes(KivBasCommStream& stream, const KivBasVector<unsigned char>& data);
int KivBasCommLoadValueBytes(KivBasCommStream& stream, KivBasVector<unsigned char>& data);
}  // namespace detail
