// Reloads of a running engine: the store's notifications (through the
// engine's store seam) raise flags that the next scored mail applies, once
// each, also while five processors score on five threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KivAspamTestInstallation.h"
#include "aspam/engine/IKivConfigManager.h"
#include "aspam/engine/ProcessorMailShell.h"
#include "base/KivBasTime.h"
#include "support/KivTestChild.h"

namespace {

using kivtest::AspamInstallation;
using kivtest::RunInChild;
using kivtest::ScoreWith;
using Calls = std::vector<std::vector<std::string>>;

// Stands where the store client will be: hands the engine's notification
// receiver to the test and keeps what the engine publishes.
class TestStoreLink final : public IKivAspamStoreLink {
public:
    int Connect() override
    {
        m_connected = true;
        return 0;
    }
    bool IsConnected() const override { return m_connected; }
    int WatchInstance(const char* name, unsigned int instance, IKivAspamStoreEvents* events) override
    {
        watched.push_back(std::string(name) + "/" + std::to_string(instance));
        this->events = events;
        return 0;
    }
    int WatchRulesTime(IKivAspamStoreEvents* events) override
    {
        this->events = events;
        return 0;
    }
    int PublishRulesTime(unsigned long long time) override
    {
        published.push_back(time);
        return 0;
    }
    void UnwatchAll() override { events = nullptr; }

    std::vector<std::string> watched;
    std::vector<unsigned long long> published;
    IKivAspamStoreEvents* events = nullptr;

private:
    bool m_connected = false;
};

struct Shell {
    Shell() : link(new TestStoreLink), engine(new ProcessorMailShell)
    {
        engine->SetStoreLink(link);
    }
    ~Shell() { engine->Release(); }
    TestStoreLink* link;
    ProcessorMailShell* engine;
};

unsigned long long KivTime(int seconds)
{
    unsigned long long time = 0;
    EXPECT_EQ(KivConvertTimeTToKivTime(time, seconds), 0);
    return time;
}

TEST(KivAspamReload, EachChangeIsAppliedOnceByTheNextMail)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Write("var/antispam/rules.txt", "score\t1\tword\tcheap\n");
        installation.Write("var/antispam/rules.time", "1700000000");
        installation.Config(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, 2, 2, {"1\t1\tstring\taspam.x\ta"});
        installation.Config(KIV_CONFIG_ROOT_ADDRESS_LISTS, 2, 1,
                            {"87116872\t1\tlist\tblack\tgone@example.com", "7700a393\t1\tlist\twhite"});
        Shell shell;
        shell.engine->SetServerMode(true);
        ASSERT_TRUE(shell.engine->Init(false, false, false));
        EXPECT_EQ(shell.link->watched, std::vector<std::string>({"aspam/2", "aspmlist/2"}));
        ASSERT_NE(shell.link->events, nullptr);
        IKivAspamStoreEvents* events = shell.link->events;

        installation.Config(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, 2, 3,
                            {"1\t1\tstring\taspam.x\ta", "2\t3\tstring\taspam.y\tb"});
        installation.Config(KIV_CONFIG_ROOT_ADDRESS_LISTS, 2, 3,
                            {"87116872\t3\tlist\tblack", "7700a393\t1\tlist\twhite"});
        installation.ClearRecord();
        events->OnInstanceChanged(false);
        events->OnInstanceChanged(false);
        events->OnInstanceChanged(true);
        // Notifications alone change nothing.
        EXPECT_TRUE(installation.Record().empty());
        EXPECT_EQ(ScoreWith(shell.engine, "cheap"), 1);
        // A value older than the loaded version is not set again.
        EXPECT_EQ(installation.Calls("Mailshell_setOption"), Calls({{"y", "b"}}));
        EXPECT_EQ(installation.Calls("Mailshell_reloadOptions").size(), 1u);
        EXPECT_EQ(installation.Calls("Mailshell_deleteAddress"), Calls{{"gone@example.com"}});

        installation.ClearRecord();
        EXPECT_EQ(ScoreWith(shell.engine, "cheap"), 1);
        EXPECT_TRUE(installation.Calls("Mailshell_setOption").empty());
        EXPECT_TRUE(installation.Calls("Mailshell_reloadOptions").empty());

        // A rules time of 0 or the known one reloads nothing.
        events->OnRulesTime(0);
        events->OnRulesTime(KivTime(1700000000));
        EXPECT_EQ(ScoreWith(shell.engine, "cheap"), 1);
        EXPECT_TRUE(installation.Calls("Mailshell_reloadRules").empty());
    });
}

// A fetch that brings a new release time publishes it; the notification that
// follows makes the next mail score with the new rules.
TEST(KivAspamReload, FetchedRulesReachTheNextMail)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Write("var/antispam/rules.txt", "score\t1\tword\tcheap\n");
        installation.Write("var/antispam/rules.time", "1700000000");
        installation.Write("update/rules.txt", "score\t9\tword\tcheap\n");
        installation.Write("update/rules.time", "1700000500");
        Shell shell;
        ASSERT_TRUE(shell.engine->Init(false, false, false));
        ASSERT_TRUE(shell.engine->UpdateRules());
        ASSERT_EQ(shell.link->published, std::vector<unsigned long long>{KivTime(1700000500)});
        EXPECT_EQ(ScoreWith(shell.engine, "cheap"), 1);
        shell.link->events->OnRulesTime(shell.link->published[0]);
        shell.link->events->OnRulesTime(shell.link->published[0]);
        EXPECT_EQ(ScoreWith(shell.engine, "cheap"), 9);
        EXPECT_EQ(installation.Calls("Mailshell_reloadRules").size(), 1u);
        // Fetching the same release again publishes nothing.
        EXPECT_TRUE(shell.engine->UpdateRules());
        EXPECT_EQ(shell.link->published.size(), 1u);
    });
}

TEST(KivAspamReload, FiveScorersWhileOptionsListsAndRulesReload)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Write("var/antispam/rules.txt", "score\t3\tword\tcheap\nhold\t1\tslow\tcheap\n");
        installation.Config(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, 2, 1, {"1\t1\tstring\taspam.x\ta"});
        installation.Config(KIV_CONFIG_ROOT_ADDRESS_LISTS, 2, 1,
                            {"87116872\t1\tlist\tblack\tbad@example.com", "7700a393\t1\tlist\twhite"});
        Shell shell;
        shell.engine->SetServerMode(true);
        ASSERT_TRUE(shell.engine->Init(false, false, false));
        IKivAspamStoreEvents* events = shell.link->events;
        ASSERT_NE(events, nullptr);

        constexpr int kScorers = 5;
        constexpr int kMails = 40;
        const std::string mail = "From: <bad@example.com>\r\n\r\ncheap\r\n";
        std::atomic<int> wrong{0};
        std::atomic<int> scored{0};
        std::atomic<int> running{kScorers};
        std::vector<std::thread> scorers;
        for (int t = 0; t < kScorers; ++t) {
            scorers.emplace_back([&] {
                OneMailProcessor* processor = nullptr;
                if (!shell.engine->CreateOneMailProcessor(processor)) {
                    ++wrong;
                }
                for (int i = 0; i < kMails && processor != nullptr; ++i) {
                    if (!processor->ProcessBuffer(mail.data(), mail.size()) || processor->GetLastSpamScore() != 203) {
                        ++wrong;
                    }
                    ++scored;
                }
                if (processor != nullptr) {
                    processor->Release();
                }
                --running;
            });
        }
        // One round of changes per scored mail at most, so the versions stay few.
        for (int round = 1, seen = 0; running.load() > 0; ++round) {
            while (scored.load() == seen && running.load() > 0) {
                std::this_thread::yield();
            }
            seen = scored.load();
            installation.Config(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, 2, static_cast<unsigned long long>(round + 1),
                                {"1\t" + std::to_string(round + 1) + "\tstring\taspam.x\tv" + std::to_string(round)});
            events->OnInstanceChanged(false);
            events->OnInstanceChanged(true);
            events->OnRulesTime(KivTime(1700000000 + round));
        }
        for (std::thread& scorer : scorers) {
            scorer.join();
        }
        EXPECT_EQ(wrong.load(), 0);
    });
}

}  // namespace
