// Opening the mail file that a scan-stream request hands to the anti-spam daemon.
#include "tcpd/frontends/KivTcpdSpamRequest.h"

int KivTcpdSpamRequest::OpenMail(unsigned int mailId, const char* path)
{
    SetRequestId(mailId);
    const int result = m_mailFile.Open(path, KivBasFile::OpenModeOpenExisting,
                                       KivBasFile::RightFlags(KivBasSecurityDescriptor::RightRead),
                                       KivBasFlags<KivBasFile::ShareModeFlagsValues>(KivBasFile::ShareModeRead));
    if (KIV_FAILED(result))
        return result;
    SetStream(&m_mailFile, 0);
    return KIV_OK;
}
