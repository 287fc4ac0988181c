// The order of the categories: a category configured to pass does not end
// the search, so a later one may still drop or bounce the mail.
#include "tcpd/KivTcpdActionChoice.h"

KivTcpdCategoryAction KivTcpdChooseAction(const KivTcpdVerdict& verdict, const KivTcpdActionSettings& settings)
{
    if (verdict.infected && settings.virus.action != KIV_TCPD_ACTION_PASS)
        return settings.virus;
    if (verdict.phishing && settings.phishing.action != KIV_TCPD_ACTION_PASS)
        return settings.phishing;
    if (KivTcpdIsSpam(verdict.spamScore, settings.spamThreshold) && settings.spam.action != KIV_TCPD_ACTION_PASS)
        return settings.spam;
    return KivTcpdCategoryAction();
}
