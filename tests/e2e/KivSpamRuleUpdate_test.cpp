// The anti-spam rules update across the real programs: the scan port's
// "spamupdate" reaches the watchdog stand-in, which runs the rules update;
// the new rules' time reaches kivspamd through the store, so "spamver" tells
// it and the mails that follow score with the new rules. A failed fetch is
// told to the client and changes nothing.
#include "KivTcpdRun.h"

#include "server/KivBasSrvConnectionTestSupport.h"

#include "base/KivBasResult.h"

namespace kivtest {
namespace {

// The rules before and after the update: one word, weighed 3, then 12, so a
// mail goes from ham to spam under the threshold of 10. The first rules have
// no time, which the rules' version tells as the first moment of 1970.
constexpr const char* kOldRules = "score\t3\tcheap\tcheap pills\n";
constexpr const char* kOldVersion = "250 <4.2.0 stand-in, 1970-01-01 00:00:00 GMT>";
constexpr const char* kNewRules = "score\t12\tcheap\tcheap pills\n";
constexpr const char* kNewTime = "1800000000";
constexpr const char* kNewVersion = "250 <4.2.0 stand-in, 2027-01-15 08:00:00 GMT>";
constexpr const char* kMail = "From: <a@example.com>\r\nSubject: offer\r\n\r\ncheap pills\r\n";
constexpr const char* kHamHeader = "; SPAM=NO; SCORE=3";
constexpr const char* kSpamHeader = "; SPAM=YES; SCORE=12";
// The scoring library's code for rules it could not download.
constexpr const char* kNotDownloaded = "10011";

class SpamRuleUpdate : public Tcpd {
protected:
    SpamRuleUpdate()
    {
        watchedComponents = {"TcpDaemon", "AntiSpam"};
        watchdogOptions = {"-u", KIV_SPAM_UPDATE};
    }

    // kivtcpd with its scan port, and kivspamd with the old rules; the
    // scoring library fetches the new ones from the update folder, or fails
    // to with failedFetch.
    void StartDaemons(bool failedFetch)
    {
        ASSERT_EQ(mkdir((installation.folder / "update").c_str(), 0700), 0);
        Write("update/rules.txt", kNewRules);
        Write("update/rules.time", kNewTime);
        std::string control = "update\t" + (installation.folder / "update") + "\n";
        if (failedFetch)
            control += std::string("fail\tMailshell_retrieveRules\t") + kNotDownloaded + "\n";
        InstallScanDaemon("");
        port = std::to_string(FreeLocalPort());
        Configure({{"milterEnabled", "no"}, {"scanPortEnabled", "yes"}, {"scanPorts", port},
                   {"spamThreshold", "10"}, {"spamConnectTimeout", "30000"}});
        StartSpamd(kOldRules, control);
        ConnectStore();
        ValueRecorder state(&store);
        ASSERT_EQ(state.WatchValue("/Components/TcpDaemon/State"), KIV_OK);
        StartTcpd();
        ASSERT_TRUE(state.WaitFor("State=100"));
        state.UnwatchAll();
    }

    void Write(const std::string& name, const std::string& content) const
    {
        std::ofstream file(installation.folder / name, std::ios::binary);
        file << content;
        ASSERT_TRUE(file.good()) << name;
    }

    // The scan port's replies to the commands, one client session each.
    std::vector<std::string> Session(const std::string& commands) const
    {
        return Lines(CommandOutput("printf '" + commands + "quit\\n' | socat -t 60 - TCP:127.0.0.1:" + port +
                                   ",crlf"));
    }

    // Checks one mail through the scan port: its anti-spam header, or the
    // reply when the check failed.
    std::string CheckedMail()
    {
        const std::string name = "mail" + std::to_string(++mails) + ".eml";
        Write(name, kMail);
        const std::string in = installation.folder / name;
        const std::string out = in + ".out";
        const std::vector<std::string> replies = Session("mail " + in + " " + out + "\\n");
        if (replies.size() < 2 || replies[replies.size() - 2] != "210 message processing was ok")
            return "reply: " + (replies.size() < 2 ? std::string("none") : replies[replies.size() - 2]);
        for (const std::string& line : Lines(ReadFile(out)))
            if (line.rfind("X-KIV-Antispam: ", 0) == 0)
                return line.substr(0, line.find('\r'));
        return "no header";
    }
    static bool Ends(const std::string& text, const std::string& end)
    {
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    }

    // Mails until one carries the header's end, within a generous bound: the
    // engine reloads at the first mail after the store's notification.
    bool MailsUntil(const std::string& end)
    {
        const auto limit = std::chrono::steady_clock::now() + kRecordBound;
        while (!Ends(CheckedMail(), end)) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::sleep_for(kRecordPoll);
        }
        return true;
    }

    std::string port;
    int mails = 0;
};

TEST_F(SpamRuleUpdate, NewRulesReachTheRunningDaemon)
{
    StartDaemons(false);
    EXPECT_TRUE(Ends(CheckedMail(), kHamHeader));

    // Replies after the greeting's lines: spamver, spamupdate, spamver, quit.
    const std::vector<std::string> replies = Session("spamver\\nspamupdate\\nspamver\\n");
    ASSERT_GE(replies.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(replies.end() - 4, replies.end()),
              (std::vector<std::string>{kOldVersion, "250 ok", kNewVersion, "221 closing connection"}));
    EXPECT_TRUE(MailsUntil(kSpamHeader));

    EXPECT_EQ(Lines(ReadFile(WatchdogRecord())), std::vector<std::string>{"RunUpdate -antispam flag=0 format=2"});
    ExpectLogged({"Spam DB updated.", "Update response ended with error code: 0x0."});
    // The engine inside kivspamd reached the store and watched it.
    EXPECT_EQ(ReadFile(installation.folder / "log/kivlogd.log").find("Watchdog connection failed"),
              std::string::npos);
}

TEST_F(SpamRuleUpdate, AFailedFetchIsToldAndChangesNothing)
{
    StartDaemons(true);
    const std::vector<std::string> replies = Session("spamupdate\\nspamver\\n");
    ASSERT_GE(replies.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(replies.end() - 3, replies.end()),
              (std::vector<std::string>{"451 requested action aborted: local error in processing", kOldVersion,
                                        "221 closing connection"}));
    EXPECT_TRUE(Ends(CheckedMail(), kHamHeader));
    ExpectLogged({"Spam DB update failed.",
                  "Update response ended with error code: " + Hex(KIV_E_FAILED) + "."});
}

}  // namespace
}  // namespace kivtest
