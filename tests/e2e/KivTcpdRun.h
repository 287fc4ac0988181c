// The set-up of the kivtcpd tests: a temporary installation with the
// watchdog, kivscand, configuration, language and log stand-ins, kivspamd
// with the scoring library stand-in, the demo's configuration with settings
// replaced, and the daemon's logged messages.
#pragma once

#include "KivComponentRun.h"
#include "KivSpamdRun.h"
#include "KivStandInRun.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>

namespace kivtest {

// The scan channel's wait where it must run out; the anti-spam channel's,
// which runs out in every run without an anti-spam daemon.
constexpr const char* kShortConnectMs = "3000";
constexpr const char* kSpamConnectMs = "1000";

inline std::string Hex(int code)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned int>(code));
    return text;
}

// swaks's whole output, a line each, once it has ended.
inline std::vector<std::string> SwaksLines(Program& swaks)
{
    std::vector<std::string> lines;
    for (std::string line = swaks.ReadLine(); !line.empty(); line = swaks.ReadLine())
        lines.push_back(line);
    swaks.Wait();
    return lines;
}

// The reply to the mail's data in swaks's output, or the whole output when
// there was none.
inline std::string SwaksDataReply(const std::vector<std::string>& lines)
{
    std::string all;
    bool dataSent = false;
    for (const std::string& line : lines) {
        all += line + "\n";
        if (line == " -> .")
            dataSent = true;
        else if (dataSent && (line.rfind("<-  ", 0) == 0 || line.rfind("<** ", 0) == 0))
            return line.substr(4);
    }
    return all;
}

// Waits for swaks's end: its reply to the mail's data.
inline std::string SwaksReply(Program& swaks) { return SwaksDataReply(SwaksLines(swaks)); }

// One configuration value of the demo's text replaced (or, with an empty
// value, removed).
struct Setting {
    std::string name;
    std::string value;
};

class Tcpd : public ComponentRun {
protected:
    Tcpd() { watchedComponents = {"TcpDaemon"}; }

    void SetUp() override
    {
        ComponentRun::SetUp();
        for (const char* folder : {"lib", "cfg", "log", "var/data"})
            ASSERT_EQ(mkdir((installation.folder / folder).c_str(), 0700), 0) << folder;
        Link(KIV_CONFIGURATION_MODULE, "lib/libkivcfg.so");
        Link(KIV_LANGUAGE_MODULE, "lib/libkivlng.so");
        Link(KIV_LOG_MODULE, "lib/libkivlogd.so");
    }
    void TearDown() override
    {
        // kivtcpd first, then kivspamd while its watchdog still serves.
        if (component) {
            component->Signal(SIGTERM);
            component->Wait();
        }
        // A failed test may leave a mail held for good, and kivspamd's stop
        // lets a running scan finish.
        if (spamd && HasFailure() && spamd->Signal(SIGKILL)) {
            spamd->Wait();
        } else if (spamd && spamd->Signal(SIGTERM)) {
            EXPECT_EQ(spamd->Wait(), 0);
        }
        ComponentRun::TearDown();
        CheckScanDaemonEnded();
        if (spamDaemon && spamDaemon->Signal(SIGTERM)) {
            EXPECT_EQ(spamDaemon->Wait(), 0);
        }
        if (ownTemporaryFolder)
            unsetenv("TMPDIR");
    }

    // kivtcpd makes its spool folder in the temporary folder: for a test
    // that looks into it, one of the test's own, which goes with the
    // installation.
    void UseOwnTemporaryFolder()
    {
        ASSERT_EQ(mkdir(TemporaryFolder().c_str(), 0700), 0);
        ASSERT_EQ(setenv("TMPDIR", TemporaryFolder().c_str(), 1), 0);
        ownTemporaryFolder = true;
    }
    std::string TemporaryFolder() const { return installation.folder / "tmp"; }

    void Link(const std::string& target, const std::string& name)
    {
        ASSERT_EQ(symlink(target.c_str(), (installation.folder / name).c_str()), 0) << name;
    }
    void InstallScanDaemon(const std::string& control)
    {
        Link(KIV_SCAN_DAEMON, "bin/kivscand");
        std::ofstream file(installation.folder / "kivscand.control");
        file << control;
    }

    // kivspamd with the real engine and the scoring library stand-in's rules
    // (watchedComponents must name "AntiSpam"), serving before this returns;
    // the first one before kivtcpd starts, so start-up connects to it. One
    // started after another was killed keeps the first one's rules (and
    // control: further lines of the scoring library's control file).
    void StartSpamd(const std::string& rules = "", const std::string& control = "")
    {
        if (spamdStarts == 0) {
            ASSERT_EQ(mkdir((installation.folder / "var/antispam").c_str(), 0700), 0);
            // Before or after Configure, which loads the same update root.
            ASSERT_NO_FATAL_FAILURE(LoadUpdateRoot(installation.folder.Path()));
            Link(KIV_ENGINE_MODULE, "lib/libkivaspam.so");
            InstallScoringLibrary(installation.folder.Path(), rules, control);
        }
        spamd = std::make_unique<Program>(std::vector<std::string>{KIV_SPAMD});
        ASSERT_TRUE(spamd->Started());
        ASSERT_FALSE(WaitForMatch(installation.folder / "log/kivlogd.log",
                                  [](const std::string& line) { return line.find(kSpamdStarted) != std::string::npos; },
                                  ++spamdStarts)
                         .empty());
    }
    std::vector<std::string> ScoredLengths() const { return kivtest::ScoredLengths(installation.folder.Path()); }
    // Waits (within a generous bound) until the scoring library has been
    // asked to score count mails.
    bool AwaitScored(size_t count) const
    {
        return !WaitForMatch(installation.folder / "spamcatcher.record", StartsWith(kScoreCall), count).empty();
    }

    // The anti-spam stand-in, registered before the daemon starts, so
    // start-up connects to it (watchedComponents must name "AntiSpam").
    void StartSpamDaemon(const std::string& control)
    {
        std::ofstream(installation.folder / "kivspamstub.control") << control;
        spamDaemon = std::make_unique<Program>(std::vector<std::string>{KIV_SPAM_DAEMON});
        ASSERT_TRUE(spamDaemon->Started());
        ASSERT_TRUE(WaitForLine(SpamRecordPath(), "REGISTERED /Components/AntiSpam/WorkChannel"));
    }
    std::string SpamRecordPath() const { return installation.folder / "kivspamstub.record"; }

    // The demo's configuration with the milter socket in the installation,
    // the anti-spam wait short, and the settings given; loaded by the loader.
    void Configure(const std::vector<Setting>& settings)
    {
        std::vector<Setting> all{{"milterSocket", "local:" + (installation.folder / "milter.sock")},
                                 {"spamConnectTimeout", kSpamConnectMs}};
        all.insert(all.end(), settings.begin(), settings.end());
        std::string text;
        for (const std::string& line : Lines(ReadFile(KIV_DEMO_CONFIGURATION))) {
            std::istringstream fields(line);
            std::string root, key, kind, name;
            fields >> root >> key >> kind >> name;
            bool kept = true;
            std::string replaced = line;
            for (const Setting& setting : all) {
                if (line.empty() || line[0] == '#' || name != setting.name)
                    continue;
                kept = !setting.value.empty();
                replaced = root + " " + key + " " + kind + " " + name + " \"" + setting.value + "\"";
            }
            if (kept)
                text += replaced + "\n";
        }
        const std::string file = installation.folder / "tcpd.cfg.txt";
        std::ofstream(file) << text;
        std::string output;
        ASSERT_EQ(RunPythonScript(KIV_PYTHON3, KIV_CONFIGURATION_LOADER, {file, installation.folder.Path()}, output), 0)
            << output;
    }

    // kivtcpd, or a program that runs its core the same way.
    void StartTcpd(const std::string& program = KIV_TCPD, const std::vector<std::string>& arguments = {})
    {
        std::vector<std::string> command{program};
        command.insert(command.end(), arguments.begin(), arguments.end());
        component = std::make_unique<Program>(command);
        ASSERT_TRUE(component->Started());
    }

    // Returns once the daemon has logged that its front ends serve (for
    // the count-th time: once for each start in the test).
    void AwaitInitialized(size_t count = 1)
    {
        const std::string log = installation.folder / "log/kivlogd.log";
        ASSERT_FALSE(WaitForMatch(log, [](const std::string& line) {
                         return line.find("TcpDaemon initialized") != std::string::npos;
                     }, count).empty());
    }

    // The texts of the daemon's messages in the log stand-in's file (of one
    // level, or of all).
    std::vector<std::string> Messages(const std::string& level = "") const
    {
        return LoggedMessages(installation.folder / "log/kivlogd.log", "KIV8.TCPD", level);
    }
    void ExpectLogged(const std::vector<std::string>& texts) const
    {
        const std::vector<std::string> messages = Messages();
        for (const std::string& text : texts)
            EXPECT_NE(std::find(messages.begin(), messages.end(), text), messages.end()) << text;
    }
    std::unique_ptr<Program> spamDaemon;
    std::unique_ptr<Program> spamd;
    size_t spamdStarts = 0;

    std::vector<std::string> ScanDaemonRecord() const { return Lines(ReadFile(installation.folder / "kivscand.record")); }

    // Every kivscand that started has ended by the time kivtcpd has (soon
    // after, when kivtcpd was killed); one left behind is ended, or it would
    // hold the test's output open.
    void CheckScanDaemonEnded()
    {
        if (component)
            component->Wait();
        for (const std::string& line : ScanDaemonRecord()) {
            if (line.rfind("START ", 0) != 0)
                continue;
            const pid_t pid = static_cast<pid_t>(std::stol(line.substr(6)));
            const bool ended = AwaitProcessEnded(pid);
            EXPECT_TRUE(ended) << "kivscand " << pid << " still runs";
            // Only while the pid still names this installation's kivscand.
            const std::string program = installation.folder / "bin/kivscand";
            if (!ended && ReadFile("/proc/" + std::to_string(pid) + "/cmdline").rfind(program, 0) == 0)
                kill(pid, SIGKILL);
        }
    }
    bool ownTemporaryFolder = false;
};

}  // namespace kivtest
