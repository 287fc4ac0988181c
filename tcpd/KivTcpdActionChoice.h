// Which action a checked mail gets: the first category (infected, phishing,
// spam) whose verdict holds and whose configured action is not pass decides
// the action and the bounce address.
#pragma once

#include "base/KivBasStringBase.h"

enum KivTcpdAction : int {
    KIV_TCPD_ACTION_PASS = 0,
    KIV_TCPD_ACTION_DROP = 1,
    KIV_TCPD_ACTION_BOUNCE = 2,
    // Any other configured value is handled as pass.
};

// The verdicts recorded for one mail.
struct KivTcpdVerdict {
    bool infected = false;
    bool phishing = false;
    unsigned int spamScore = 0;
};

// One category's configured action and bounce address (not owned).
struct KivTcpdCategoryAction {
    int action = KIV_TCPD_ACTION_PASS;
    const KivBasStringBase<char>* bounceAddress = nullptr;
};

struct KivTcpdActionSettings {
    KivTcpdCategoryAction virus;
    KivTcpdCategoryAction phishing;
    KivTcpdCategoryAction spam;
    unsigned int spamThreshold = 0;
};

// A score above the threshold is spam; one equal to it is not.
inline bool KivTcpdIsSpam(unsigned int score, unsigned int threshold)
{
    return score > threshold;
}

// The action of the first matching category; pass with no bounce address
// (null) when none matches.
KivTcpdCategoryAction KivTcpdChooseAction(const KivTcpdVerdict& verdict, const KivTcpdActionSettings& settings);
