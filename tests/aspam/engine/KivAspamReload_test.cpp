// Reloads of a running engine through a real store root in a process of its
// own: saved option and list versions and published rules times reach the
// engine's watchers, and the next scored mail applies each change once, also
// while five processors score on five threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KivAspamTestInstallation.h"
#include "base/daemon/IKivConfigManager.h"
#include "base/KivBasTime.h"
#include "support/KivTestChild.h"

namespace {

using kivtest::AspamInstallation;
using kivtest::ConfigEditor;
using kivtest::Engine;
using kivtest::Eventually;
using kivtest::Program;
using kivtest::ChildEnd;
using kivtest::RunInChild;
using kivtest::ScoreWith;
using kivtest::StoreRoot;
using Calls = std::vector<std::vector<std::string>>;

unsigned long long KivTime(int seconds)
{
    unsigned long long time = 0;
    EXPECT_EQ(KivConvertTimeTToKivTime(time, seconds), 0);
    return time;
}

TEST(KivAspamReload, SavedOptionsAndListsReachTheNextMailOnce)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Write("var/antispam/rules.txt", "score\t1\tword\tcheap\n");
        installation.Config(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, 2, 2, {"1\t1\tstring\taspam.x\ta"});
        installation.Config(KIV_CONFIG_ROOT_ADDRESS_LISTS, 2, 1,
                            {"87116872\t1\tlist\tblack\tgone@example.com", "7700a393\t1\tlist\twhite"});
        StoreRoot root;
        ASSERT_TRUE(root.Ready());
        Engine engine;
        engine->SetServerMode(true);
        ASSERT_TRUE(engine->Init(false, false, false));

        // An edited option version, saved twice, and a list that loses its address.
        installation.Config(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, 2, 3,
                            {"1\t1\tstring\taspam.x\ta", "2\t3\tstring\taspam.y\tb"});
        installation.ClearRecord();
        ConfigEditor editor;
        ASSERT_TRUE(editor.Save(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, 2));
        ASSERT_TRUE(editor.Save(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, 2));
        ASSERT_TRUE(editor.Save(KIV_CONFIG_ROOT_ADDRESS_LISTS, 2, KIV_CONFIG_BLACK_LIST));
        // The watchers only raise flags; the library hears of nothing yet.
        EXPECT_TRUE(installation.Record().empty());

        ASSERT_TRUE(Eventually([&] {
            EXPECT_EQ(ScoreWith(engine.Get(), "cheap"), 1);
            return !installation.Calls("Mailshell_reloadOptions").empty() &&
                   !installation.Calls("Mailshell_deleteAddress").empty();
        }));
        EXPECT_EQ(ScoreWith(engine.Get(), "cheap"), 1);
        // One reload for both option versions; a value older than the loaded
        // version is not set again.
        EXPECT_EQ(installation.Calls("Mailshell_setOption"), Calls({{"y", "b"}}));
        EXPECT_EQ(installation.Calls("Mailshell_reloadOptions").size(), 1u);
        EXPECT_EQ(installation.Calls("Mailshell_deleteAddress"), Calls{{"gone@example.com"}});
    }, ChildEnd::WithTeardown);
}

// A fetch in a second process publishes the new release time; this engine
// scores with the new rules from its next mail on. Times of 0 or the known
// one reload nothing.
TEST(KivAspamReload, RulesFetchedByAnotherProcessReachTheNextMail)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Write("var/antispam/rules.txt", "score\t1\tword\tcheap\n");
        installation.Write("var/antispam/rules.time", "1700000000");
        installation.Write("update/rules.txt", "score\t9\tword\tcheap\n");
        installation.Write("update/rules.time", "1700000500");
        StoreRoot root;
        ASSERT_TRUE(root.Ready());
        Engine engine;
        ASSERT_TRUE(engine->Init(false, false, false));
        EXPECT_EQ(ScoreWith(engine.Get(), "cheap"), 1);

        Program updater({KIV_ASPAM_RULES_UPDATER});
        EXPECT_EQ(updater.ReadLine(), "UPDATED");
        EXPECT_EQ(updater.Wait(), 0);
        ASSERT_TRUE(Eventually([&] { return ScoreWith(engine.Get(), "cheap") == 9; }));
        EXPECT_EQ(installation.Calls("Mailshell_reloadRules").size(), 1u);

        installation.ClearRecord();
        ASSERT_TRUE(kivtest::PublishRulesTime(0));
        ASSERT_TRUE(kivtest::PublishRulesTime(KivTime(1700000500)));
        // Notifications of one store server arrive in order: once a later
        // option version is applied, the two times above have been seen.
        ASSERT_TRUE(ConfigEditor().Save(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, 0));
        ASSERT_TRUE(Eventually([&] {
            ScoreWith(engine.Get(), "cheap");
            return !installation.Calls("Mailshell_reloadOptions").empty();
        }));
        EXPECT_TRUE(installation.Calls("Mailshell_reloadRules").empty());
    }, ChildEnd::WithTeardown);
}

TEST(KivAspamReload, FiveScorersWhileOptionsListsAndRulesReload)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Write("var/antispam/rules.txt", "score\t3\tword\tcheap\nhold\t1\tslow\tcheap\n");
        installation.Config(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, 2, 1, {"1\t1\tstring\taspam.x\ta"});
        installation.Config(KIV_CONFIG_ROOT_ADDRESS_LISTS, 2, 1,
                            {"87116872\t1\tlist\tblack\tbad@example.com", "7700a393\t1\tlist\twhite"});
        StoreRoot root;
        ASSERT_TRUE(root.Ready());
        Engine engine;
        engine->SetServerMode(true);
        ASSERT_TRUE(engine->Init(false, false, false));

        constexpr int kScorers = 5;
        constexpr int kMails = 40;
        const std::string mail = "From: <bad@example.com>\r\n\r\ncheap\r\n";
        std::atomic<int> wrong{0};
        std::atomic<int> running{kScorers};
        std::vector<std::thread> scorers;
        for (int t = 0; t < kScorers; ++t) {
            scorers.emplace_back([&] {
                OneMailProcessor* processor = nullptr;
                if (!engine->CreateOneMailProcessor(processor)) {
                    ++wrong;
                }
                for (int i = 0; i < kMails && processor != nullptr; ++i) {
                    if (!processor->ProcessBuffer(mail.data(), mail.size()) || processor->GetLastSpamScore() != 203) {
                        ++wrong;
                    }
                }
                if (processor != nullptr) {
                    processor->Release();
                }
                --running;
            });
        }
        ConfigEditor editor;
        for (int round = 1; running.load() > 0; ++round) {
            EXPECT_TRUE(editor.Save(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, 2));
            EXPECT_TRUE(editor.Save(KIV_CONFIG_ROOT_ADDRESS_LISTS, 2));
            EXPECT_TRUE(kivtest::PublishRulesTime(KivTime(1700000000 + round)));
        }
        for (std::thread& scorer : scorers) {
            scorer.join();
        }
        EXPECT_EQ(wrong.load(), 0);
    }, ChildEnd::WithTeardown);
}

}  // namespace
