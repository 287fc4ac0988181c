// kivtcpd's SMTP proxy where its answer to the client and what reaches the
// next server could part: a slow next server, a refusal among concurrent
// mails, a stop while a mail is checked, relayed or awaits the next server's
// reply, and clients that leave while theirs is checked. A mail answered 250
// arrives once; one answered 4xx, or not answered, never arrives.
#include "KivTcpdSinkRun.h"

#include <algorithm>

namespace kivtest {
namespace {

const std::string kLocalError = "451 requested action aborted: local error in processing";

class TcpdRelayAnswer : public TcpdSink {
protected:
    // kivtcpd's SMTP proxy relaying to the sink's port, without spam checks;
    // returns once it serves.
    void Start(const std::vector<Setting>& settings, const std::string& scanControl = "")
    {
        InstallScanDaemon(scanControl);
        std::vector<Setting> all{{"milterEnabled", "no"}, {"smtpEnabled", "yes"}, {"smtpPorts", smtpPort},
                                 {"relayPort", sinkPort}, {"scanPortEnabled", "no"}, {"spamEnabled", "no"}};
        all.insert(all.end(), settings.begin(), settings.end());
        Configure(all);
        StartTcpd();
        AwaitInitialized();
    }
    std::string LogPath() const { return installation.folder / "log/kivlogd.log"; }
    bool AwaitLogged(const std::string& text) const
    {
        return !WaitForMatch(LogPath(), [&](const std::string& line) {
                    return line.find(text) != std::string::npos;
                }).empty();
    }
    // The subjects of the messages the sink holds, sorted.
    std::vector<std::string> SinkSubjects() const
    {
        std::vector<std::string> subjects;
        for (const auto& entry : std::filesystem::directory_iterator(SinkFolder()))
            if (entry.path().extension() == ".eml")
                subjects.push_back(HeaderValue(ReadFile(entry.path()), "Subject"));
        std::sort(subjects.begin(), subjects.end());
        return subjects;
    }

    const std::string smtpPort = std::to_string(FreeLocalPort());
};

// The sink answers one step of the first mail only after the session's check
// time: before the end of its data the mail is withdrawn (the client is
// answered 451 and the mail never arrives); after it the session waits for
// the sink's reply and passes it on. A second mail shows that the relay
// goes on and that nothing else arrived.
struct SlowStep {
    const char* name;
    const char* step;
    std::string firstReply;
    std::vector<std::string> delivered;
};

void PrintTo(const SlowStep& c, std::ostream* out) { *out << c.name; }

class TcpdSlowNextServer : public TcpdRelayAnswer, public ::testing::WithParamInterface<SlowStep> {};

constexpr const char* kCheckTimeMs = "3000";
// Well beyond the check time.
constexpr const char* kSlowSeconds = "6";

TEST_P(TcpdSlowNextServer, TheClientIsToldWhatBecameOfTheMail)
{
    const SlowStep& c = GetParam();
    StartSink({"--slow-first", std::string(c.step) + ":" + kSlowSeconds});
    Start({{"smtpCheckTimeout", kCheckTimeMs}});
    EXPECT_EQ(SendWithSwaks(smtpPort, WriteMail("first.txt", "first", "hello")), c.firstReply);
    // A second mail may wait behind the first one's dialogue beyond the
    // check time; it is sent again until it passes.
    const std::string second = WriteMail("second.txt", "second", "hello");
    const auto end = std::chrono::steady_clock::now() + kRecordBound;
    std::string reply;
    while ((reply = SendWithSwaks(smtpPort, second)) != "250 ok" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(kRecordPoll);
    ASSERT_EQ(reply, "250 ok");
    // The first mail's dialogue has ended by now, whatever its outcome, and
    // no withdrawn attempt of the second one arrived.
    EXPECT_EQ(SinkSubjects(), c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpdSlowNextServer,
    ::testing::Values(SlowStep{"BeforeTheEndOfData", "rcpt", "451 timeout", {"second"}},
                      SlowStep{"AfterTheEndOfData", "end", "250 ok", {"first", "second"}}),
    [](const ::testing::TestParamInfo<SlowStep>& info) { return std::string(info.param.name); });

// The sink refuses one recipient while other sessions' mails are handed
// over: the relay's new connection carries them, and only the refused mail
// fails.
TEST_F(TcpdRelayAnswer, ARefusalFailsOnlyTheRefusedMail)
{
    constexpr int kSessions = 20;
    const std::string refused = "refused@example.com";
    StartSink({"--refuse-address", refused});
    Start({});
    std::vector<std::unique_ptr<Program>> clients;
    for (int i = 0; i < kSessions; ++i)
        clients.push_back(StartSwaks(smtpPort, WriteMail("mail" + std::to_string(i) + ".txt", std::to_string(i), "hi"),
                                     i == 0 ? refused : kRecipient));
    std::vector<std::string> replies;
    for (auto& client : clients)
        replies.push_back(SwaksReply(*client));
    EXPECT_EQ(replies[0], kLocalError);
    EXPECT_EQ(std::count(replies.begin() + 1, replies.end(), "250 ok"), kSessions - 1);
    EXPECT_EQ(SinkMessageCount(), static_cast<size_t>(kSessions - 1));
}

// kivtcpd is stopped while the scan daemon, which outlives SIGTERM, still
// checks a mail: the mail is not handed to the relay, and its client is not
// told 250.
TEST_F(TcpdRelayAnswer, AMailCheckedDuringTheStopIsNotRelayed)
{
    StartSink({});
    Start({}, "delay 3000\nsigterm ignore\n");
    std::unique_ptr<Program> client = StartSwaks(smtpPort, WriteMail("mail.txt", "stopped", "hello"));
    ASSERT_TRUE(AwaitLogged("Sending message with ID 1."));
    ASSERT_TRUE(component->Signal(SIGTERM));
    // Once the check is over, the scan daemon is not needed to end the stop.
    ASSERT_TRUE(AwaitLogged("Sending mail (SMTP)."));
    for (const std::string& line : ScanDaemonRecord())
        if (line.rfind("START ", 0) == 0)
            kill(static_cast<pid_t>(std::stol(line.substr(6))), SIGKILL);
    component->Wait();
    EXPECT_NE(SwaksReply(*client), "250 ok");
    EXPECT_EQ(SinkMessageCount(), 0u);
}

// swaks's reply to its mail's data, or empty when the connection ended
// without one.
std::string DataReplyOrNone(Program& swaks)
{
    const std::string reply = SwaksReply(swaks);
    // Without a reply the whole transcript comes back.
    return reply.find('\n') == std::string::npos ? reply : std::string();
}

// kivtcpd is stopped while the scan daemon checks mail B and the relay has
// already delivered mail A, whose reply waits behind B's check on the one
// loop: A's client is still told 250, and the sink holds A once; B's client
// is not answered, and B never arrives.
TEST_F(TcpdRelayAnswer, AStopAnswersAMailAlreadyRelayedButNotOneUnderCheck)
{
    StartSink({});
    Start({}, "delay 3000\n");
    std::unique_ptr<Program> first = StartSwaks(smtpPort, WriteMail("a.txt", "relayed", "hello"));
    ASSERT_TRUE(AwaitLogged("Sending message with ID 1."));
    // Its check begins once A's has ended.
    std::unique_ptr<Program> second = StartSwaks(smtpPort, WriteMail("b.txt", "checked", "hello"));
    ASSERT_TRUE(AwaitLogged("Sending message with ID 2."));
    const auto end = std::chrono::steady_clock::now() + kRecordBound;
    while (SinkMessageCount() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(kRecordPoll);
    ASSERT_EQ(SinkMessageCount(), 1u);
    ASSERT_TRUE(component->Signal(SIGTERM));
    EXPECT_EQ(component->Wait(), 0);
    EXPECT_EQ(DataReplyOrNone(*first), "250 ok");
    EXPECT_EQ(DataReplyOrNone(*second), "");
    EXPECT_EQ(SinkSubjects(), std::vector<std::string>{"relayed"});
}

// kivtcpd is stopped while the sink holds its reply to the end of a mail's
// data, for less than the stop waits for it: the client is told what the
// sink answered, and the sink holds the mail once.
TEST_F(TcpdRelayAnswer, AStopPassesOnTheReplyToAMailWhoseEndOfDataIsOut)
{
    StartSink({"--slow-first", "end:3"});
    Start({});
    std::unique_ptr<Program> client = StartSwaks(smtpPort, WriteMail("held.txt", "held", "hello"));
    ASSERT_EQ(sink->ReadLine(), "held end");
    ASSERT_TRUE(component->Signal(SIGTERM));
    EXPECT_EQ(component->Wait(), 0);
    EXPECT_EQ(DataReplyOrNone(*client), "250 ok");
    EXPECT_EQ(SinkSubjects(), std::vector<std::string>{"held"});
}

// A client that gives up on its mail after its ".", while the scan daemon
// still checks it: it closes, or shuts its sending side and reads on. On its
// input the port, what it does, the seconds it waits after its "." and the
// mail's subject; it prints what it reads after leaving, up to the end.
constexpr const char* kLeavingClient = R"(import socket, sys
import time
port, leave, wait, subject = int(sys.stdin.readline()), sys.stdin.readline().strip(), \
    float(sys.stdin.readline()), sys.stdin.readline().strip()
connection = socket.create_connection(("127.0.0.1", port), timeout=60)
stream = connection.makefile("rb")
def reply():
    line = stream.readline()
    while line[3:4] == b"-":
        line = stream.readline()
    return line.decode().rstrip("\r\n")
reply()
for command in ("HELO client.example", "MAIL FROM:<sender@example.com>", "RCPT TO:<recipient@example.com>", "DATA"):
    connection.sendall(command.encode() + b"\r\n")
    reply()
connection.sendall(b"Subject: " + subject.encode() + b"\r\n\r\nhello\r\n.\r\n")
time.sleep(wait)
if leave == "close":
    stream.close()
    connection.close()
else:
    connection.shutdown(socket.SHUT_WR)
    for line in iter(reply, ""):
        print(line)
)";

struct Leaving {
    const char* name;
    int clients;
    // "close" or "shutdown", and the seconds after the "." (the scan takes
    // kScanMs).
    const char* leave;
    const char* afterSeconds;
    // What each client reads after it left.
    std::vector<std::string> read;
};

void PrintTo(const Leaving& c, std::ostream* out) { *out << c.name; }

class TcpdClientLeaves : public TcpdRelayAnswer, public ::testing::WithParamInterface<Leaving> {
protected:
    void SetUp() override
    {
        TcpdRelayAnswer::SetUp();
        UseOwnTemporaryFolder();
    }
};

constexpr const char* kScanMs = "4000";

// The mail is withdrawn before it reaches the relay: the sink never gets it,
// no spool file stays, and a later mail passes once.
TEST_P(TcpdClientLeaves, ItsMailIsNeverDelivered)
{
    const Leaving& c = GetParam();
    StartSink({});
    Start({}, std::string("delay ") + kScanMs + "\n");
    std::vector<std::unique_ptr<Program>> clients;
    for (int i = 0; i < c.clients; ++i) {
        // One after the other, the later ones wait behind the earlier ones' checks.
        clients.push_back(std::make_unique<Program>(std::vector<std::string>{KIV_PYTHON3, "-c", kLeavingClient}));
        ASSERT_TRUE(clients.back()->Started());
        for (const std::string& line : {smtpPort, std::string(c.leave), std::string(c.afterSeconds),
                                        "left" + std::to_string(i)})
            ASSERT_TRUE(clients.back()->WriteLine(line));
    }
    for (auto& client : clients) {
        std::vector<std::string> read;
        for (std::string line = client->ReadLine(); !line.empty(); line = client->ReadLine())
            read.push_back(line);
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(client->Wait(), 0);
    }
    // Checked after the others' mails on the one loop, and relayed after any
    // of them that went to the relay.
    EXPECT_EQ(SendWithSwaks(smtpPort, WriteMail("later.txt", "later", "hello")), "250 ok");
    EXPECT_EQ(SinkSubjects(), std::vector<std::string>{"later"});
    for (const std::string& spool : FolderEntries(TemporaryFolder()))
        EXPECT_TRUE(AwaitSpoolDrained(spool)) << FolderEntries(spool).size();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpdClientLeaves,
    ::testing::Values(Leaving{"ClosesDuringTheScan", 1, "close", "1", {}},
                      Leaving{"QueuedClientsCloseDuringTheirScans", 3, "close", "2", {}},
                      Leaving{"ShutsItsSendingSideAndReadsOn", 1, "shutdown", "0", {kLocalError}}),
    [](const ::testing::TestParamInfo<Leaving>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivtest
