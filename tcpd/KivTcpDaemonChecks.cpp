// The checkers' side of the mail road: scan and spam requests, their results,
// and the action chosen for a mail. Until these are built, requests are
// refused, results only logged and no action chosen.
#include "tcpd/KivTcpDaemon.h"

// Receives what the scan and spam channels report and answers the requests meant for them. The two
// connect handlers change daemon state, each setting its channel's connected flag to true. The
// result handlers write what they get to the debug log and touch no mail record. The methods that
// return KIV_E_NOT_SUPPORTED do so for every input and leave their arguments unchanged, so callers
// must handle that code.
void KivTcpDaemon::OnScanHandlerConnected()
{
    const Trace trace(typedLogger, "OnScanHandlerConnected", __LINE__);
    scanChannelConnected = true;
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "ScanHandler connected.");
}

void KivTcpDaemon::ProcessScanInfection(uint32_t requestId, uint32_t, uint32_t, uint32_t, const char* objectPath,
                                        const char* detectionName, bool partial)
{
    const Trace trace(typedLogger, "ProcessScanInfection", __LINE__);
    // A null string must not reach %s, so it is logged as empty text. Request 7 with a null path
    // and partial false ends in "in  (final)."
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Scan infection for request %u: %s in %s (%s).", requestId,
            detectionName != nullptr ? detectionName : "", objectPath != nullptr ? objectPath : "",
            partial ? "partial" : "final");
}

void KivTcpDaemon::ProcessScanResult(uint32_t requestId, int result)
{
    const Trace trace(typedLogger, "ProcessScanResult", __LINE__);
    // The code is logged as unsigned hex to match %x, so a 32-bit -1 appears as 0xffffffff.
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Scan result for request %u: 0x%x.", requestId,
            static_cast<unsigned int>(result));
}

void KivTcpDaemon::OnSpamHandlerConnected()
{
    const Trace trace(typedLogger, "OnSpamHandlerConnected", __LINE__);
    spamChannelConnected = true;
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "SpamHandler connected.");
}

// Returns an error for every request ID, whatever the score.
int KivTcpDaemon::ProcessSpamResult(uint32_t requestId, uint8_t score, uint8_t phishing)
{
    const Trace trace(typedLogger, "ProcessSpamResult", __LINE__);
    // The one-byte values are widened to match %u, so a score of 65 is logged as the number 65 and
    // not as a character.
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Spam result for request %u: score %u, phishing %u.", requestId,
            static_cast<unsigned int>(score), static_cast<unsigned int>(phishing));
    // No mail is in flight yet, so no request ID names one.
    return KIV_E_TCPD_FAILURE;
}

void KivTcpDaemon::ProcessSpamVersion(uint32_t requestId, const char* versionText, uint64_t)
{
    const Trace trace(typedLogger, "ProcessSpamVersion", __LINE__);
    // The last parameter is left unnamed because only the text form of the version is logged.
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Spam rule version for request %u: %s.", requestId,
            versionText != nullptr ? versionText : "");
}

int KivTcpDaemon::SendSpamRequest(MailPointer, unsigned int)
{
    const Trace trace(typedLogger, "SendSpamRequest", __LINE__);
    return KIV_E_NOT_SUPPORTED;
}

int KivTcpDaemon::TranslateDetectionName(const char*, KivBasStringBase<char>&)
{
    const Trace trace(typedLogger, "TranslateDetectionName", __LINE__);
    return KIV_E_NOT_SUPPORTED;
}

int KivTcpDaemon::GetDetectionFileName(const char*, KivBasStringBase<char>&)
{
    const Trace trace(typedLogger, "GetDetectionFileName", __LINE__);
    return KIV_E_NOT_SUPPORTED;
}

int KivTcpDaemon::ChooseAction(unsigned int)
{
    const Trace trace(typedLogger, "ChooseAction", __LINE__);
    return KIV_E_NOT_SUPPORTED;
}

void KivTcpDaemon::KeepExcludedRecipients(KivBasVector<KivBasStringBase<char>>&)
{
    const Trace trace(typedLogger, "KeepExcludedRecipients", __LINE__);
}
