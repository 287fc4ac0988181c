// Storing and loading the requests to the anti-spam daemon.
#include "tcpd/frontends/protocols/KivAntiSpamRequest.h"

#include "base/daemon/KivBasStreamToOtherProcess.h"

namespace {

// Bytes a load allocates ahead of the data that has really arrived.
constexpr unsigned int LOAD_CHUNK_SIZE = 4096;

}  // namespace

int KivAntiSpamScanBufferRequest::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    int result = KivAntiSpamMessage::StoreParameters(stream, version);
    if (KIV_SUCCEEDED(result))
        result = StoreSizeValue(stream, m_length);
    return KIV_FAILED(result) || m_length == 0 ? result : StoreByteArray(stream, m_data, m_length);
}

int KivAntiSpamScanBufferRequest::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    unsigned int size = 0;
    int result = KivAntiSpamMessage::LoadParameters(stream, version);
    if (KIV_SUCCEEDED(result))
        result = LoadBoundedSizeValue(stream, size, KivAntiSpamLimits::MAX_DATA_SIZE, 1);
    if (KIV_FAILED(result))
        return result;
    // Chunk by chunk: a size from the peer is only a claim, and a message
    // that has not fully arrived is parsed again with more bytes.
    KivBasVector<unsigned char> data;
    unsigned int loaded = 0;
    while (loaded < size) {
        const unsigned int chunk = size - loaded < LOAD_CHUNK_SIZE ? size - loaded : LOAD_CHUNK_SIZE;
        result = data.ResizeInternal(loaded + chunk, false);
        if (KIV_SUCCEEDED(result))
            result = LoadByteArray(stream, data.Data() + loaded, chunk);
        if (KIV_FAILED(result))
            return result;
        loaded += chunk;
    }
    m_received.Swap(data);
    return KIV_OK;
}

int KivAntiSpamScanStreamRequest::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    if (m_stream == nullptr)
        return KIV_E_INVALID_ARG;
    const int result = KivAntiSpamMessage::StoreParameters(stream, version);
    return KIV_FAILED(result) ? result : KivBasSendStreamToOtherProcess(*m_stream, stream);
}

int KivAntiSpamScanStreamRequest::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    int result = KivAntiSpamMessage::LoadParameters(stream, version);
    KivBasSeekableStream* received = nullptr;
    if (KIV_SUCCEEDED(result))
        result = KivBasReceiveStreamFromOtherProcess(received, stream);
    // Attach deletes the stream when it cannot hold it.
    return KIV_FAILED(result) ? result : m_received.Attach(received);
}
