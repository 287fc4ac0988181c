// Store ("KIVCOM") and notification ("KIVNOT") messages from an untrusted
// peer, loaded the way the store server, the store client and the watch server
// load them: the keyword through the loader, then the parameters of the class
// that keyword names. The first byte picks the protocol and the version. What
// loads must store, and what it stores must load and store to the same bytes;
// a message that took every byte stores back to exactly those bytes, or, with
// key parameters, to no more bytes (see CarriesSubItemMaps).
#include "fuzz/KivFuzzStoreMessages.h"
#include "base/server/KivBasCommMessageStorage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The first store protocol version whose changing messages carry state ids.
constexpr unsigned short FIRST_VERSION_WITH_STATE_IDS = 3;

using kiv_fuzz::MakeNotificationMessage;
using kiv_fuzz::MakeStoreMessage;

// The destroyed-item place holders are only read (their name skipped), never
// sent: they refuse to store.
bool Sendable(unsigned short keyword, bool notification)
{
    return !notification ||
           (keyword != KIV_COMM_NOT_ON_KEY_DESTROYED_DUMMY && keyword != KIV_COMM_NOT_ON_VALUE_DESTROYED_DUMMY);
}

// Below the state-id versions a read count of 0 travels as 65536; a 0 on the
// wire loads as 0 too, so that count has two wire forms and stores as 65536.
bool OneWireForm(const KivBasCommPipeProtMessage& message, unsigned short version)
{
    const auto* read = dynamic_cast<const KivBasCommPipeProtReadValueDataCommand*>(&message);
    return read == nullptr || version >= FIRST_VERSION_WITH_STATE_IDS || read->GetBytesToRead() != 0;
}

bool OneWireForm(const KivBasCommNotPipeProtMessage&, unsigned short) { return true; }

// The sub-item maps of key parameters load their entries in any order and
// keep the later of two with one name; they store in name order, once each.
bool CarriesSubItemMaps(const KivBasCommPipeProtMessage& message)
{
    return dynamic_cast<const KivBasCommPipeProtGetKeyParamsResponse*>(&message) != nullptr;
}

bool CarriesSubItemMaps(const KivBasCommNotPipeProtMessage& message)
{
    return dynamic_cast<const KivBasCommNotPipeProtOnKeyChangedMessage*>(&message) != nullptr;
}

bool Receive(detail::KivBasCommMessageStorage& storage, const uint8_t* data, size_t size)
{
    if (size == 0)
        return true;
    if (storage.PrepareReceivedData(static_cast<unsigned int>(size)) < 0)
        return false;
    std::memcpy(const_cast<unsigned char*>(storage.GetDataBuffer()), data, size);
    return true;
}

bool SameBytes(const detail::KivBasCommMessageStorage& storage, const uint8_t* data, size_t size)
{
    return storage.GetDataSize() == size && (size == 0 || std::memcmp(storage.GetDataBuffer(), data, size) == 0);
}

// Loads one message of the protocol from the bytes and checks its round trip.
template <class Protocol, class MakeMessage>
void Check(const uint8_t* data, size_t size, unsigned short version, bool notification, MakeMessage make)
{
    using Loader = typename Protocol::KivBasCommMessageLoader;
    detail::KivBasCommMessageStorage received;
    if (!Receive(received, data, size))
        return;
    Loader loader(received);
    loader.SetProtocolVersion(version);
    unsigned short keyword = 0;
    if (loader.LoadStoredKeyword(keyword) < 0)
        return;
    auto message = make(keyword, version);
    if (!message || loader.LoadParameters(keyword, *message) < 0)
        return;
    if (!Sendable(keyword, notification))
        return;
    const bool tookAll = received.WasAllDataRead() && OneWireForm(*message, version);

    detail::KivBasCommMessageStorage stored;
    if (message->StoreMessage(stored, version) < 0)
        std::abort();
    if (tookAll && !SameBytes(stored, data, size) &&
        !(CarriesSubItemMaps(*message) && stored.GetDataSize() <= size))
        std::abort();

    // What was stored loads again into a fresh message and stores the same.
    stored.ResetPositions();
    Loader again(stored);
    again.SetProtocolVersion(version);
    unsigned short storedKeyword = 0;
    if (again.LoadStoredKeyword(storedKeyword) < 0 || storedKeyword != keyword)
        std::abort();
    auto copy = make(storedKeyword, version);
    if (again.LoadParameters(storedKeyword, *copy) < 0 || !stored.WasAllDataRead())
        std::abort();
    detail::KivBasCommMessageStorage restored;
    if (copy->StoreMessage(restored, version) < 0 ||
        !SameBytes(restored, stored.GetDataBuffer(), stored.GetDataSize()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool notification = (data[0] & 0x80) != 0;
    const unsigned short version = static_cast<unsigned short>(data[0] % KIV_COMM_PROTOCOL_VERSION + 1);
    ++data;
    --size;
    if (notification)
        Check<KivBasCommNotificationPipeProtocol>(data, size, version, true, MakeNotificationMessage);
    else
        Check<KivBasCommPipeProtocol>(data, size, version, false, MakeStoreMessage);
    return 0;
}
