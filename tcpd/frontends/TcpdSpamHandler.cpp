// The anti-spam client's answers: each 103 and 109 becomes one call on the
// daemon core; anything else ends the connection.
#include "tcpd/frontends/TcpdSpamHandler.h"

#include "tcpd/frontends/protocols/KivAntiSpamResponse.h"

int TcpdSpamHandler::HandleMessage(Loader& loader)
{
    unsigned short keyword = 0;
    const int result = LoadKeyword(loader, keyword, KIV_ANTISPAM_LAST_HANDSHAKE_KEYWORD);
    if (KIV_FAILED(result))
        return result;
    switch (keyword) {
    case KIV_ANTISPAM_SCAN_RESPONSE:
        return HandleScanResponse(loader);
    case KIV_ANTISPAM_GET_RULE_VERSION_RESPONSE:
        return HandleRuleVersionResponse(loader);
    default:
        KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_ERROR, KivLogWord(keyword),
                    KivLogErrorCode(KIV_E_UNKNOWN_KEYWORD));
        return KIV_E_UNKNOWN_KEYWORD;
    }
}

int TcpdSpamHandler::HandleScanResponse(Loader& loader)
{
    KivAntiSpamScanResponse response;
    int result = LoadMessage(loader, KIV_ANTISPAM_SCAN_RESPONSE, response);
    if (KIV_FAILED(result))
        return result;
    const unsigned int id = response.GetRequestId();
    // A trace of every answer, as the scan channel writes it: an ERROR
    // record here would raise an alert for each mail checked.
    KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_DEBUG, KivLogDWord(id));
    if (KIV_FAILED(response.GetResult()))
        m_receiver->ProcessSpamFailure(id, response.GetResult());
    else
        m_receiver->ProcessSpamResult(id, response.GetScore(), response.GetPhishing() ? 1 : 0);
    // The answer: a later loss must not fail this request again.
    result = CompleteRequest(id);
    return KIV_FAILED(result) ? result : KIV_OK;
}

int TcpdSpamHandler::HandleRuleVersionResponse(Loader& loader)
{
    KivAntiSpamGetRuleVersionResponse response;
    int result = LoadMessage(loader, KIV_ANTISPAM_GET_RULE_VERSION_RESPONSE, response);
    if (KIV_FAILED(result))
        return result;
    const unsigned int id = response.GetRequestId();
    KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_DEBUG, KivLogDWord(id));
    m_receiver->ProcessSpamVersion(id, response.GetVersion().GetValue(), response.GetReloadTime());
    result = CompleteRequest(id);
    return KIV_FAILED(result) ? result : KIV_OK;
}
