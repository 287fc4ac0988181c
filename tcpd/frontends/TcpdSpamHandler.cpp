// The anti-spam client's messages: refused until their classes exist, so
// that an answer is never taken for something it is not.
#include "tcpd/frontends/TcpdSpamHandler.h"

int TcpdSpamHandler::HandleMessage(Loader& loader)
{
    unsigned short keyword = 0;
    const int result = LoadKeyword(loader, keyword, KIV_ANTISPAM_LAST_HANDSHAKE_KEYWORD);
    if (KIV_FAILED(result))
        return result;
    KIV_SRV_LOG(m_logger, m_source, KIV_LOG_LEVEL_ERROR, KivLogWord(keyword), KivLogErrorCode(KIV_E_UNKNOWN_KEYWORD));
    return KIV_E_UNKNOWN_KEYWORD;
}
