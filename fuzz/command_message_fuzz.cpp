// Command-protocol ("KIV_COMMAND") messages from an untrusted peer, and the
// statistic blobs a Statistic response carries. The first byte picks the
// message format (the known 1 and 2, and unknown ones that every load must
// refuse). A message that loads stores, loads again and stores the same
// bytes, and exactly the bytes it took; a blob that loads as the daemon's
// statistic stores back to the bytes it took and formats as text.
#include "component/KivCommandProtocolMessages.h"
#include "component/KivTcpdStatistic.h"
#include "base/server/KivBasCommMessageStorage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using Loader = KivCommandProtocol::KivBasCommMessageLoader;
using detail::KivBasCommMessageStorage;

// Formats 0 to this are tried: 1 and 2 exist, the rest must be refused.
constexpr unsigned short HIGHEST_FORMAT_TRIED = 3;

template <class Message>
std::unique_ptr<KivCommandProtocolMessage> Make()
{
    return std::make_unique<Message>();
}

// The class of each keyword, as the command channel (commands) and the
// command client (responses) pick it.
std::unique_ptr<KivCommandProtocolMessage> MakeMessage(unsigned short keyword)
{
    switch (keyword) {
    case KIV_COMMAND_STOP: return Make<KivCommandProtocolStopMessage>();
    case KIV_COMMAND_STOP_RESPONSE: return Make<KivCommandProtocolStopResponse>();
    case KIV_COMMAND_START: return Make<KivCommandProtocolStartMessage>();
    case KIV_COMMAND_START_RESPONSE: return Make<KivCommandProtocolStartResponse>();
    case KIV_COMMAND_STATISTIC: return Make<KivCommandProtocolStatisticMessage>();
    case KIV_COMMAND_STATISTIC_RESPONSE: return Make<KivCommandProtocolStatisticResponse>();
    case KIV_COMMAND_KILL: return Make<KivCommandProtocolKillMessage>();
    case KIV_COMMAND_KILL_RESPONSE: return Make<KivCommandProtocolKillResponse>();
    case KIV_COMMAND_RUN_UPDATE: return Make<KivCommandProtocolRunUpdateMessage>();
    case KIV_COMMAND_RUN_UPDATE_RESPONSE: return Make<KivCommandProtocolRunUpdateResponse>();
    case KIV_COMMAND_RESTART: return Make<KivCommandProtocolRestartMessage>();
    case KIV_COMMAND_RESTART_RESPONSE: return Make<KivCommandProtocolRestartResponse>();
    case KIV_COMMAND_RUN_PREVALENCE: return Make<KivCommandProtocolRunPrevalenceMessage>();
    case KIV_COMMAND_RUN_PREVALENCE_RESPONSE: return Make<KivCommandProtocolRunPrevalenceResponse>();
    case KIV_COMMAND_RELOAD_JOV: return Make<KivReloadJOVMessage>();
    case KIV_COMMAND_RELOAD_JOV_RESPONSE: return Make<KivReloadJOVResponse>();
    case KIV_COMMAND_JOV_VERSION: return Make<KivJOVVersionMessage>();
    case KIV_COMMAND_JOV_VERSION_RESPONSE: return Make<KivJOVVersionResponse>();
    case KIV_COMMAND_UBOD_LOAD: return Make<KivCommandProtocolUbodLoadMessage>();
    case KIV_COMMAND_UBOD_LOAD_RESPONSE: return Make<KivCommandProtocolUbodLoadResponse>();
    case KIV_COMMAND_UBOD_UNLOAD: return Make<KivCommandProtocolUbodUnloadMessage>();
    case KIV_COMMAND_UBOD_UNLOAD_RESPONSE: return Make<KivCommandProtocolUbodUnloadResponse>();
    case KIV_COMMAND_UBOD_RELOAD: return Make<KivCommandProtocolUbodReloadMessage>();
    case KIV_COMMAND_UBOD_RELOAD_RESPONSE: return Make<KivCommandProtocolUbodReloadResponse>();
    case KIV_COMMAND_UBOD_UBO_VERSION: return Make<KivCommandProtocolUbodUboVersionMessage>();
    case KIV_COMMAND_UBOD_UBO_VERSION_RESPONSE: return Make<KivCommandProtocolUbodUboVersionResponse>();
    case KIV_COMMAND_UBOD_SHM_GET: return Make<KivCommandProtocolUbodShmGetMessage>();
    case KIV_COMMAND_UBOD_SHM_GET_RESPONSE: return Make<KivCommandProtocolUbodShmGetResponse>();
    default: return nullptr;
    }
}

bool SameBytes(const KivBasCommMessageStorage& storage, const unsigned char* data, size_t size)
{
    return storage.GetDataSize() == size && (size == 0 || std::memcmp(storage.GetDataBuffer(), data, size) == 0);
}

// The blob as the daemon's statistic: what loads stores back to the bytes it
// took and formats as text.
void CheckStatistic(KivBasMemoryStream& blob)
{
    const unsigned char* data = blob.GetBuffer();
    const unsigned int size = blob.GetLength();
    KivTcpdStatistic statistic;
    if (statistic.Load(blob) < 0)
        return;
    long long taken = 0;
    KivBasMemoryStream out;
    if (blob.GetCurrentPosition(taken) < 0 || statistic.Store(out) < 0 || taken < 0 || static_cast<unsigned long long>(taken) > size ||
        out.GetLength() != static_cast<unsigned int>(taken) || std::memcmp(out.GetBuffer(), data, out.GetLength()) != 0)
        std::abort();
    KivBasStringBase<char> text;
    if (statistic.FormatText(text) < 0 || text.IsEmpty())
        std::abort();
}

void Check(const uint8_t* data, size_t size, unsigned short format)
{
    KivBasCommMessageStorage received;
    if (size != 0) {
        if (received.PrepareReceivedData(static_cast<unsigned int>(size)) < 0)
            return;
        std::memcpy(const_cast<unsigned char*>(received.GetDataBuffer()), data, size);
    }
    Loader loader(received);
    loader.SetProtocolVersion(format);
    unsigned short keyword = 0;
    if (loader.LoadStoredKeyword(keyword) < 0)
        return;
    auto message = MakeMessage(keyword);
    if (!message)
        return;
    const int loaded = loader.LoadParameters(keyword, *message);
    if (!detail::KivCommandFormatKnown(format)) {
        if (loaded != KIV_E_INVALID_ARG)
            std::abort();
        return;
    }
    if (loaded < 0)
        return;
    const bool tookAll = received.WasAllDataRead();
    if (keyword == KIV_COMMAND_STATISTIC_RESPONSE)
        CheckStatistic(static_cast<KivCommandProtocolStatisticResponse&>(*message).GetStatisticStream());

    KivBasCommMessageStorage stored;
    if (message->StoreMessage(stored, format) < 0)
        std::abort();
    if (tookAll && !SameBytes(stored, data, size))
        std::abort();
    stored.ResetPositions();
    Loader again(stored);
    again.SetProtocolVersion(format);
    unsigned short storedKeyword = 0;
    if (again.LoadStoredKeyword(storedKeyword) < 0 || storedKeyword != keyword)
        std::abort();
    auto copy = MakeMessage(keyword);
    if (again.LoadParameters(keyword, *copy) < 0 || !stored.WasAllDataRead())
        std::abort();
    KivBasCommMessageStorage restored;
    if (copy->StoreMessage(restored, format) < 0 || !SameBytes(restored, stored.GetDataBuffer(), stored.GetDataSize()))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned short format = static_cast<unsigned short>(data[0] % (HIGHEST_FORMAT_TRIED + 1));
    Check(data + 1, size - 1, format);
    // The same bytes as a statistic blob on their own.
    KivBasMemoryStream blob;
    blob.ConnectToBuffer(const_cast<unsigned char*>(data + 1), static_cast<unsigned>(size - 1),
                         static_cast<unsigned>(size - 1));
    CheckStatistic(blob);
    return 0;
}
