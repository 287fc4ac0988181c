// The daemon core's handling of checker results that name a mail: scan and
// spam results reach the mail's record and wake whoever waits on it.
#include "tcpd/KivTcpDaemon.h"

void KivTcpDaemon::ProcessSpamFailure(uint32_t requestId, int result)
{
    const Trace trace(typedLogger, "ProcessSpamFailure", __LINE__);
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Spam check failed for request %u: 0x%x.", requestId,
            static_cast<unsigned int>(result));
}
