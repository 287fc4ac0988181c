// The anti-spam daemon's answers: the score of one mail (103) and the
// version of its rules (109). Each carries the id of its request.
#pragma once

#include "base/KivBasStringBase.h"
#include "tcpd/frontends/protocols/KivAntiSpamMessage.h"

// Score and phishing flag travel only with a result that is not negative; a
// failed scan loads as score 0, no phishing.
class KivAntiSpamScanResponse : public KivAntiSpamResponse {
public:
    KivAntiSpamScanResponse() : KivAntiSpamResponse(KIV_ANTISPAM_SCAN_RESPONSE) {}

    void SetScore(unsigned char score) { m_score = score; }
    unsigned char GetScore() const { return m_score; }
    void SetPhishing(bool phishing) { m_phishing = phishing; }
    bool GetPhishing() const { return m_phishing; }

    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    unsigned char m_score = 0;
    bool m_phishing = false;
};

// Version text and reload time (100-ns ticks since 1601) travel whatever the
// result.
class KivAntiSpamGetRuleVersionResponse : public KivAntiSpamResponse {
public:
    KivAntiSpamGetRuleVersionResponse() : KivAntiSpamResponse(KIV_ANTISPAM_GET_RULE_VERSION_RESPONSE) {}

    // A copy; KIV_E_OUT_OF_MEMORY keeps the old text.
    int SetVersion(const char* text) { return m_version.Assign(text); }
    const KivBasStringBase<char>& GetVersion() const { return m_version; }
    void SetReloadTime(unsigned long long time) { m_reloadTime = time; }
    unsigned long long GetReloadTime() const { return m_reloadTime; }

    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    // A failed load leaves version and time as they were.
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasStringBase<char> m_version;
    unsigned long long m_reloadTime = 0;
};
