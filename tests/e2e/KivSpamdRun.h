// The set-up of the kivspamd tests: a temporary installation with the engine
// module, the scoring library, configuration and log stand-ins, the demo's
// update root, the watchdog serving /Components/AntiSpam, and the python3
// KIVASPAM client on the work channel.
#pragma once

#include "KivStandInRun.h"
#include "base/daemon/IKivConfigManager.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>

namespace kivtest {

constexpr const char* kWorkChannel = "/Components/AntiSpam/WorkChannel";
constexpr const char* kSpamdState = "/Components/AntiSpam/State";
constexpr const char* kSpamdStarted = "Initialization of kivspamd finished successfully.";

// The scoring library stand-in with its rules in the installation at folder
// (which holds lib/ and var/antispam/), every call recorded in
// spamcatcher.record there.
// control: further lines of its control file.
inline void InstallScoringLibrary(const std::string& folder, const std::string& rules,
                                  const std::string& control = "")
{
    ASSERT_EQ(symlink(KIV_SPAMCATCHER, (folder + "/lib/libspamcatcher.so").c_str()), 0);
    std::ofstream(folder + "/var/antispam/rules.txt", std::ios::binary) << rules;
    std::ofstream(folder + "/var/antispam/spamcatcher.ctl") << "record\t" << folder << "/spamcatcher.record\n"
                                                            << control;
}

// The update root of the demo's configuration (no proxy), which the engine
// reads as it starts, as the product's configuration always has it; loaded
// into the installation at folder, whose other roots stay as they are.
inline void LoadUpdateRoot(const std::string& folder)
{
    std::string text;
    for (const std::string& line : Lines(ReadFile(KIV_DEMO_CONFIGURATION))) {
        std::istringstream fields(line);
        std::string root;
        fields >> root;
        if (!root.empty() && root[0] != '#' && std::stoul(root, nullptr, 0) == KIV_CONFIG_ROOT_UPDATE)
            text += line + "\n";
    }
    ASSERT_NE(text, "");
    const std::string file = folder + "/update.cfg.txt";
    std::ofstream(file) << text;
    std::string output;
    ASSERT_EQ(RunPythonScript(KIV_PYTHON3, KIV_CONFIGURATION_LOADER, {file, folder}, output), 0) << output;
}

// The scoring library's call for each mail, as its record shows it.
constexpr const char* kScoreCall = "MailshellMsg_computeScore\t";

// The byte counts the scoring library of the installation at folder was
// asked to score, in order.
inline std::vector<std::string> ScoredLengths(const std::string& folder)
{
    std::vector<std::string> lengths;
    const std::string call = kScoreCall;
    for (const std::string& line : Lines(ReadFile(folder + "/spamcatcher.record")))
        if (line.rfind(call, 0) == 0)
            lengths.push_back(line.substr(call.size()));
    return lengths;
}

// The /proc paths of the process's open descriptors.
inline std::vector<std::string> Descriptors(pid_t pid)
{
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> paths;
    DIR* listing = opendir(folder.c_str());
    EXPECT_NE(listing, nullptr) << folder;
    while (listing != nullptr) {
        const dirent* entry = readdir(listing);
        if (entry == nullptr)
            break;
        if (entry->d_name[0] != '.')
            paths.push_back(folder + "/" + entry->d_name);
    }
    if (listing != nullptr)
        closedir(listing);
    return paths;
}

// Whether one of the process's descriptors is the file at path (the same
// device and inode), not a copy of it.
inline bool HoldsFile(pid_t pid, const std::string& path)
{
    struct stat file {};
    if (stat(path.c_str(), &file) != 0)
        return false;
    for (const std::string& descriptor : Descriptors(pid)) {
        struct stat held {};
        if (stat(descriptor.c_str(), &held) == 0 && held.st_dev == file.st_dev && held.st_ino == file.st_ino)
            return true;
    }
    return false;
}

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
        ASSERT_NO_FATAL_FAILURE(LoadUpdateRoot(installation.folder.Path()));
        ConnectStore();
    }

    void Link(const std::string& target, const std::string& name) const
    {
        ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0) << name;
    }
    void InstallScoringLibrary(const std::string& rules) const
    {
        kivtest::InstallScoringLibrary(Path(""), rules);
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

    std::vector<std::string> ScoredLengths() const { return kivtest::ScoredLengths(Path("")); }

    // What kivspamd's open descriptors lead to, one a line.
    std::string OpenDescriptors() const
    {
        std::string targets;
        for (const std::string& descriptor : Descriptors(component->Pid())) {
            char target[PATH_MAX] = {};
            if (readlink(descriptor.c_str(), target, sizeof(target) - 1) >= 0)
                targets += descriptor.substr(descriptor.rfind('/') + 1) + " " + target + "\n";
        }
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
