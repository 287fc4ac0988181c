// The set-up of the kivspamd tests: a temporary installation with the engine
// module, the scoring library, configuration and log stand-ins, the watchdog
// serving /Components/AntiSpam, and the python3 KIVASPAM client on the work
// channel.
#pragma once

#include "KivStandInRun.h"

#include <dirent.h>
#include <limits.h>

namespace kivtest {

constexpr const char* kWorkChannel = "/Components/AntiSpam/WorkChannel";
constexpr const char* kSpamdState = "/Components/AntiSpam/State";

class Spamd : public StandInRun {
protected:
    Spamd() { watchedComponents = {"AntiSpam"}; }

    void SetUp() override
    {
        StandInRun::SetUp();
        for (const char* folder : {"lib", "cfg", "log", "var/antispam"})
            ASSERT_EQ(mkdir(Path(folder).c_str(), 0700), 0) << folder;
        Link(KIV_ENGINE_MODULE, "lib/libkivaspam.so");
        Link(KIV_CONFIGURATION_MODULE, "lib/libkivcfg.so");
        Link(KIV_LOG_MODULE, "lib/libkivlogd.so");
        ConnectStore();
    }

    void Link(const std::string& target, const std::string& name) const
    {
        ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0) << name;
    }
    void InstallScoringLibrary(const std::string& rules)
    {
        Link(KIV_SPAMCATCHER, "lib/libspamcatcher.so");
        WriteFile("var/antispam/rules.txt", rules);
        WriteFile("var/antispam/spamcatcher.ctl", "record\t" + Path("spamcatcher.record") + "\n");
    }

    // kivspamd, up to state 100.
    void StartSpamd()
    {
        ValueRecorder state(&store);
        ASSERT_EQ(state.WatchValue(kSpamdState), KIV_OK);
        component = std::make_unique<Program>(std::vector<std::string>{KIV_SPAMD});
        ASSERT_TRUE(component->Started());
        ASSERT_TRUE(state.WaitFor("State=100"));
        state.UnwatchAll();
    }

    // The python3 KIVASPAM client's lines on a channel of kivspamd.
    std::vector<std::string> Client(const std::vector<std::string>& steps, const std::string& channel = kWorkChannel)
    {
        return ChannelClient(KIV_SPAM_PEER, channel, steps);
    }

    std::vector<std::string> Messages(const std::string& level = "") const
    {
        return LoggedMessages(Path("log/kivlogd.log"), "KIV8.ASPAM", level);
    }
    // With prefix, a message that begins with the text counts too.
    bool Logged(const std::string& text, const std::string& logger = "KIV8.ASPAM", bool prefix = false) const
    {
        for (const std::string& message : LoggedMessages(Path("log/kivlogd.log"), logger))
            if (prefix ? message.rfind(text, 0) == 0 : message == text)
                return true;
        return false;
    }

    // Waits (within a generous bound) for the message: state 100 is
    // published before start-up ends.
    bool AwaitLogged(const std::string& text) const
    {
        const auto end = std::chrono::steady_clock::now() + kRecordBound;
        while (!Logged(text)) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(kRecordPoll);
        }
        return true;
    }

    // The byte counts the scoring library was asked to score, in order.
    std::vector<std::string> ScoredLengths() const
    {
        std::vector<std::string> lengths;
        const std::string call = "MailshellMsg_computeScore\t";
        for (const std::string& line : Lines(ReadFile(Path("spamcatcher.record"))))
            if (line.rfind(call, 0) == 0)
                lengths.push_back(line.substr(call.size()));
        return lengths;
    }

    // What kivspamd's open descriptors lead to, one a line.
    std::string OpenDescriptors() const
    {
        const std::string folder = "/proc/" + std::to_string(component->Pid()) + "/fd";
        DIR* listing = opendir(folder.c_str());
        EXPECT_NE(listing, nullptr) << folder;
        std::string targets;
        while (listing != nullptr) {
            const dirent* entry = readdir(listing);
            if (entry == nullptr)
                break;
            char target[PATH_MAX] = {};
            if (entry->d_name[0] != '.' &&
                readlink((folder + "/" + entry->d_name).c_str(), target, sizeof(target) - 1) >= 0)
                targets += std::string(entry->d_name) + " " + target + "\n";
        }
        if (listing != nullptr)
            closedir(listing);
        return targets;
    }
    // Waits (within a generous bound) until kivspamd holds those descriptors again.
    bool DescriptorsBackTo(const std::string& descriptors) const
    {
        const auto end = std::chrono::steady_clock::now() + kRecordBound;
        while (OpenDescriptors() != descriptors) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(kRecordPoll);
        }
        return true;
    }
};

}  // namespace kivtest
