// kivtcpd as a whole: the real program in a temporary installation with the
// watchdog, kivscand, configuration, language and log stand-ins. Start-up
// with the scan daemon's Hellos, state 100 and a stop by SIGTERM; each way
// start-up is refused, with its messages and exit status; the scan port
// reached by a client while the daemon runs, with the services behind it;
// never a scan daemon left running, a killed daemon's included; and the
// spool folder a killed daemon left, removed by the next one to start.
#include "KivTcpdRun.h"

#include "server/KivBasSrvConnectionTestSupport.h"

#include "base/KivBasResult.h"

#include <pwd.h>

#include <filesystem>
#include <set>

namespace kivtest {
namespace {

TEST_F(Tcpd, StartsWithTheScanDaemonAtItsVersionAndStopsOnSigterm)
{
    InstallScanDaemon("version 1\n");
    Configure({});
    ConnectStore();
    ValueRecorder state(&store);
    ASSERT_EQ(state.WatchValue("/Components/TcpDaemon/State"), KIV_OK);
    StartTcpd();
    ASSERT_TRUE(state.WaitFor("State=100"));

    const std::vector<std::string> record = ScanDaemonRecord();
    const std::vector<std::string> expected{"ARG -c", "ARG 3", "HELLO 3", "HELLO 2", "HELLO 1", "AGREED 1"};
    auto at = record.begin();
    for (const std::string& line : expected) {
        at = std::find(at, record.end(), line);
        ASSERT_NE(at, record.end()) << line << " (in order)";
    }
    ExpectLogged({"Waiting for ScanHandler connection...", "ScanHandler connected. Trying to send pending requests...",
                  "Milter started", "Spam filter will be connected later."});

    ASSERT_TRUE(component->Signal(SIGTERM));
    EXPECT_EQ(component->Wait(), 0);
    // Logged after state 100 was published.
    ExpectLogged({"TcpDaemon initialized", "TcpDaemon shutting down...", "TcpDaemon shut down"});
    EXPECT_EQ(Messages("ERROR"), std::vector<std::string>());
    const std::vector<std::string> after = ScanDaemonRecord();
    EXPECT_NE(std::find(after.begin(), after.end(), "END"), after.end());
    state.UnwatchAll();
}

TEST_F(Tcpd, TheScanPortServesWhileTheDaemonRunsAndStopsWithIt)
{
    InstallScanDaemon("");
    const std::string port = std::to_string(FreeLocalPort());
    Configure({{"milterEnabled", "no"}, {"scanPortEnabled", "yes"}, {"scanPorts", port}});
    ConnectStore();
    ValueRecorder state(&store);
    ASSERT_EQ(state.WatchValue("/Components/TcpDaemon/State"), KIV_OK);
    StartTcpd();
    ASSERT_TRUE(state.WaitFor("State=100"));
    std::string greeting;
    EXPECT_EQ(RunPythonScript(KIV_PYTHON3, KIV_LINE_GREETING, {"127.0.0.1", port}, greeting), 0) << greeting;
    EXPECT_EQ(greeting.substr(0, greeting.find('\n')), "220-KIV daemon mode scanner (KIV)");

    ASSERT_TRUE(component->Signal(SIGTERM));
    EXPECT_EQ(component->Wait(), 0);
    ExpectLogged({"Creating new KIV server...", "Resolved address for KIV protocol: 127.0.0.1.",
                  "KIV port number: " + port + ".", "Starting KIV server...", "KIV server started",
                  "Stopping KIV server...", "KIV server stopped"});
    EXPECT_EQ(Messages("ERROR"), std::vector<std::string>());
    EXPECT_EQ(RunPythonScript(KIV_PYTHON3, KIV_LINE_GREETING, {"127.0.0.1", port}, greeting), 0) << greeting;
    EXPECT_EQ(greeting, "REFUSED\n");
    state.UnwatchAll();
}

// The scan port's services as a client sees them through socat: a scan by
// kivscand, the rules' version from kivspamstub and the rule update that the
// watchdog runs, its result told by the reply and by the log level.
struct Update {
    const char* name;
    int result;
    const char* reply;
    const char* level;
};

void PrintTo(const Update& update, std::ostream* out) { *out << update.name; }

class TcpdScanPortServices : public Tcpd, public ::testing::WithParamInterface<Update> {
protected:
    TcpdScanPortServices()
    {
        watchedComponents = {"TcpDaemon", "AntiSpam"};
        runUpdateResult = GetParam().result;
    }
};

TEST_P(TcpdScanPortServices, AnswerTheClientFromTheStandIns)
{
    const Update& update = GetParam();
    InstallScanDaemon("");
    StartSpamDaemon("ruleversion 8.2.1\n");
    const std::string eicar = installation.folder / "eicar.eml";
    std::ofstream(eicar) << "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    const std::string port = std::to_string(FreeLocalPort());
    Configure({{"milterEnabled", "no"}, {"scanPortEnabled", "yes"}, {"scanPorts", port},
               {"spamConnectTimeout", "30000"}});
    ConnectStore();
    ValueRecorder state(&store);
    ASSERT_EQ(state.WatchValue("/Components/TcpDaemon/State"), KIV_OK);
    StartTcpd();
    ASSERT_TRUE(state.WaitFor("State=100"));
    const std::vector<std::string> replies = Lines(CommandOutput(
        "printf 'kivver\\nscan " + eicar + "\\nspamver\\nspamupdate\\nquit\\n' | socat -t 60 - TCP:127.0.0.1:" +
        port + ",crlf"));
    ASSERT_EQ(replies.size(), 9u);
    EXPECT_EQ(replies[0], "220-KIV daemon mode scanner (KIV)");
    EXPECT_EQ(replies[4], "250 <8.5.850>");
    EXPECT_EQ(replies[5], "403 File 'eicar.eml' infected: 'EICAR_Test_File'");
    EXPECT_EQ(replies[6].rfind("250 <8.2.1, ", 0), 0u) << replies[6];
    EXPECT_EQ(replies[7], update.reply);
    EXPECT_EQ(replies[8], "221 closing connection");

    ASSERT_TRUE(component->Signal(SIGTERM));
    EXPECT_EQ(component->Wait(), 0);
    state.UnwatchAll();
    EXPECT_EQ(Lines(ReadFile(WatchdogRecord())), std::vector<std::string>{"RunUpdate -antispam flag=0 format=2"});
    const std::vector<std::string> logged = Messages(update.level);
    const std::string text = "Update response ended with error code: " + Hex(update.result) + ".";
    EXPECT_NE(std::find(logged.begin(), logged.end(), text), logged.end()) << text;
    const std::vector<std::string> spamRecord = Lines(ReadFile(SpamRecordPath()));
    EXPECT_NE(std::find(spamRecord.begin(), spamRecord.end(), "RULEVERSION 2"), spamRecord.end());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpdScanPortServices,
    ::testing::Values(Update{"UpdateDone", KIV_OK, "250 ok", "INFO"},
                      Update{"UpdateFailed", kRunUpdateResult,
                             "451 requested action aborted: local error in processing", "ERROR"}),
    [](const ::testing::TestParamInfo<Update>& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    bool scanDaemon;
    std::string control;
    std::vector<Setting> settings;
    int status;
    std::vector<std::string> messages;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class TcpdRefusal : public Tcpd, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TcpdRefusal, EndsStartUpWithItsMessagesAndStatus)
{
    const Refusal& refusal = GetParam();
    if (refusal.scanDaemon)
        InstallScanDaemon(refusal.control);
    Configure(refusal.settings);
    StartTcpd();
    EXPECT_EQ(component->Wait(), refusal.status);
    ExpectLogged(refusal.messages);
    const std::vector<std::string> messages = Messages();
    EXPECT_EQ(std::find(messages.begin(), messages.end(), "TcpDaemon initialized"), messages.end());
}

const std::string kNotRegistered = Hex(KIV_W_TIMEOUT);

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpdRefusal,
    ::testing::Values(
        Refusal{"SmtpWithMilter", true, "", {{"smtpEnabled", "yes"}}, 2,
                {"Wrong configuration: SMTP and Milter are not able to run at the same time.",
                 "Failed to read configuration."}},
        Refusal{"MissingValue", true, "", {{"certificationText", ""}}, 2,
                {"Failed to read configuration. Error code: " + Hex(KIV_E_INVALID_DATA) + ".",
                 "Failed to read configuration."}},
        Refusal{"NoScanDaemon", false, "", {}, 1,
                {"Scan daemon process creation failed. ScanFilter not able to work. Error code: " +
                 Hex(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOENT)) + "."}},
        Refusal{"ScanPortOnAnIPv6Address", true, "",
                {{"milterEnabled", "no"}, {"scanPortEnabled", "yes"}, {"scanPortListenAddress", "::1"}}, 1,
                {"Address is not from AF_INET.",
                 "Starting KIV-protocol server failed! Error code: " + Hex(KIV_E_INVALID_ARG) + ".",
                 "Milter, SPAM and KIV protocol are disabled. Allow at least one of them."}},
        Refusal{"NoFrontEnd", true, "", {{"milterEnabled", "no"}}, 1,
                {"Milter, SPAM and KIV protocol are disabled. Allow at least one of them.", "TcpDaemon shut down"}},
        Refusal{"ScanDaemonNeverRegisters", true, "register no\n", {{"scanConnectTimeout", kShortConnectMs}}, 1,
                {"Waiting for ScanHandler connection failed. ScanFilter not able to work. Error code: " +
                     kNotRegistered + ".",
                 "Starting scan component connection failed! Error code: " + kNotRegistered + ".",
                 "TcpDaemon shut down"}}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// kivtcpd making its spool folder in a temporary folder of the test's own,
// which goes with the installation.
class TcpdInOwnTemp : public Tcpd {
protected:
    void SetUp() override
    {
        Tcpd::SetUp();
        UseOwnTemporaryFolder();
    }
};

// The pid at the end of the record line that starts with prefix (awaited).
pid_t RecordedPid(const std::string& record, const std::string& prefix)
{
    const std::string line = WaitForMatch(record, StartsWith(prefix));
    return line.empty() ? -1 : static_cast<pid_t>(std::stol(line.substr(prefix.size())));
}

struct Killing {
    const char* name;
    std::string control;
};

void PrintTo(const Killing& killing, std::ostream* out) { *out << killing.name; }

class TcpdKilled : public TcpdInOwnTemp, public ::testing::WithParamInterface<Killing> {};

// As the OOM killer or a crash ends it: the scan daemon, which nobody else
// would stop, ends too, and so does its worker.
TEST_P(TcpdKilled, TakesTheScanDaemonAndItsWorkerAlong)
{
    InstallScanDaemon(GetParam().control);
    Configure({});
    StartTcpd();
    AwaitInitialized();
    const std::string record = installation.folder / "kivscand.record";
    const pid_t scanDaemon = RecordedPid(record, "START ");
    const pid_t worker = RecordedPid(record, "WORKER ");
    ASSERT_GT(scanDaemon, 0);
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(component->Signal(SIGKILL));
    component->Wait();
    EXPECT_TRUE(AwaitProcessEnded(scanDaemon)) << "kivscand " << scanDaemon << " still runs";
    EXPECT_TRUE(AwaitProcessEnded(worker)) << "kivscand's worker " << worker << " still runs";
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpdKilled,
                         ::testing::Values(Killing{"ScanDaemonObeysSigterm", ""},
                                           Killing{"ScanDaemonIgnoresSigtermFromItsParent", "sigterm ignore\n"}),
                         [](const ::testing::TestParamInfo<Killing>& info) { return std::string(info.param.name); });

// kivtcpd with the SMTP proxy, where other spool folders are laid out
// beside the daemons' own.
class TcpdSpool : public TcpdInOwnTemp {
protected:
    std::string InTemp(const std::string& name) const { return TemporaryFolder() + "/" + name; }

    // The names of the temporary folder's entries that begin with "kivtcpd-".
    std::set<std::string> SpoolFolders() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(TemporaryFolder())) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("kivtcpd-", 0) == 0)
                names.insert(name);
        }
        return names;
    }
    std::set<std::string> Entries(const std::string& folder) const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }
    // A folder (made when missing) with empty files of these names.
    void Lay(const std::string& folder, const std::set<std::string>& files) const
    {
        mkdir(folder.c_str(), 0700);
        for (const std::string& file : files)
            std::ofstream(folder + "/" + file) << "mail\r\n";
    }

    // The spool folders a daemon started now makes beside those there are.
    std::string NewSpoolFolder(const std::set<std::string>& before) const
    {
        const auto end = std::chrono::steady_clock::now() + kRecordBound;
        for (;;) {
            for (const std::string& name : SpoolFolders())
                if (before.count(name) == 0)
                    return name;
            if (std::chrono::steady_clock::now() > end)
                return std::string();
            std::this_thread::sleep_for(kRecordPoll);
        }
    }
    // Waits (within a generous bound) until the folder holds a spool file.
    bool AwaitSpoolFile(const std::string& folder) const
    {
        const auto end = std::chrono::steady_clock::now() + kRecordBound;
        while (std::chrono::steady_clock::now() < end) {
            for (const std::string& name : Entries(folder))
                if (name.rfind("kiv-", 0) == 0)
                    return true;
            std::this_thread::sleep_for(kRecordPoll);
        }
        return false;
    }
    // Waits for the count-th daemon's start-up to have passed its spool folder.
    void AwaitSpoolFolderMade(size_t count) const
    {
        ASSERT_FALSE(WaitForMatch(installation.folder / "log/kivlogd.log",
                                  [](const std::string& line) {
                                      return line.find("Waiting for ScanHandler connection...") != std::string::npos;
                                  },
                                  count)
                         .empty());
    }

    const std::string smtpPort = std::to_string(FreeLocalPort());
};

TEST_F(TcpdSpool, AKilledDaemonsFolderGoesWithItsMailAtTheNextStartAndNothingElseDoes)
{
    // A scan that never ends holds the mail in the spool folder.
    InstallScanDaemon("delay 600000\n");
    Configure({{"milterEnabled", "no"}, {"smtpEnabled", "yes"}, {"smtpPorts", smtpPort},
               {"relayPort", std::to_string(FreeLocalPort())}, {"spamEnabled", "no"}});
    // Left alone: a link named like a spool folder (to a folder that looks
    // dead), another user's folder, and a folder without the lock file, of
    // a daemon that cannot be told live or dead. A dead folder with a file
    // that is not the daemon's loses only the daemon's files.
    Lay(InTemp("elsewhere"), {"kivtcpd.lock", "kiv-AAAAAA"});
    ASSERT_EQ(symlink(InTemp("elsewhere").c_str(), InTemp("kivtcpd-Linked").c_str()), 0);
    Lay(InTemp("kivtcpd-Others"), {"kivtcpd.lock", "kiv-AAAAAA"});
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const std::string& path : {InTemp("kivtcpd-Others"), InTemp("kivtcpd-Others/kivtcpd.lock"),
                                    InTemp("kivtcpd-Others/kiv-AAAAAA")})
        ASSERT_EQ(lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
    Lay(InTemp("kivtcpd-Legacy"), {"kiv-BBBBBB"});
    Lay(InTemp("kivtcpd-Extras"), {"kivtcpd.lock", "kiv-CCCCCC", "kiv-CCCCCC.out", "notes.txt"});
    const std::set<std::string> laid = SpoolFolders();

    StartTcpd();
    std::unique_ptr<Program> killed = std::move(component);
    const std::string killedFolder = NewSpoolFolder(laid);
    ASSERT_FALSE(killedFolder.empty());
    AwaitInitialized();
    const std::string mail = installation.folder / "mail.eml";
    std::ofstream(mail) << "Subject: held\r\n\r\nbody\r\n";
    Program swaks({"swaks", "--server", "127.0.0.1:" + smtpPort, "--from", "a@example.com", "--to", "b@example.com",
                   "--data", "@" + mail, "--timeout", "60"});
    ASSERT_TRUE(swaks.Started());
    ASSERT_TRUE(AwaitSpoolFile(InTemp(killedFolder)));
    ASSERT_TRUE(killed->Signal(SIGKILL));
    killed->Wait();
    swaks.Wait();
    ASSERT_TRUE(AwaitSpoolFile(InTemp(killedFolder))) << "the mail is still there";

    StartTcpd();
    AwaitSpoolFolderMade(2);
    const std::string liveFolder = NewSpoolFolder(laid);
    std::set<std::string> expected = laid;
    expected.insert(liveFolder);
    EXPECT_EQ(SpoolFolders(), expected);
    EXPECT_EQ(Entries(InTemp("elsewhere")), (std::set<std::string>{"kivtcpd.lock", "kiv-AAAAAA"}));
    EXPECT_EQ(Entries(InTemp("kivtcpd-Others")), (std::set<std::string>{"kivtcpd.lock", "kiv-AAAAAA"}));
    EXPECT_EQ(Entries(InTemp("kivtcpd-Legacy")), std::set<std::string>{"kiv-BBBBBB"});
    EXPECT_EQ(Entries(InTemp("kivtcpd-Extras")), (std::set<std::string>{"kivtcpd.lock", "notes.txt"}));
    ExpectLogged({"Removed the spool folder " + InTemp(killedFolder) +
                      " with 1 spool files of a kivtcpd that no longer runs.",
                  "Removed 2 spool files of a kivtcpd that no longer runs from " + InTemp("kivtcpd-Extras") +
                      "; the folder is left in place.",
                  InTemp("kivtcpd-Extras") + "/notes.txt is not a spool file of kivtcpd's; it is left in place.",
                  "The spool folder " + InTemp("kivtcpd-Legacy") + " has no lock file; it is left in place."});

    // A third daemon beside the live one: the live one's folder stays,
    // while a dead one's laid out meanwhile goes. (With the proxy's port
    // taken it does not get further than that.)
    Lay(InTemp("kivtcpd-Dead02"), {"kivtcpd.lock", "kiv-DDDDDD"});
    Program third({KIV_TCPD});
    ASSERT_TRUE(third.Started());
    EXPECT_EQ(third.Wait(), 1);
    EXPECT_EQ(SpoolFolders(), expected);
    EXPECT_EQ(Entries(InTemp(liveFolder)), std::set<std::string>{"kivtcpd.lock"});

    ASSERT_TRUE(component->Signal(SIGTERM));
    EXPECT_EQ(component->Wait(), 0);
    expected.erase(liveFolder);
    EXPECT_EQ(SpoolFolders(), expected) << "a stopped daemon leaves no folder";
}

}  // namespace
}  // namespace kivtest
