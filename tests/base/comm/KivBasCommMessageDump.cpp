// Writes and reads the store and notification messages for an outside encoder:
// "store CASE VERSION" prints the bytes of a message built from the fixed
// content below; "load PROTOCOL KEYWORD VERSION HEX" loads the bytes into the
// class of that keyword and prints what the message stores again.
#include "base/comm/KivBasCommNotPipeProtMessages.h"
#include "base/comm/KivBasCommPipeProtMessages.h"

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using StoreMessage = KivBasCommPipeProtMessage;
using NotMessage = KivBasCommNotPipeProtMessage;

// Gives two lower-case digits per byte in buffer order, so 0x0A 0xFF becomes "0aff". No bytes
// become "-", which keeps a word in that place of the answer line; Unhex takes the same "-" back
// as no bytes.
std::string Hex(const unsigned char* data, unsigned int size)
{
    std::string text;
    // Room for two digits and the terminating null; %02x of one byte never needs more.
    char digits[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", data[i]);
        text += digits;
    }
    return text.empty() ? "-" : text;
}

// Formats a result as eight upper-case digits with leading zeros. The cast to unsigned shows a
// negative code by its bit pattern: kFailure prints as "E0010002".
std::string Code(int code)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
    return text;
}

// ---- the fixed content; the encoder builds the same

const KivBasCommContentStateId kStateId(0x01020304u);
// Without a terminating null, so sizeof kData is 5, the count the cases below pass along with it.
const unsigned char kData[] = {'h', 'e', 'l', 'l', 'o'};

// Ends the process with status 2 when a step of building the content fails, so no answer line is
// printed for a half-built message. The reason goes to cerr, because cout carries only the answers
// that the caller reads.
void Check(int result)
{
    if (KIV_FAILED(result)) {
        std::cerr << "building the content failed: " << Code(result) << '\n';
        std::exit(2);
    }
}

// Builds the two-entry access list shared by the key, value and channel parameters. A change here
// changes the bytes of each message that carries one of these, and the outside encoder has to
// follow. The first entry leaves accessFlags as its constructor set it; the second sets all three
// fields.
void Acl(KivBasCommAssociativeMemoryAccessControlListParameters& acl)
{
    KivBasSecurityDescriptor::EntryVector entries;
    KivBasSecurityDescriptor::AccessControlEntry entry;
    entry.entity = KivBasSecurityDescriptor::EntityOwner;
    entry.rights = KivBasFlags<KivBasSecurityDescriptor::Right>(6u);
    Check(entries.PushBack(entry));
    // Wider than a byte: only the low 8 bits travel.
    entry.entity = static_cast<KivBasSecurityDescriptor::Entity>(0x180u);
    // Also wider than a byte: 0x114 has 0x14 in its low 8 bits, as 0x180 above has 0x80.
    entry.rights = KivBasFlags<KivBasSecurityDescriptor::Right>(0x114u);
    entry.accessFlags = 7;
    Check(entries.PushBack(entry));
    Check(acl.Initialize(entries));
}

// Adds one name with its pipe to a map. The key and the connection are built anew on each call, so
// nothing from an earlier entry carries over, and each of the three steps is checked.
void Put(KivBasCommAssociativeMemorySubItemParametersMap& map, const char* name, const char* pipe)
{
    KivBasPersistentString key;
    Check(key.Assign(name));
    KivBasCommConnectionParameters connection;
    Check(connection.SetPipeConnection(pipe));
    Check(map.Insert(key, connection));
}

// Fills the key with two sub keys, two values and one lock, each group from a map of its own.
// KeyParams serves the key responses of StoreCase and the key change message of NotCase.
void KeyParams(KivBasCommAssociativeMemoryKeyParameters& params)
{
    KivBasCommAssociativeMemorySubItemParametersMap map;
    KivBasCommAssociativeMemoryAccessControlListParameters acl;
    Acl(acl);
    Check(params.SetAccessControlListParameters(acl));
    // The insertion order is chosen to matter: "a" before "B" is reversed by a plain byte
    // comparison but kept by one that ignores case. The bytes therefore show which order the map
    // writes.
    Put(map, "a", "PA");
    Put(map, "B", "PB");
    Check(params.SetSubKeys(map));
    KivBasCommAssociativeMemorySubItemParametersMap values;
    // "abc" goes in before its own prefix "ab", so the bytes also show how names of different
    // length are ordered.
    Put(values, "abc", "PW");
    Put(values, "ab", "PV");
    Check(params.SetValues(values));
    KivBasCommAssociativeMemorySubItemParametersMap locks;
    Put(locks, "L", "PL");
    Check(params.SetLocks(locks));
}

void ValueParams(KivBasCommAssociativeMemoryValueParameters& params)
{
    KivBasCommAssociativeMemoryAccessControlListParameters acl;
    Acl(acl);
    Check(params.SetAccessControlListParameters(acl));
    // 0x1FF needs nine bits, so the bytes show how much of the type gets through; a single byte
    // would keep 0xFF.
    params.SetType(0x1FF);
}

// Same access list as for a key or a value, plus a small type and a pipe name, which the value
// parameters do not have.
void ChannelParams(KivBasCommAssociativeMemoryChannelParameters& params)
{
    KivBasCommAssociativeMemoryAccessControlListParameters acl;
    Acl(acl);
    Check(params.SetAccessControlListParameters(acl));
    params.SetType(3);
    Check(params.SetPipeName("chanpipe"));
}

// The one item that all four add commands carry. Its name "Child" is also the one the remove
// commands ask for.
void SubItem(KivBasCommAssociativeMemorySubItemParameters& item)
{
    KivBasCommConnectionParameters connection;
    Check(connection.SetPipeConnection("P1"));
    Check(item.Assign("Child", connection));
}

// The failing result used by every "_err" case. The top bit is set, so as an int it is negative;
// the cast keeps the bit pattern that Code prints.
constexpr int kFailure = static_cast<int>(0xE0010002u);

// Creates a message and lets fill set it up while its concrete type is still known, since each
// class has its own SetParameters; the callers return the pointer as one to the base class.
// Without fill the message stays as constructed, which is how the messages without parameters are
// made.
template <class M>
std::unique_ptr<M> Make(const std::function<void(M&)>& fill = nullptr)
{
    auto message = std::make_unique<M>();
    if (fill) {
        fill(*message);
    }
    return message;
}

// For messages whose only parameter is a path. The lambda keeps just the pointer, which is enough
// because Make runs it before returning.
template <class M>
std::unique_ptr<M> Named(const char* name)
{
    return Make<M>([name](M& m) { Check(m.SetParameters(name)); });
}

// The same for responses that carry nothing but a result code; the codeOnly table in StoreCase is
// made of these.
template <class M>
std::unique_ptr<M> Coded(int code)
{
    return Make<M>([code](M& m) { Check(m.SetParameters(code)); });
}

// Cases of the store protocol, by name; version-dependent content takes v.
std::unique_ptr<StoreMessage> StoreCase(const std::string& name, unsigned short v)
{
    // Built on every call, before the name is looked at, so a failure in KeyParams ends the
    // program whichever case was asked for.
    KivBasCommAssociativeMemoryKeyParameters key;
    KeyParams(key);
    if (name == "get_key_params_cmd")
        return Named<KivBasCommPipeProtGetKeyParamsCommand>("/K/sub");
    // The third argument is false for version 1 and true from version 2 on. StoreForKeyword
    // applies the same test to the locks flag before loading, and the two must stay in step for
    // the bytes to be read back.
    if (name == "get_key_params_resp_ok")
        return Make<KivBasCommPipeProtGetKeyParamsResponse>(
            [&](auto& m) { Check(m.SetParameters(0, &key, v > 1, &kStateId)); });
    // Passes the same key and state id as the good case, so the bytes show what the message does
    // with content that comes beside a failing code.
    if (name == "get_key_params_resp_err")
        return Make<KivBasCommPipeProtGetKeyParamsResponse>(
            [&](auto& m) { Check(m.SetParameters(kFailure, &key, v > 1, &kStateId)); });
    KivBasCommAssociativeMemorySubItemParameters item;
    SubItem(item);
    // A generic lambda, because the four add commands are different classes that take the same
    // arguments. The parameters are set through the concrete type, and only then is the pointer
    // moved into one to the base class. The remove and watch helpers work the same way.
    auto add = [&](auto message) {
        Check(message->SetParameters("/K", item));
        return std::unique_ptr<StoreMessage>(std::move(message));
    };
    // Only the name of the item is needed here, not its connection.
    auto remove = [&](auto message) {
        Check(message->SetParameters("/K", "Child"));
        return std::unique_ptr<StoreMessage>(std::move(message));
    };
    // Registering and unregistering take the same pair, a path and the name of a notification
    // pipe, so one helper serves the key and the value watchers.
    auto watch = [&](auto message) {
        Check(message->SetParameters("/K/v", "notify-pipe"));
        return std::unique_ptr<StoreMessage>(std::move(message));
    };
    if (name == "add_sub_key_cmd")
        return add(std::make_unique<KivBasCommPipeProtAddSubKeyCommand>());
    if (name == "add_value_cmd")
        return add(std::make_unique<KivBasCommPipeProtAddValueCommand>());
    if (name == "add_channel_cmd")
        return add(std::make_unique<KivBasCommPipeProtAddChannelCommand>());
    if (name == "add_lock_cmd")
        return add(std::make_unique<KivBasCommPipeProtAddLockCommand>());
    if (name == "remove_sub_key_cmd")
        return remove(std::make_unique<KivBasCommPipeProtRemoveSubKeyCommand>());
    if (name == "remove_value_cmd")
        return remove(std::make_unique<KivBasCommPipeProtRemoveValueCommand>());
    if (name == "remove_channel_cmd")
        return remove(std::make_unique<KivBasCommPipeProtRemoveChannelCommand>());
    if (name == "remove_lock_cmd")
        return remove(std::make_unique<KivBasCommPipeProtRemoveLockCommand>());
    if (name == "register_key_watcher_cmd")
        return watch(std::make_unique<KivBasCommPipeProtRegisterKeyWatcherCommand>());
    if (name == "unregister_key_watcher_cmd")
        return watch(std::make_unique<KivBasCommPipeProtUnregisterKeyWatcherCommand>());
    if (name == "register_value_watcher_cmd")
        return watch(std::make_unique<KivBasCommPipeProtRegisterValueWatcherCommand>());
    if (name == "unregister_value_watcher_cmd")
        return watch(std::make_unique<KivBasCommPipeProtUnregisterValueWatcherCommand>());
    // Code-only responses: "<name>_resp_ok" and "<name>_resp_err".
    using CodeMaker = std::function<std::unique_ptr<StoreMessage>(int)>;
    // Static, so the table is built once, on the first call that gets this far. A new response
    // that has only a code needs one entry here and gets both its "_resp_ok" and its "_resp_err"
    // case from the loop below.
    static const std::map<std::string, CodeMaker> codeOnly = {
        {"add_sub_key", [](int c) { return Coded<KivBasCommPipeProtAddSubKeyResponse>(c); }},
        {"remove_sub_key", [](int c) { return Coded<KivBasCommPipeProtRemoveSubKeyResponse>(c); }},
        {"add_value", [](int c) { return Coded<KivBasCommPipeProtAddValueResponse>(c); }},
        {"remove_value", [](int c) { return Coded<KivBasCommPipeProtRemoveValueResponse>(c); }},
        {"add_channel", [](int c) { return Coded<KivBasCommPipeProtAddChannelResponse>(c); }},
        {"remove_channel", [](int c) { return Coded<KivBasCommPipeProtRemoveChannelResponse>(c); }},
        {"add_lock", [](int c) { return Coded<KivBasCommPipeProtAddLockResponse>(c); }},
        {"remove_lock", [](int c) { return Coded<KivBasCommPipeProtRemoveLockResponse>(c); }},
        {"acquire_lock", [](int c) { return Coded<KivBasCommPipeProtAcquireLockResponse>(c); }},
        {"release_lock", [](int c) { return Coded<KivBasCommPipeProtReleaseLockResponse>(c); }},
        {"register_key_watcher", [](int c) { return Coded<KivBasCommPipeProtRegisterKeyWatcherResponse>(c); }},
        {"unregister_key_watcher", [](int c) { return Coded<KivBasCommPipeProtUnregisterKeyWatcherResponse>(c); }},
        {"register_value_watcher", [](int c) { return Coded<KivBasCommPipeProtRegisterValueWatcherResponse>(c); }},
        {"unregister_value_watcher",
         [](int c) { return Coded<KivBasCommPipeProtUnregisterValueWatcherResponse>(c); }},
    };
    // The whole name is compared, not just its start, so the order of the map has no influence.
    // "add_lock_resp_err", for example, matches only prefix "add_lock" and calls its maker with
    // kFailure.
    for (const auto& [prefix, maker] : codeOnly) {
        if (name == prefix + "_resp_ok")
            return maker(0);
        if (name == prefix + "_resp_err")
            return maker(kFailure);
    }
    KivBasCommAssociativeMemoryValueParameters value;
    ValueParams(value);
    KivBasCommAssociativeMemoryChannelParameters channel;
    ChannelParams(channel);
    // Lets one branch below serve both outcomes of a response: "get_value_size_resp_err" gets
    // kFailure, and a name with any other ending gets 0. The branches that use it therefore test
    // only the start of the name.
    const int code = name.ends_with("_err") ? kFailure : 0;
    if (name == "get_value_params_cmd")
        return Named<KivBasCommPipeProtGetValueParamsCommand>("/K/v");
    if (name.starts_with("get_value_params_resp"))
        return Make<KivBasCommPipeProtGetValueParamsResponse>([&](auto& m) { Check(m.SetParameters(code, &value)); });
    if (name == "get_value_size_cmd")
        return Named<KivBasCommPipeProtGetValueSizeCommand>("/K/v");
    // 0x123456789 needs 33 bits, so a size cut to 32 bits would show up as 0x23456789.
    if (name.starts_with("get_value_size_resp"))
        return Make<KivBasCommPipeProtGetValueSizeResponse>(
            [&](auto& m) { Check(m.SetParameters(code, 0x123456789LL, &kStateId)); });
    if (name == "set_value_size_cmd")
        return Make<KivBasCommPipeProtSetValueSizeCommand>(
            [&](auto& m) { Check(m.SetParameters("/K/v", 77, &kStateId)); });
    if (name.starts_with("set_value_size_resp"))
        return Make<KivBasCommPipeProtSetValueSizeResponse>([&](auto& m) { Check(m.SetParameters(code, kStateId)); });
    // The suffix of the case name is the last argument, 0 here and 5 in the next case. That one
    // also passes -1 before it, so a negative number is stored as well.
    if (name == "read_value_data_cmd_0")
        return Make<KivBasCommPipeProtReadValueDataCommand>([&](auto& m) { Check(m.SetParameters("/K/v", 9, 0)); });
    if (name == "read_value_data_cmd_5")
        return Make<KivBasCommPipeProtReadValueDataCommand>([&](auto& m) { Check(m.SetParameters("/K/v", -1, 5)); });
    // All five bytes of kData, with a state id.
    if (name == "read_value_data_resp_ok")
        return Make<KivBasCommPipeProtReadValueDataResponse>(
            [&](auto& m) { Check(m.SetParameters(0, sizeof kData, kData, &kStateId)); });
    // Zero bytes and a null pointer, but still a good result. Detail tells on loading whether the
    // data pointer is null or set.
    if (name == "read_value_data_resp_empty")
        return Make<KivBasCommPipeProtReadValueDataResponse>(
            [&](auto& m) { Check(m.SetParameters(0, 0, nullptr, &kStateId)); });
    // Has data and a state id in spite of the failing code, as the failing key response does.
    if (name == "read_value_data_resp_err")
        return Make<KivBasCommPipeProtReadValueDataResponse>(
            [&](auto& m) { Check(m.SetParameters(kFailure, sizeof kData, kData, &kStateId)); });
    // Takes the first three bytes of kData, "hel", and no state id. The empty case below is the
    // reverse, with a state id and no data, so the pair covers a null and a set pointer for both
    // arguments.
    if (name == "write_value_data_cmd")
        return Make<KivBasCommPipeProtWriteValueDataCommand>(
            [&](auto& m) { Check(m.SetParameters("/K/v", 0x10, 3, kData, nullptr)); });
    if (name == "write_value_data_cmd_empty")
        return Make<KivBasCommPipeProtWriteValueDataCommand>(
            [&](auto& m) { Check(m.SetParameters("/K/v", 0, 0, nullptr, &kStateId)); });
    // The 3 matches the number of bytes in write_value_data_cmd.
    if (name.starts_with("write_value_data_resp"))
        return Make<KivBasCommPipeProtWriteValueDataResponse>([&](auto& m) { Check(m.SetParameters(code, 3, kStateId)); });
    if (name == "get_channel_params_cmd")
        return Named<KivBasCommPipeProtGetChannelParamsCommand>("/K/c");
    if (name.starts_with("get_channel_params_resp"))
        return Make<KivBasCommPipeProtGetChannelParamsResponse>(
            [&](auto& m) { Check(m.SetParameters(code, &channel)); });
    if (name == "acquire_lock_cmd")
        return Named<KivBasCommPipeProtAcquireLockCommand>("/K/l");
    if (name == "release_lock_cmd")
        return Named<KivBasCommPipeProtReleaseLockCommand>("/K/l");
    // No case has this name; main answers "unknown".
    return nullptr;
}

// The counterpart of StoreCase for notifications. It takes no version because none of the content
// here depends on it; the version comes in only when StoreLine stores the message.
std::unique_ptr<NotMessage> NotCase(const std::string& name)
{
    if (name == "not_key_changed")
        return Make<KivBasCommNotPipeProtOnKeyChangedMessage>(
            [](auto& m) {
                // Built inside the lambda, so this content is made only when this case is asked
                // for, unlike the key in StoreCase.
                KivBasCommAssociativeMemoryKeyParameters key;
                KeyParams(key);
                Check(m.SetParameters("/K", key, kStateId));
            });
    if (name == "not_value_changed")
        return Make<KivBasCommNotPipeProtOnValueChangedMessage>(
            [](auto& m) {
                KivBasCommAssociativeMemoryValueParameters value;
                ValueParams(value);
                Check(m.SetParameters("/K/v", value, sizeof kData, kData, kStateId));
            });
    if (name == "not_value_changed_empty")
        return Make<KivBasCommNotPipeProtOnValueChangedMessage>(
            [](auto& m) {
                KivBasCommAssociativeMemoryValueParameters value;
                ValueParams(value);
                // Same value parameters and state id as the case above, but with no bytes, so the
                // two differ only in the data.
                Check(m.SetParameters("/K/v", value, 0, nullptr, kStateId));
            });
    // Nothing to fill in: this message, the next one and the server name response are stored just
    // as constructed.
    if (name == "not_key_destroyed")
        return Make<KivBasCommNotPipeProtOnKeyDestroyedDummyMessage>();
    if (name == "not_value_destroyed")
        return Make<KivBasCommNotPipeProtOnValueDestroyedDummyMessage>();
    if (name == "not_server_name_cmd")
        return Make<KivBasCommNotPipeProtServerNameMessageCommand>([](auto& m) { Check(m.SetParameters("srv-pipe")); });
    if (name == "not_server_name_resp")
        return Make<KivBasCommNotPipeProtServerNameMessageResponse>();
    return nullptr;
}

// ---- loading: one object of the class that owns a keyword

std::unique_ptr<StoreMessage> StoreForKeyword(unsigned short keyword, unsigned short version)
{
    // The keywords run from 101 to 142 without a gap, each odd one a command and the even one
    // after it the response: 139 acquires a lock and 140 answers. The notifications reuse 101 to
    // 106 for other classes, so the protocol has to be known before the keyword means anything.
    switch (keyword) {
    case 101: return std::make_unique<KivBasCommPipeProtGetKeyParamsCommand>();
    case 102: {
        auto m = std::make_unique<KivBasCommPipeProtGetKeyParamsResponse>();
        // The flag has to be set before LoadLine calls LoadMessage, with the same version test as
        // in StoreCase. This is the only class that needs preparing; the others are loaded as
        // constructed.
        m->GetKeyParameters().SetLocksIncluded(version > 1);
        return m;
    }
    case 103: return std::make_unique<KivBasCommPipeProtAddSubKeyCommand>();
    case 104: return std::make_unique<KivBasCommPipeProtAddSubKeyResponse>();
    case 105: return std::make_unique<KivBasCommPipeProtRemoveSubKeyCommand>();
    case 106: return std::make_unique<KivBasCommPipeProtRemoveSubKeyResponse>();
    case 107: return std::make_unique<KivBasCommPipeProtAddValueCommand>();
    case 108: return std::make_unique<KivBasCommPipeProtAddValueResponse>();
    case 109: return std::make_unique<KivBasCommPipeProtRemoveValueCommand>();
    case 110: return std::make_unique<KivBasCommPipeProtRemoveValueResponse>();
    case 111: return std::make_unique<KivBasCommPipeProtAddChannelCommand>();
    case 112: return std::make_unique<KivBasCommPipeProtAddChannelResponse>();
    case 113: return std::make_unique<KivBasCommPipeProtRemoveChannelCommand>();
    case 114: return std::make_unique<KivBasCommPipeProtRemoveChannelResponse>();
    case 115: return std::make_unique<KivBasCommPipeProtGetValueParamsCommand>();
    case 116: return std::make_unique<KivBasCommPipeProtGetValueParamsResponse>();
    case 117: return std::make_unique<KivBasCommPipeProtGetValueSizeCommand>();
    case 118: return std::make_unique<KivBasCommPipeProtGetValueSizeResponse>();
    case 119: return std::make_unique<KivBasCommPipeProtSetValueSizeCommand>();
    case 120: return std::make_unique<KivBasCommPipeProtSetValueSizeResponse>();
    case 121: return std::make_unique<KivBasCommPipeProtReadValueDataCommand>();
    case 122: return std::make_unique<KivBasCommPipeProtReadValueDataResponse>();
    case 123: return std::make_unique<KivBasCommPipeProtWriteValueDataCommand>();
    case 124: return std::make_unique<KivBasCommPipeProtWriteValueDataResponse>();
    case 125: return std::make_unique<KivBasCommPipeProtGetChannelParamsCommand>();
    case 126: return std::make_unique<KivBasCommPipeProtGetChannelParamsResponse>();
    case 127: return std::make_unique<KivBasCommPipeProtRegisterKeyWatcherCommand>();
    case 128: return std::make_unique<KivBasCommPipeProtRegisterKeyWatcherResponse>();
    case 129: return std::make_unique<KivBasCommPipeProtUnregisterKeyWatcherCommand>();
    case 130: return std::make_unique<KivBasCommPipeProtUnregisterKeyWatcherResponse>();
    case 131: return std::make_unique<KivBasCommPipeProtRegisterValueWatcherCommand>();
    case 132: return std::make_unique<KivBasCommPipeProtRegisterValueWatcherResponse>();
    case 133: return std::make_unique<KivBasCommPipeProtUnregisterValueWatcherCommand>();
    case 134: return std::make_unique<KivBasCommPipeProtUnregisterValueWatcherResponse>();
    case 135: return std::make_unique<KivBasCommPipeProtAddLockCommand>();
    case 136: return std::make_unique<KivBasCommPipeProtAddLockResponse>();
    case 137: return std::make_unique<KivBasCommPipeProtRemoveLockCommand>();
    case 138: return std::make_unique<KivBasCommPipeProtRemoveLockResponse>();
    case 139: return std::make_unique<KivBasCommPipeProtAcquireLockCommand>();
    case 140: return std::make_unique<KivBasCommPipeProtAcquireLockResponse>();
    case 141: return std::make_unique<KivBasCommPipeProtReleaseLockCommand>();
    case 142: return std::make_unique<KivBasCommPipeProtReleaseLockResponse>();
    // An unlisted keyword gives null, which main reports as "unknown".
    default: return nullptr;
    }
}

// Has its own numbering: 101 is the key change message here but the command for key parameters in
// StoreForKeyword.
std::unique_ptr<NotMessage> NotForKeyword(unsigned short keyword)
{
    switch (keyword) {
    case 101: return std::make_unique<KivBasCommNotPipeProtOnKeyChangedMessage>();
    case 102: return std::make_unique<KivBasCommNotPipeProtOnValueChangedMessage>();
    case 103: return std::make_unique<KivBasCommNotPipeProtOnKeyDestroyedDummyMessage>();
    case 104: return std::make_unique<KivBasCommNotPipeProtOnValueDestroyedDummyMessage>();
    case 105: return std::make_unique<KivBasCommNotPipeProtServerNameMessageCommand>();
    case 106: return std::make_unique<KivBasCommNotPipeProtServerNameMessageResponse>();
    default: return nullptr;
    }
}

// Fields that the stored bytes do not show once read back.
template <class M>
std::string Detail(const M& message)
{
    // The message arrives as its base class, so the concrete type is found at run time. A class
    // that matches neither cast adds nothing to the line.
    if (auto* read = dynamic_cast<const KivBasCommPipeProtReadValueDataCommand*>(&message))
        return " count=" + std::to_string(read->GetBytesToRead());
    // A null pointer and a set one can both go with zero bytes, so the pointer itself is reported.
    if (auto* data = dynamic_cast<const KivBasCommPipeProtReadValueDataResponse*>(&message))
        return std::string(" data=") + (data->GetData() == nullptr ? "null" : "set");
    return "";
}

// Stores the message into a fresh storage and gives "ok" with the bytes, or "err" with the code.
// On failure whatever was already written is dropped. A message that stores no bytes gives "ok -".
template <class M>
std::string StoreLine(const M& message, unsigned short version)
{
    detail::KivBasCommMessageStorage storage;
    const int result = message.StoreMessage(storage, version);
    if (KIV_FAILED(result))
        return "err " + Code(result);
    return "ok " + Hex(storage.GetDataBuffer(), storage.GetDataSize());
}

// Loads the bytes, then stores the message again, so the caller can compare what went in with what
// came out. The two failures before the second store read differently: "err write" means the input
// never reached the message, "err" with a code means LoadMessage refused it.
template <class M>
std::string LoadLine(M& message, unsigned short version, const std::vector<unsigned char>& bytes)
{
    detail::KivBasCommMessageStorage storage;
    // With no bytes the write is skipped and the message is loaded from an empty storage, which
    // tests how it takes missing input.
    if (!bytes.empty() && KIV_FAILED(storage.Write(bytes.data(), static_cast<unsigned int>(bytes.size()))))
        return "err write";
    // Needed between writing and loading, so that LoadMessage reads from the start of the bytes
    // just written.
    storage.ResetPositions();
    const int result = message.LoadMessage(storage, version);
    if (KIV_FAILED(result))
        return "err " + Code(result);
    // StoreLine uses a storage of its own, so WasAllDataRead still speaks of the loaded input; "
    // unread" marks bytes left behind the message. A full line can look like "ok 0a unread
    // count=5". If the second store fails, the line starts with "err" although the loading worked.
    return StoreLine(message, version) + (storage.WasAllDataRead() ? "" : " unread") + Detail(message);
}

// The reverse of Hex: "0aff" gives 0x0A and 0xFF, and "-" or an empty text gives no bytes. A
// single digit at the end is ignored, so "0af" gives just 0x0A. The text has to be hex digits,
// since stoul throws on a pair such as "zz".
std::vector<unsigned char> Unhex(const std::string& text)
{
    std::vector<unsigned char> bytes;
    for (size_t i = 0; text != "-" && i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

// Answers each request line with one line, in the same order, until the input ends, so a caller
// can match them by position. As cin is tied to cout, waiting answers are flushed before the
// program blocks for more input.
int main()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (verb == "store") {
            std::string name;
            // Stays 0 when the line has no version word.
            unsigned short version = 0;
            words >> name >> version;
            // The prefix alone picks the protocol. The two branches look alike but hold pointers
            // to different base classes, which is why StoreLine and LoadLine are templates.
            if (name.starts_with("not_")) {
                auto message = NotCase(name);
                std::cout << (message ? StoreLine(*message, version) : "unknown") << '\n';
            } else {
                auto message = StoreCase(name, version);
                std::cout << (message ? StoreLine(*message, version) : "unknown") << '\n';
            }
        } else if (verb == "load") {
            std::string protocol, hex;
            unsigned short keyword = 0, version = 0;
            words >> protocol >> keyword >> version >> hex;
            // A missing hex word leaves an empty string, which counts as no bytes just like "-".
            const std::vector<unsigned char> bytes = Unhex(hex);
            // Any other protocol word is taken as the store protocol.
            if (protocol == "not") {
                auto message = NotForKeyword(keyword);
                std::cout << (message ? LoadLine(*message, version, bytes) : "unknown") << '\n';
            } else {
                auto message = StoreForKeyword(keyword, version);
                std::cout << (message ? LoadLine(*message, version, bytes) : "unknown") << '\n';
            }
        } else {
            // Also reached for an empty line, so even that gets its answer and the count of lines
            // stays equal.
            std::cout << "unknown\n";
        }
    }
    return 0;
}
