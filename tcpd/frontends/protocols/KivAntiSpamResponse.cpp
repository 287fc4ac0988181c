// Storing and loading the anti-spam daemon's answers, field by field in wire
// order.
#include "tcpd/frontends/protocols/KivAntiSpamResponse.h"

int KivAntiSpamScanResponse::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    int result = KivAntiSpamResponse::StoreParameters(stream, version);
    // A failed scan ends the message here and still stores successfully: score and phishing flag
    // are left out, and LoadParameters expects neither.
    if (KIV_FAILED(result) || KIV_FAILED(GetResult()))
        return result;
    result = StoreByteValue(stream, m_score);
    return KIV_FAILED(result) ? result : StoreBoolValue(stream, m_phishing);
}

int KivAntiSpamScanResponse::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    // Must come first: the result it loads decides whether two more fields follow.
    int result = KivAntiSpamResponse::LoadParameters(stream, version);
    if (KIV_FAILED(result))
        return result;
    // Locals keep m_score and m_phishing unchanged when a read breaks off between the two fields.
    unsigned char score = 0;
    bool phishing = false;
    if (KIV_SUCCEEDED(GetResult())) {
        result = LoadByteValue(stream, score);
        if (KIV_SUCCEEDED(result))
            result = LoadBoolValue(stream, phishing);
        if (KIV_FAILED(result))
            return result;
    }
    // After a failed scan these are 0 and false, so a reused object does not keep an earlier
    // score.
    m_score = score;
    m_phishing = phishing;
    return KIV_OK;
}

int KivAntiSpamGetRuleVersionResponse::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    // Unlike the scan answer, version and time follow whatever GetResult() says, and the load
    // reads them just as unconditionally.
    int result = KivAntiSpamResponse::StoreParameters(stream, version);
    if (KIV_SUCCEEDED(result))
        result = StoreStringValue(stream, m_version);
    return KIV_FAILED(result) ? result : StoreTimeValue(stream, m_reloadTime);
}

int KivAntiSpamGetRuleVersionResponse::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    int result = KivAntiSpamResponse::LoadParameters(stream, version);
    KivBasStringBase<char> text;
    unsigned long long time = 0;
    if (KIV_SUCCEEDED(result))
        result = LoadStringValue(stream, text);
    if (KIV_SUCCEEDED(result))
        result = LoadTimeValue(stream, time);
    if (KIV_FAILED(result))
        return result;
    // Reached only with both fields loaded, so text and time change together.
    m_version.Swap(text);
    m_reloadTime = time;
    return KIV_OK;
}
