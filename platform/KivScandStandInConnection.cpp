// The stand-in's protocol end: records, answers and queues the responses of
// each request; a connection sends one response at a time.
#include "platform/KivScandStandInConnection.h"

#include <new>
#include <string>
#include <vector>

#include "platform/KivStandInDelay.h"
#include "tcpd/frontends/protocols/KivScandRequest.h"

KivScandStandInConnection::KivScandStandInConnection(const KivScandStandInContext& context)
    : KivStandInConnection<KivScandPipeProtocol>(context.record), m_context(context)
{
}

int KivScandStandInConnection::OnProtocolMessage(Loader& loader)
{
    unsigned short keyword = 0;
    int result = loader.LoadStoredKeyword(keyword);
    if (KIV_FAILED(result))
        return result;
    if (keyword == KIV_SCAND_SCAN_FILE_REQUEST) {
        KivScandScanFileRequest request;
        result = LoadRequest(loader, keyword, request);
        if (KIV_FAILED(result))
            return result;
        const char* path = request.GetPath();
        return Answer(request.GetRequestId(), &path, 1);
    }
    if (keyword == KIV_SCAND_SCAN_PATHS_REQUEST) {
        KivScandScanPathsRequest request;
        result = LoadRequest(loader, keyword, request);
        if (KIV_FAILED(result))
            return result;
        std::vector<const char*> paths;
        for (unsigned int i = 0; i < request.GetPathCount(); ++i)
            paths.push_back(request.GetPath(i));
        return Answer(request.GetRequestId(), paths.data(), request.GetPathCount());
    }
    // Handshake keywords and messages a scan daemon never takes end the connection.
    m_context.record.Add("REFUSED " + std::to_string(keyword));
    return KIV_E_UNKNOWN_KEYWORD;
}

int KivScandStandInConnection::LoadRequest(Loader& loader, unsigned short keyword, KivScandMessage& request)
{
    const int result = loader.LoadParameters(keyword, request);
    // Unframed, the storage holds exactly the message once it loads.
    if (KIV_SUCCEEDED(result)) {
        const detail::KivBasCommMessageStorage& storage = loader.GetStorage();
        m_context.record.AddBytes("RECEIVED", storage.GetDataBuffer(), storage.GetDataSize());
    }
    return result;
}

int KivScandStandInConnection::QueuePartials(unsigned int id, const std::string& path)
{
    auto partials = m_context.settings.partials.find(path);
    if (partials == m_context.settings.partials.end())
        partials = m_context.settings.partials.find(KivScandStandInSettings::EVERY_PATH);
    if (partials == m_context.settings.partials.end())
        return KIV_OK;
    for (const std::string& detection : partials->second) {
        const int result = QueuePartial(id, path, detection);
        if (KIV_FAILED(result))
            return result;
    }
    return KIV_OK;
}

int KivScandStandInConnection::QueuePartial(unsigned int id, const std::string& path, const std::string& detection)
{
    Response response(new (std::nothrow) KivScandOnObjResultPartialResponse);
    if (!response)
        return KIV_E_OUT_OF_MEMORY;
    KivScandOnObjResultPartialResponse& partial = static_cast<KivScandOnObjResultPartialResponse&>(*response);
    partial.SetRequestId(id);
    if (!detection.empty()) {
        const int result = partial.SetObjectInfo(
            OBJECT_VALUES[0], OBJECT_VALUES[1], OBJECT_VALUES[2], OBJECT_VALUES[3], path.c_str(),
            static_cast<unsigned int>(path.size()), detection.c_str(), static_cast<unsigned int>(detection.size()));
        if (KIV_FAILED(result))
            return result;
    }
    return Queue(std::move(response));
}

int KivScandStandInConnection::Answer(unsigned int id, const char* const* paths, unsigned int count)
{
    if (m_context.settings.silent) {
        m_context.record.Add("SILENT " + std::to_string(id));
        // Nothing goes out, so the next request is not awaited after a send.
        return StartReceiving();
    }
    for (unsigned int i = 0; i < count; ++i) {
        const int result = QueuePartials(id, paths[i]);
        if (KIV_FAILED(result))
            return result;
    }
    // Blocks this connection's loop: a worker serves one client, the TCP daemon.
    // Without a delay no sleep is made: even a zero one gives the processor up.
    // A worker that is ending answers nothing more, as a silent one.
    if (m_context.settings.delayMs > 0 && !KivStandInDelay(m_context.settings.delayMs))
        return StartReceiving();
    Response response(new (std::nothrow) KivScandScanResponse);
    if (!response)
        return KIV_E_OUT_OF_MEMORY;
    KivScandScanResponse& final = static_cast<KivScandScanResponse&>(*response);
    final.SetRequestId(id);
    for (unsigned int i = 0; i < count; ++i) {
        const std::string path = paths[i];
        const KivScandStandInAnswer answer = m_context.scanner.Scan(path);
        final.SetResult(answer.result);
        if (answer.infected) {
            int result = m_context.settings.reportsFound ? QueuePartial(id, path, answer.detection) : KIV_OK;
            if (KIV_FAILED(result))
                return result;
            result =
                final.SetObjectInfo(OBJECT_VALUES[0], OBJECT_VALUES[1], OBJECT_VALUES[2], OBJECT_VALUES[3],
                                    path.c_str(), static_cast<unsigned int>(path.size()), answer.detection.c_str(),
                                    static_cast<unsigned int>(answer.detection.size()));
            if (KIV_FAILED(result))
                return result;
            break;
        }
    }
    return Queue(std::move(response));
}

void KivScandStandInConnection::OnSending(const KivScandPipeProtocol::Message& response)
{
    // The bytes as they travel at the agreed version.
    detail::KivBasCommMessageStorage storage;
    if (KIV_SUCCEEDED(response.StoreMessage(storage, GetProtocolVersion())))
        m_context.record.AddBytes("SENT", storage.GetDataBuffer(), storage.GetDataSize());
}
