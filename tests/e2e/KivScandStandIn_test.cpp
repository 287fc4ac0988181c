// The scan-daemon stand-in kivscand as the TCP daemon meets it: registered
// through the watchdog stand-in under /Components/ScanDaemon/<pid>, spoken to
// by the python3 SCAND client on the pipe that the store names, driven by its
// control file and read back through its record file and the store.
#include "KivStandInRun.h"

#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace kivtest {
namespace {

constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// The stand-in reads files in chunks of this size: a string across the first
// boundary shows that a chunk's end is searched again with the next.
constexpr size_t kScanChunk = 64 * 1024;

// The sub-keys of /Components/ScanDaemon as the store reports them.
class ScanDaemons : public KivBasCommAssociativeMemoryKeyWatcherBase {
public:
    void OnKeyConnected(const KivBasStringBase<char>&, const KivBasCommAssociativeMemoryKeyParameters& key) override
    {
        Take(key);
    }
    void OnKeyChanged(const KivBasStringBase<char>&, const KivBasCommAssociativeMemoryKeyParameters& key) override
    {
        Take(key);
    }
    // Waits (within a generous bound) until name is listed, or no longer is.
    bool WaitFor(const std::string& name, bool listed)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, std::chrono::seconds(60),
                                  [&] { return (std::find(m_names.begin(), m_names.end(), name) != m_names.end()) == listed; });
    }

private:
    void Take(const KivBasCommAssociativeMemoryKeyParameters& key)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_names.clear();
        for (auto it = key.GetSubKeys().Begin(); it != key.GetSubKeys().End(); ++it)
            m_names.push_back(it->Key.GetValue());
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_names;
};

class ScanDaemon : public StandInRun {
protected:
    void TearDown() override
    {
        // A daemon still running is stopped, and must end well: a sanitizer
        // report in it makes its status non-zero. SIGINT, since a test may
        // have told it to ignore SIGTERM.
        if (scanDaemon && scanDaemon->Pid() > 0) {
            EXPECT_TRUE(scanDaemon->Signal(SIGINT));
            EXPECT_EQ(scanDaemon->Wait(), 0);
        }
        if (watching) {
            EXPECT_EQ(store.UnregisterKeyWatcher("/Components/ScanDaemon", daemons), KIV_OK);
        }
        ComponentRun::TearDown();
    }

    std::vector<std::string> Record() const { return Lines(ReadFile(Path("kivscand.record"))); }
    bool WaitForRecord(const std::string& line) const { return WaitForLine(Path("kivscand.record"), line); }

    // Starts kivscand as the TCP daemon does; with registered, waits until the
    // watchdog lists it.
    void StartScanDaemon(bool registered = true)
    {
        scanDaemon = std::make_unique<Program>(std::vector<std::string>{KIV_SCAN_DAEMON, "-c", "3"});
        ASSERT_TRUE(scanDaemon->Started());
        pid = std::to_string(scanDaemon->Pid());
        // Signals are taken once the start is recorded.
        ASSERT_TRUE(WaitForRecord("START " + pid));
        if (!registered)
            return;
        ConnectStore();
        ASSERT_EQ(store.RegisterKeyWatcher("/Components/ScanDaemon", daemons), KIV_OK);
        watching = true;
        ASSERT_TRUE(daemons.WaitFor(pid, true));
        // The worker listens before the channel is registered.
        worker = LastWorker();
        ASSERT_FALSE(worker.empty());
    }
    // The pid of the worker that started last, "" before any.
    std::string LastWorker() const
    {
        std::string last;
        for (const std::string& line : Record()) {
            if (line.rfind("WORKER ", 0) == 0 && line.find_first_not_of("0123456789", 7) == std::string::npos)
                last = line.substr(7);
        }
        return last;
    }
    std::string ChannelPath() const { return "/Components/ScanDaemon/" + pid + "/ScanPipe"; }

    std::vector<std::string> Client(const std::vector<std::string>& requests)
    {
        return ChannelClient(KIV_SCAND_PEER, ChannelPath(), requests, {"client"});
    }

    std::unique_ptr<Program> scanDaemon;
    std::string pid;
    std::string worker;
    ScanDaemons daemons;
    bool watching = false;
};

TEST_F(ScanDaemon, StepsDownToItsHighestVersionAndAnswersEachScan)
{
    for (const int highest : {1, 3}) {
        SCOPED_TRACE(highest);
        const std::string eicar = std::string("Subject: test\n\n") + kEicar + "\n";
        std::string straddling(kScanChunk - 10, 'a');
        straddling += kEicar;
        WriteFile("clean", "Subject: clean\n\nnothing here\n");
        WriteFile("eicar", eicar);
        WriteFile("straddling", straddling);
        WriteFile("kivscand.control", "# fixed answers\nversion " + std::to_string(highest) +
                                          "\ninfected Worm.X " + Path("fixed") +
                                          "\nresult 0xE0010058 " + Path("failing file") + "\n");
        unlink(Path("kivscand.record").c_str());
        StartScanDaemon();

        const std::string v4 = highest == 3 ? "4" : "0";
        const struct {
            std::string request;
            std::string answer;
        } cases[] = {
            {"101:1:" + Path("clean"), "107 1 00000000"},
            {"101:2:" + Path("eicar"), "107 2 00000000 1 2 3 " + v4 + " " + Path("eicar") + " EICAR_Test_File"},
            {"101:3:" + Path("straddling"),
             "107 3 00000000 1 2 3 " + v4 + " " + Path("straddling") + " EICAR_Test_File"},
            {"101:4:" + Path("fixed"), "107 4 00000000 1 2 3 " + v4 + " " + Path("fixed") + " Worm.X"},
            {"101:5:" + Path("failing file"), "107 5 e0010058"},
            {"101:6:" + Path("missing"), "107 6 e001003d"},
            {"102:7:" + Path("clean") + "," + Path("eicar"),
             "107 7 00000000 1 2 3 " + v4 + " " + Path("eicar") + " EICAR_Test_File"},
            {"102:8:" + Path("clean") + "," + Path("clean"), "107 8 00000000"},
        };
        std::vector<std::string> requests;
        std::vector<std::string> expected;
        for (int offered = 3; offered > highest; --offered)
            expected.push_back("REFUSED " + std::to_string(offered));
        expected.push_back("AGREED " + std::to_string(highest));
        for (const auto& c : cases) {
            requests.push_back(c.request);
            expected.push_back(c.answer);
        }
        const std::vector<std::string> client = Client(requests);
        std::vector<std::string> answers;
        std::vector<std::string> bytes;
        for (const std::string& line : client) {
            if (line.rfind("SENT ", 0) == 0 || line.rfind("GOT ", 0) == 0)
                bytes.push_back(line);
            else
                answers.push_back(line);
        }
        EXPECT_EQ(answers, expected);

        // The record: arguments, registration, every Hello, and each message's
        // bytes as the client sent and received them.
        ASSERT_TRUE(scanDaemon->Signal(SIGTERM));
        EXPECT_EQ(scanDaemon->Wait(), 0);
        std::vector<std::string> record{"START " + pid, "ARG -c", "ARG 3", "WORKER " + worker,
                                        "REGISTERED " + ChannelPath()};
        for (int offered = 3; offered >= highest; --offered)
            record.push_back("HELLO " + std::to_string(offered));
        record.push_back("AGREED " + std::to_string(highest));
        for (const std::string& line : bytes)
            record.push_back(line.rfind("SENT ", 0) == 0 ? "RECEIVED " + line.substr(5) : "SENT " + line.substr(4));
        record.push_back("END");
        EXPECT_EQ(Record(), record);
        EXPECT_TRUE(daemons.WaitFor(pid, false));
        EXPECT_EQ(store.UnregisterKeyWatcher("/Components/ScanDaemon", daemons), KIV_OK);
        watching = false;
        store.Destroy();
        scanDaemon.reset();
    }
}

TEST_F(ScanDaemon, SigtermEndsItAndItsRegistrationGoes)
{
    StartScanDaemon();
    // A keyword that is no request (104) ends its connection, not the daemon.
    EXPECT_EQ(Client({"raw:6800"}).back(), "CLOSED");
    ASSERT_TRUE(scanDaemon->Signal(SIGTERM));
    EXPECT_EQ(scanDaemon->Wait(), 0);
    EXPECT_TRUE(daemons.WaitFor(pid, false));
    const std::vector<std::string> record = Record();
    EXPECT_NE(std::find(record.begin(), record.end(), "REFUSED 104"), record.end());
    EXPECT_EQ(record.back(), "END");
}

TEST_F(ScanDaemon, IgnoresSigtermWhenTold)
{
    WriteFile("kivscand.control", "sigterm ignore\n");
    StartScanDaemon();
    ASSERT_TRUE(scanDaemon->Signal(SIGTERM));
    ASSERT_TRUE(WaitForRecord("SIGTERM IGNORED"));
    // Still serving after the signal.
    EXPECT_EQ(Client({"101:1:" + Path("kivscand.control")}).back(), "107 1 00000000");
    ASSERT_TRUE(scanDaemon->Signal(SIGKILL));
    scanDaemon->Wait();
    EXPECT_EQ(scanDaemon->TermSignal(), SIGKILL);
    // The watchdog forgets what a vanished client registered.
    EXPECT_TRUE(daemons.WaitFor(pid, false));
}

TEST_F(ScanDaemon, RegistersOnlyWhenTold)
{
    WriteFile("kivscand.control", "register no\n");
    StartScanDaemon(false);
    ASSERT_TRUE(scanDaemon->Signal(SIGTERM));
    EXPECT_EQ(scanDaemon->Wait(), 0);
    EXPECT_EQ(Record(), (std::vector<std::string>{"START " + pid, "ARG -c", "ARG 3", "END"}));
}

TEST_F(ScanDaemon, SendsPartialReportsBeforeTheFinalAnswer)
{
    WriteFile("clean", "Subject: clean\n\nnothing here\n");
    WriteFile("eicar", std::string("Subject: test\n\n") + kEicar + "\n");
    // The lines of a path replace those of every path; a delay changes nothing but the time.
    WriteFile("kivscand.control", "partial Worm.P *\npartial - *\npartial Worm.P *\npartial - " + Path("eicar") +
                                      "\ndelay 20\n");
    StartScanDaemon();
    std::vector<std::string> answers;
    for (const std::string& line : Client({"101:1:" + Path("clean"), "101:2:" + Path("eicar")})) {
        if (line.rfind("SENT ", 0) != 0 && line.rfind("GOT ", 0) != 0)
            answers.push_back(line);
    }
    const std::string clean = Path("clean");
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "AGREED 3", "105 1 00000000 1 2 3 4 " + clean + " Worm.P", "105 1 00000000",
                           "105 1 00000000 1 2 3 4 " + clean + " Worm.P", "107 1 00000000", "105 2 00000000",
                           "107 2 00000000 1 2 3 4 " + Path("eicar") + " EICAR_Test_File"}));
}

// A FIFO, as any path that is no file or folder, is answered at once with a
// failure: a read of it could wait for good, and every scan after it with it.
TEST_F(ScanDaemon, AnswersAFifoWithoutWaitingOnIt)
{
    WriteFile("clean", "Subject: clean\n\nnothing here\n");
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    WriteFile("kivscand.control", "");
    StartScanDaemon();
    std::vector<std::string> answers;
    for (const std::string& line :
         Client({"101:1:" + Path("fifo"), "102:2:" + Path("fifo") + "," + Path("clean"), "101:3:" + Path("clean")})) {
        if (line.rfind("SENT ", 0) != 0 && line.rfind("GOT ", 0) != 0)
            answers.push_back(line);
    }
    char refused[9];
    std::snprintf(refused, sizeof(refused), "%08x",
                  static_cast<unsigned int>(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EINVAL)));
    EXPECT_EQ(answers, (std::vector<std::string>{"AGREED 3", std::string("107 1 ") + refused, "107 2 00000000",
                                                 "107 3 00000000"}));
}

// With reportfound, an infection found goes out as a partial report before
// the final answer names it; a clean file gets the final answer alone.
TEST_F(ScanDaemon, ReportsEachInfectionFoundOnTheWayWhenTold)
{
    WriteFile("clean", "Subject: clean\n\nnothing here\n");
    WriteFile("eicar", std::string("Subject: test\n\n") + kEicar + "\n");
    WriteFile("kivscand.control", "reportfound yes\n");
    StartScanDaemon();
    std::vector<std::string> answers;
    for (const std::string& line : Client({"101:1:" + Path("clean"), "101:2:" + Path("eicar")})) {
        if (line.rfind("SENT ", 0) != 0 && line.rfind("GOT ", 0) != 0)
            answers.push_back(line);
    }
    const std::string found = "00000000 1 2 3 4 " + Path("eicar") + " EICAR_Test_File";
    EXPECT_EQ(answers,
              (std::vector<std::string>{"AGREED 3", "107 1 00000000", "105 2 " + found, "107 2 " + found}));
}

// A worker killed while it holds a request drops that connection; the process
// whose pid names the channel keeps it, and a new worker serves the next client.
TEST_F(ScanDaemon, AKilledWorkerIsReplacedAndTheChannelStays)
{
    WriteFile("clean", "Subject: clean\n\nnothing here\n");
    WriteFile("kivscand.control", "silence yes\n");
    StartScanDaemon();
    const std::string killed = worker;
    ChannelEndpoint endpoint(store);
    const std::string socket = endpoint.SocketPath(ChannelPath());
    Program waiting({KIV_PYTHON3, KIV_SCAND_PEER, "client", socket, "101:1:" + Path("clean")});
    ASSERT_TRUE(WaitForRecord("SILENT 1"));
    // Each worker reads the control file when it starts.
    WriteFile("kivscand.control", "# answering again\n");
    ASSERT_EQ(kill(std::stoi(killed), SIGKILL), 0);
    std::vector<std::string> lines;
    for (std::string line = waiting.ReadLine(); !line.empty(); line = waiting.ReadLine())
        lines.push_back(line);
    EXPECT_EQ(waiting.Wait(), 1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("FAIL the other end closed", 0), 0u) << lines.back();

    ASSERT_TRUE(WaitForRecord("WORKER ENDED " + killed));
    const auto end = std::chrono::steady_clock::now() + kRecordBound;
    while (LastWorker() == killed && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(kRecordPoll);
    EXPECT_NE(LastWorker(), killed);
    EXPECT_TRUE(daemons.WaitFor(pid, true));
    EXPECT_EQ(Client({"101:2:" + Path("clean")}).back(), "107 2 00000000");
    // The replaced worker ends with the daemon.
    const pid_t replacement = std::stoi(LastWorker());
    ASSERT_TRUE(scanDaemon->Signal(SIGTERM));
    EXPECT_EQ(scanDaemon->Wait(), 0);
    EXPECT_NE(kill(replacement, 0), 0);
}

TEST_F(ScanDaemon, RefusesAControlFileItCannotUse)
{
    for (const char* line : {"version 4", "version 0", "version 2 3", "register maybe", "sigterm sometimes",
                             "result 0xE0010058", "result soon /t", "infected", "speed 3", "partial Worm.P",
                             "delay -1", "delay soon", "silence always", "reportfound maybe"}) {
        SCOPED_TRACE(line);
        WriteFile("kivscand.control", std::string(line) + "\n");
        Program refused({KIV_SCAN_DAEMON, "-c", "3"});
        EXPECT_EQ(refused.Wait(), 2);
    }
}

}  // namespace
}  // namespace kivtest
