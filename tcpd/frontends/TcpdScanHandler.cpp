// The scan-daemon client's replies: each whole reply becomes one call on the
// daemon core, or one log record.
#include "tcpd/frontends/TcpdScanHandler.h"

#include "tcpd/frontends/protocols/KivScandResponse.h"

namespace {
// What a keyword the client does not handle answers: positive, so the
// connection stays.
constexpr int SKIPPED_KEYWORD = 0x122;
}  // namespace

int TcpdScanHandler::HandleMessage(Loader& loader)
{
    unsigned short keyword = 0;
    const int result = LoadKeyword(loader, keyword, KIV_SCAND_LAST_HANDSHAKE_KEYWORD);
    if (KIV_FAILED(result))
        return result;
    switch (keyword) {
    case KIV_SCAND_OBJECT_RESULT_PARTIAL_RESPONSE:
    case KIV_SCAND_SCAN_RESPONSE:
        return HandleScanResponse(loader, keyword);
    case KIV_SCAND_OBJECT_SCAN_ERROR_RESPONSE:
        return HandleScanError(loader);
    default:
        KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_DEBUG, KivLogWord(keyword));
        return SKIPPED_KEYWORD;
    }
}

int TcpdScanHandler::HandleScanResponse(Loader& loader, unsigned short keyword)
{
    const bool partial = keyword == KIV_SCAND_OBJECT_RESULT_PARTIAL_RESPONSE;
    KivScandOnObjResultPartialResponse partialResponse;
    KivScandScanResponse finalResponse;
    KivScandScanResponse& response = partial ? partialResponse : finalResponse;
    int result = LoadMessage(loader, keyword, response);
    if (KIV_FAILED(result))
        return result;
    const unsigned int id = response.GetRequestId();
    KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_DEBUG, KivLogDWord(id));
    if (response.HasObjectInfo())
        m_receiver->ProcessScanInfection(id, response.GetObjectValue1(), response.GetObjectValue2(),
                                         response.GetObjectValue3(), response.GetObjectName(),
                                         response.GetDetectionName(), partial);
    else if (!partial)
        m_receiver->ProcessScanResult(id, response.GetResult());
    else
        // Only the final reply ends a scan: a clean object on the way says
        // nothing of the objects still to come.
        KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_DEBUG, KivLogDWord(id), KivLogErrorCode(response.GetResult()));
    if (partial)
        return KIV_OK;
    // The final reply: a later loss must not fail this request again.
    result = CompleteRequest(id);
    return KIV_FAILED(result) ? result : KIV_OK;
}

int TcpdScanHandler::HandleScanError(Loader& loader)
{
    KivScandOnObjScanErrorResponse response;
    const int result = LoadMessage(loader, KIV_SCAND_OBJECT_SCAN_ERROR_RESPONSE, response);
    if (KIV_FAILED(result))
        return result;
    KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_ERROR, KivLogErrorCode(response.GetResult()),
                KivLogString(response.GetObjectName()));
    return KIV_OK;
}
