// The classes of the store and notification protocols by keyword, as the
// store server and client and the watch server pick them, for the fuzz
// targets that load those messages.
#pragma once

#include "base/comm/KivBasCommNotPipeProtMessages.h"
#include "base/comm/KivBasCommPipeProtMessages.h"

#include <memory>

namespace kiv_fuzz {

// The first store protocol version whose key records carry their locks map.
constexpr unsigned short FIRST_VERSION_WITH_LOCKS = 2;

// Returns the concrete type, so a caller can still set up the message through its own methods
// before the pointer converts to the protocol's base class. The caller owns the message, which has
// not loaded anything yet.
template <class Message>
std::unique_ptr<Message> Make()
{
    // A failed allocation throws instead of giving null, so a null from the two functions below
    // means just one thing: an unknown keyword.
    return std::make_unique<Message>();
}

// The store protocol's class for a keyword, as the server (commands) and the
// client (responses) pick it; null for a keyword neither knows.
inline std::unique_ptr<KivBasCommPipeProtMessage> MakeStoreMessage(unsigned short keyword, unsigned short version)
{
    // Commands and responses have separate keywords, so one switch covers both directions and the
    // caller need not say which side it plays. The version matters to a single case, the key
    // parameters response; the other classes are made the same way at every version.
    switch (keyword) {
    case KIV_COMM_GET_KEY_PARAMS_COMMAND: return Make<KivBasCommPipeProtGetKeyParamsCommand>();
    // The braces give response a scope of its own. Without them the later case labels would jump
    // past its initialisation, which C++ does not allow.
    case KIV_COMM_GET_KEY_PARAMS_RESPONSE: {
        auto response = Make<KivBasCommPipeProtGetKeyParamsResponse>();
        // Has to be set before the caller loads the message, since the keyword alone does not tell
        // whether the locks map is present. Version 1 gives false, and version 2 or higher gives
        // true. A caller must therefore pass the version it will also load the message with, or
        // the key record is set up for the other layout.
        response->GetKeyParameters().SetLocksIncluded(version >= FIRST_VERSION_WITH_LOCKS);
        // Returning the local by name moves it into a pointer to the base class, so ownership
        // passes to the caller without a copy.
        return response;
    }
    case KIV_COMM_ADD_SUB_KEY_COMMAND: return Make<KivBasCommPipeProtAddSubKeyCommand>();
    case KIV_COMM_ADD_SUB_KEY_RESPONSE: return Make<KivBasCommPipeProtAddSubKeyResponse>();
    case KIV_COMM_REMOVE_SUB_KEY_COMMAND: return Make<KivBasCommPipeProtRemoveSubKeyCommand>();
    case KIV_COMM_REMOVE_SUB_KEY_RESPONSE: return Make<KivBasCommPipeProtRemoveSubKeyResponse>();
    case KIV_COMM_ADD_VALUE_COMMAND: return Make<KivBasCommPipeProtAddValueCommand>();
    case KIV_COMM_ADD_VALUE_RESPONSE: return Make<KivBasCommPipeProtAddValueResponse>();
    case KIV_COMM_REMOVE_VALUE_COMMAND: return Make<KivBasCommPipeProtRemoveValueCommand>();
    case KIV_COMM_REMOVE_VALUE_RESPONSE: return Make<KivBasCommPipeProtRemoveValueResponse>();
    case KIV_COMM_ADD_CHANNEL_COMMAND: return Make<KivBasCommPipeProtAddChannelCommand>();
    case KIV_COMM_ADD_CHANNEL_RESPONSE: return Make<KivBasCommPipeProtAddChannelResponse>();
    case KIV_COMM_REMOVE_CHANNEL_COMMAND: return Make<KivBasCommPipeProtRemoveChannelCommand>();
    case KIV_COMM_REMOVE_CHANNEL_RESPONSE: return Make<KivBasCommPipeProtRemoveChannelResponse>();
    case KIV_COMM_GET_VALUE_PARAMS_COMMAND: return Make<KivBasCommPipeProtGetValueParamsCommand>();
    case KIV_COMM_GET_VALUE_PARAMS_RESPONSE: return Make<KivBasCommPipeProtGetValueParamsResponse>();
    case KIV_COMM_GET_VALUE_SIZE_COMMAND: return Make<KivBasCommPipeProtGetValueSizeCommand>();
    case KIV_COMM_GET_VALUE_SIZE_RESPONSE: return Make<KivBasCommPipeProtGetValueSizeResponse>();
    case KIV_COMM_SET_VALUE_SIZE_COMMAND: return Make<KivBasCommPipeProtSetValueSizeCommand>();
    case KIV_COMM_SET_VALUE_SIZE_RESPONSE: return Make<KivBasCommPipeProtSetValueSizeResponse>();
    case KIV_COMM_READ_VALUE_DATA_COMMAND: return Make<KivBasCommPipeProtReadValueDataCommand>();
    case KIV_COMM_READ_VALUE_DATA_RESPONSE: return Make<KivBasCommPipeProtReadValueDataResponse>();
    case KIV_COMM_WRITE_VALUE_DATA_COMMAND: return Make<KivBasCommPipeProtWriteValueDataCommand>();
    case KIV_COMM_WRITE_VALUE_DATA_RESPONSE: return Make<KivBasCommPipeProtWriteValueDataResponse>();
    case KIV_COMM_GET_CHANNEL_PARAMS_COMMAND: return Make<KivBasCommPipeProtGetChannelParamsCommand>();
    case KIV_COMM_GET_CHANNEL_PARAMS_RESPONSE: return Make<KivBasCommPipeProtGetChannelParamsResponse>();
    case KIV_COMM_REGISTER_KEY_WATCHER_COMMAND: return Make<KivBasCommPipeProtRegisterKeyWatcherCommand>();
    case KIV_COMM_REGISTER_KEY_WATCHER_RESPONSE: return Make<KivBasCommPipeProtRegisterKeyWatcherResponse>();
    case KIV_COMM_UNREGISTER_KEY_WATCHER_COMMAND: return Make<KivBasCommPipeProtUnregisterKeyWatcherCommand>();
    case KIV_COMM_UNREGISTER_KEY_WATCHER_RESPONSE: return Make<KivBasCommPipeProtUnregisterKeyWatcherResponse>();
    case KIV_COMM_REGISTER_VALUE_WATCHER_COMMAND: return Make<KivBasCommPipeProtRegisterValueWatcherCommand>();
    case KIV_COMM_REGISTER_VALUE_WATCHER_RESPONSE: return Make<KivBasCommPipeProtRegisterValueWatcherResponse>();
    case KIV_COMM_UNREGISTER_VALUE_WATCHER_COMMAND: return Make<KivBasCommPipeProtUnregisterValueWatcherCommand>();
    case KIV_COMM_UNREGISTER_VALUE_WATCHER_RESPONSE:
        return Make<KivBasCommPipeProtUnregisterValueWatcherResponse>();
    case KIV_COMM_ADD_LOCK_COMMAND: return Make<KivBasCommPipeProtAddLockCommand>();
    case KIV_COMM_ADD_LOCK_RESPONSE: return Make<KivBasCommPipeProtAddLockResponse>();
    case KIV_COMM_REMOVE_LOCK_COMMAND: return Make<KivBasCommPipeProtRemoveLockCommand>();
    case KIV_COMM_REMOVE_LOCK_RESPONSE: return Make<KivBasCommPipeProtRemoveLockResponse>();
    case KIV_COMM_ACQUIRE_LOCK_COMMAND: return Make<KivBasCommPipeProtAcquireLockCommand>();
    case KIV_COMM_ACQUIRE_LOCK_RESPONSE: return Make<KivBasCommPipeProtAcquireLockResponse>();
    case KIV_COMM_RELEASE_LOCK_COMMAND: return Make<KivBasCommPipeProtReleaseLockCommand>();
    case KIV_COMM_RELEASE_LOCK_RESPONSE: return Make<KivBasCommPipeProtReleaseLockResponse>();
    // These two keywords are shared with the notification protocol, but the classes belong to the
    // store protocol. The same keyword given to MakeNotificationMessage makes a different type, so
    // a caller has to choose the function by protocol, not by keyword.
    case detail::KIV_PIPE_KEYWORD_SUCCESS: return Make<KivBasCommPipeProtocol::SuccessMessage>();
    case detail::KIV_PIPE_KEYWORD_RESULT: return Make<KivBasCommPipeProtocol::ResultMessage>();
    // Arbitrary input bytes can hold a keyword without a case here, so callers must test for null
    // before they load anything. A new store message needs its own case above, or it ends here and
    // its class is not exercised through this function.
    default: return nullptr;
    }
}

// The notification protocol's class for a keyword, as the watch server and the
// store server's forwarder pick it.
inline std::unique_ptr<KivBasCommNotPipeProtMessage> MakeNotificationMessage(unsigned short keyword, unsigned short)
{
    // The version parameter is unnamed because no case depends on it. It keeps the parameter list
    // equal to that of MakeStoreMessage, so code written for either function can call both in the
    // same way.
    switch (keyword) {
    case KIV_COMM_NOT_ON_KEY_CHANGED: return Make<KivBasCommNotPipeProtOnKeyChangedMessage>();
    case KIV_COMM_NOT_ON_VALUE_CHANGED: return Make<KivBasCommNotPipeProtOnValueChangedMessage>();
    case KIV_COMM_NOT_ON_KEY_DESTROYED_DUMMY: return Make<KivBasCommNotPipeProtOnKeyDestroyedDummyMessage>();
    case KIV_COMM_NOT_ON_VALUE_DESTROYED_DUMMY: return Make<KivBasCommNotPipeProtOnValueDestroyedDummyMessage>();
    // The server name exchange is the one command and response pair in this switch; the four
    // change and destroyed messages above have a single class each.
    case KIV_COMM_NOT_SERVER_NAME_COMMAND: return Make<KivBasCommNotPipeProtServerNameMessageCommand>();
    case KIV_COMM_NOT_SERVER_NAME_RESPONSE: return Make<KivBasCommNotPipeProtServerNameMessageResponse>();
    // Same keywords as in MakeStoreMessage, here giving the notification protocol's own success
    // and result classes, which fit this function's base class.
    case detail::KIV_PIPE_KEYWORD_SUCCESS: return Make<KivBasCommNotificationPipeProtocol::SuccessMessage>();
    case detail::KIV_PIPE_KEYWORD_RESULT: return Make<KivBasCommNotificationPipeProtocol::ResultMessage>();
    // As in the store switch, an unknown keyword gives null and is not an error by itself; store
    // keywords get no special handling here.
    default: return nullptr;
    }
}

}  // namespace kiv_fuzz
