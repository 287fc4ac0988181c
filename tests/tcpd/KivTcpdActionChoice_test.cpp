// The action a checked mail gets for each combination of verdicts and
// configured actions: the first category that holds and is not configured to
// pass decides; a score equal to the threshold is not spam.
#include <gtest/gtest.h>

#include "tcpd/KivTcpdActionChoice.h"

namespace {

TEST(KivTcpdActionChoice, TheFirstCategoryThatHoldsAndActsDecides)
{
    KivBasStringBase<char> virusBounce, phishingBounce, spamBounce;
    ASSERT_EQ(virusBounce.Assign("virus@x"), 0);
    ASSERT_EQ(phishingBounce.Assign("phish@x"), 0);
    ASSERT_EQ(spamBounce.Assign("spam@x"), 0);
    constexpr unsigned int threshold = 50;
    struct Case {
        const char* what;
        KivTcpdVerdict verdict;
        int virus, phishing, spam;
        int action;
        const KivBasStringBase<char>* bounce;
    };
    const Case cases[] = {
        {"clean", {false, false, 0}, 1, 1, 1, 0, nullptr},
        {"infected, drop", {true, false, 0}, 1, 2, 2, 1, &virusBounce},
        {"infected, bounce", {true, true, 99}, 2, 1, 1, 2, &virusBounce},
        {"infected but passed, phishing decides", {true, true, 99}, 0, 2, 1, 2, &phishingBounce},
        {"infected and phishing passed, spam decides", {true, true, 51}, 0, 0, 1, 1, &spamBounce},
        {"all three passed", {true, true, 99}, 0, 0, 0, 0, nullptr},
        {"phishing, drop", {false, true, 0}, 2, 1, 2, 1, &phishingBounce},
        {"score above the threshold", {false, false, threshold + 1}, 1, 1, 2, 2, &spamBounce},
        {"score equal to the threshold", {false, false, threshold}, 1, 1, 2, 0, nullptr},
        {"highest score", {false, false, 255}, 0, 0, 1, 1, &spamBounce},
        {"an unknown action is kept for the log", {true, false, 0}, 3, 1, 1, 3, &virusBounce},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        KivTcpdActionSettings settings;
        settings.virus = {item.virus, &virusBounce};
        settings.phishing = {item.phishing, &phishingBounce};
        settings.spam = {item.spam, &spamBounce};
        settings.spamThreshold = threshold;
        const KivTcpdCategoryAction chosen = KivTcpdChooseAction(item.verdict, settings);
        EXPECT_EQ(chosen.action, item.action);
        EXPECT_EQ(chosen.bounceAddress, item.bounce);
    }
}

TEST(KivTcpdActionChoice, AScoreAboveTheThresholdIsSpam)
{
    struct Case {
        unsigned int score, threshold;
        bool spam;
    };
    const Case cases[] = {{0, 0, false}, {1, 0, true}, {7, 7, false}, {8, 7, true}, {6, 7, false},
                          {255, 254, true}, {255, 255, false}, {255, 0xFFFFFFFFu, false}};
    for (const Case& item : cases)
        EXPECT_EQ(KivTcpdIsSpam(item.score, item.threshold), item.spam) << item.score << " " << item.threshold;
}

}  // namespace
