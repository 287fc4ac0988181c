// The relay client against a scripted python3 mail server: the bytes of each
// dialogue, the outcome each SMTP session is told, and the mail sent again
// (with every recipient) after 421 or a lost connection, never after the
// server accepted it or when it was handed over without a connection; a
// failure is logged at ERROR, the stop or an idle end of the connection not.
#include "tcpd/KivTcpDaemon.h"
#include "tcpd/KivTcpDaemonMailSender.h"
#include "tcpd/KivTcpDaemonSmtpClient.h"

#include "support/KivTestChild.h"
#include "support/KivTestLogger.h"
#include "support/KivTestSockets.h"
#include "support/KivTestTempFolder.h"
#include "TcpdRecordingSessions.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Generous: only a broken relay comes near it. Every wait for the relay's
// answer or the server's next step ends there, so a broken run fails soon.
constexpr int ANSWER_LIMIT_MS = 10000;
// Keeps reconnections quick in tests.
constexpr int TEST_RECONNECT_DELAY_MS = 20;
constexpr int REFUSED = static_cast<int>(0xE0019306u);

std::string Read(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The data as the server must see it: each "." at a line start doubled.
std::string Stuffed(const std::string& body)
{
    std::string out;
    bool lineStart = true;
    for (const char c : body) {
        if (lineStart && c == '.')
            out += '.';
        out += c;
        lineStart = c == '\n';
    }
    return out;
}

using SmtpSession = kivtest::RecordingSmtpSession;

// The scripted next server (kiv_relay_peer.py).
class RelayPeer {
public:
    RelayPeer(const std::string& folder, const std::string& script, int port = 0)
        : m_folder(folder), m_program(Arguments(folder, script, port))
    {
        if (m_program.Started())
            m_port = std::atoi(m_program.ReadLine().c_str());
    }
    int Port() const { return m_port; }
    // Reads its events until this one; false when it ended first, or when
    // the event did not come within ANSWER_LIMIT_MS: then the server is
    // ended, and every later wait for it fails at once.
    bool Await(const std::string& event)
    {
        std::mutex lock;
        std::condition_variable over;
        bool ended = false;
        std::thread bound([&] {
            std::unique_lock<std::mutex> held(lock);
            if (!over.wait_for(held, std::chrono::milliseconds(ANSWER_LIMIT_MS), [&] { return ended; }))
                m_program.Signal(SIGKILL);
        });
        bool found = false;
        for (std::string line = m_program.ReadLine(); !line.empty(); line = m_program.ReadLine()) {
            m_events.push_back(line);
            if (line == event) {
                found = true;
                break;
            }
        }
        {
            const std::lock_guard<std::mutex> held(lock);
            ended = true;
        }
        over.notify_one();
        bound.join();
        return found;
    }
    // Lets one reply held by the script's "HOLD" go.
    bool Release() { return m_program.WriteLine("go"); }
    const std::vector<std::string>& Events() const { return m_events; }
    std::string Transcript(int connection) const
    {
        return Read(m_folder + "/conn" + std::to_string(connection) + ".bin");
    }

private:
    static std::vector<std::string> Arguments(const std::string& folder, const std::string& script, int port)
    {
        Write(folder + "/script.json", script);
        std::vector<std::string> argv{KIV_PYTHON3, KIV_RELAY_PEER, folder, folder + "/script.json"};
        if (port != 0)
            argv.push_back(std::to_string(port));
        return argv;
    }

    std::string m_folder;
    kivtest::Program m_program;
    int m_port = 0;
    std::vector<std::string> m_events;
};

// A mail in the pool with the session that waits for it.
struct Mail {
    unsigned int id = 0;
    SmtpSession* session = nullptr;
    KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
    bool Answered() { return session->Answered(ANSWER_LIMIT_MS); }
};

class RelayDaemon : public KivTcpDaemon {
public:
    // messages, when given, receives the daemon's messages; it outlives the daemon.
    explicit RelayDaemon(KivBasLoggerBase* messages = nullptr)
    {
        if (messages != nullptr)
            logger = messages;
        EXPECT_EQ(mailPoolMutex.Create(false), KIV_OK);
        EXPECT_EQ(mailIdAllocator.Initialize(), KIV_OK);
    }
    int StartRelay(const char* host, int port)
    {
        EXPECT_EQ(relayHost.Assign(host), KIV_OK);
        relayPort = port;
        mailSender->SetReconnectDelay(reconnectDelayMs);
        mailSender->SetFinalReplyTimeout(finalReplyTimeoutMs);
        return StartSmtpClient();
    }
    // The session gives up waiting: true when the relay keeps the mail.
    bool GiveUp(Mail& mail) { return WithdrawHandlerMails(mail.handler); }
    // The relay's part of the daemon's stop.
    void StopTaking() { mailSender->StopTaking(); }
    bool WaitForReplies(int milliseconds) { return mailSender->WaitForReplies(milliseconds); }
    int StopRelay() { return mailSender->Stop(); }
    // An SMTP mail in the pool whose edited file holds body, and the session
    // that waits for its answer.
    Mail Add(const std::string& folder, const std::string& name, const std::string& body,
             const std::vector<std::string>& recipients)
    {
        Mail mail;
        mail.session = new (std::nothrow) SmtpSession();
        EXPECT_EQ(mail.handler.Attach(mail.session), KIV_OK);
        EXPECT_EQ(mail.session->Initialize(), KIV_OK);
        MailPointer record;
        EXPECT_EQ(record.Attach(new (std::nothrow) MailInfo()), KIV_OK);
        record->inputKind = SMTP;
        record->replyHandler = mail.handler;
        record->checksOpen = false;
        Write(folder + "/" + name, body);
        Write(folder + "/" + name + ".out", body);
        EXPECT_EQ(record->inFile.Assign((folder + "/" + name).c_str()), KIV_OK);
        EXPECT_EQ(record->outFile.Assign((folder + "/" + name + ".out").c_str()), KIV_OK);
        EXPECT_EQ(record->sender.Assign(("MAIL FROM:<" + name + "@sender.test>\r\n").c_str()), KIV_OK);
        for (const std::string& recipient : recipients) {
            KivBasStringBase<char> line;
            EXPECT_EQ(line.Assign(("RCPT TO:<" + recipient + ">\r\n").c_str()), KIV_OK);
            EXPECT_EQ(record->recipients.PushBack(line), KIV_OK);
        }
        EXPECT_EQ(mailIdAllocator.Allocate(mail.id), KIV_OK);
        PoolGuard guard(mailPoolMutex);
        EXPECT_EQ(mailPool.Insert(mail.id, record), KIV_OK);
        return mail;
    }
    // Hands the mail to the relay as FinishMail does for a passed mail.
    int Queue(unsigned int id)
    {
        MailPointer record;
        EXPECT_EQ(GetMailInfo(id, record), KIV_OK);
        return mailSender->QueueMail(id, record);
    }
    int reconnectDelayMs = TEST_RECONNECT_DELAY_MS;
    int finalReplyTimeoutMs = TcpdMailSender::FINAL_REPLY_TIMEOUT_MS;

    bool InPool(unsigned int id)
    {
        PoolGuard guard(mailPoolMutex);
        return mailPool.Exists(id);
    }

private:
    struct PoolGuard {
        explicit PoolGuard(KivBasSyncMutex& held) : mutex(held) { mutex.Acquire(-1); }
        ~PoolGuard() { mutex.Release(); }
        KivBasSyncMutex& mutex;
    };
};

// The dialogue of one mail up to and including its end of data.
std::string Dialogue(const std::string& name, const std::vector<std::string>& recipients, const std::string& body)
{
    std::string text = "MAIL FROM:<" + name + "@sender.test>\r\n";
    for (const std::string& recipient : recipients)
        text += "RCPT TO:<" + recipient + ">\r\n";
    return text + "DATA\r\n" + Stuffed(body) + "\r\n.\r\n";
}

// A port on which nothing listens (for a moment).
int FreePort()
{
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    int port = 0;
    if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(descriptor);
    return port;
}

// A fresh daemon's relay client and the scripted server it relays to.
class Relay {
public:
    // Starts the server (on port, or a free one) and the relay, and waits
    // until the relay's HELO shows its connection up.
    void Start(const std::string& script, int port = 0)
    {
        ASSERT_TRUE(folder.Ok());
        peer = std::make_unique<RelayPeer>(folder.Path(), script, port);
        ASSERT_NE(peer->Port(), 0);
        if (port == 0) {
            ASSERT_EQ(daemon.StartRelay("127.0.0.1", peer->Port()), KIV_OK);
        }
        ASSERT_TRUE(peer->Await("0 HELO"));
    }
    Mail Add(const std::string& name, const std::string& body, const std::vector<std::string>& recipients)
    {
        return daemon.Add(folder.Path(), name, body, recipients);
    }

    // The texts of the messages logged at the level.
    std::vector<std::string> Logged(int level) const
    {
        std::vector<std::string> texts;
        for (const kivtest::LogRecord& record : messages.Records())
            if (record.level == level)
                texts.push_back(record.plainText);
        return texts;
    }

    kivtest::TempFolder folder;
    kivtest::TestLogger messages{KivTcpDaemon::LOGGER_NAME};
    RelayDaemon daemon{&messages};
    std::unique_ptr<RelayPeer> peer;
};

std::string LongBody()
{
    // Dots at line starts on both sides of every chunk border, so that the
    // doubled ones push bytes into the next chunk.
    std::string body;
    while (body.size() < 3 * KivTcpDaemon::SmtpClientHandler::CHUNK_CAPACITY)
        body += ".\r\n..x\r\n" + std::string(body.size() % 61, 'a') + "\r\n";
    return body + ".";
}

struct BodyCase {
    const char* name;
    std::string body;
};

class RelayedBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RelayedBody, ReachesTheServerWithDotsDoubledAndTheSessionIsAnswered)
{
    Relay relay;
    ASSERT_NO_FATAL_FAILURE(relay.Start("[]"));
    const std::vector<std::string> recipients{"one@next.test", "two@next.test"};
    Mail mail = relay.Add("m", GetParam().body, recipients);

    ASSERT_EQ(relay.daemon.Queue(mail.id), KIV_OK);

    ASSERT_TRUE(mail.Answered());
    EXPECT_EQ(mail.session->Result(), KIV_OK);
    ASSERT_TRUE(relay.peer->Await("0 RSET"));
    EXPECT_EQ(relay.peer->Transcript(0), "HELO kiv\r\n" + Dialogue("m", recipients, GetParam().body) + "RSET\r\n");
    EXPECT_FALSE(relay.daemon.InPool(mail.id));
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, RelayedBody,
    ::testing::Values(BodyCase{"DotLines", ".first\r\nplain\r\n..two\r\n.\r\n. x\r\nlast line"},
                      BodyCase{"EndsWithLineEnd", "Subject: s\r\n\r\nbody\r\n"},
                      BodyCase{"ExactlyOneChunk",
                               std::string(KivTcpDaemon::SmtpClientHandler::CHUNK_CAPACITY - 2, 'b') + "\r\n"},
                      BodyCase{"DotsAcrossChunks", LongBody()}, BodyCase{"Empty", ""}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

TEST(KivTcpDaemonMailSender, TwoMailsGoOneAfterTheOtherOnOneConnection)
{
    Relay relay;
    // Slow replies keep the first mail in hand while the second is queued.
    ASSERT_NO_FATAL_FAILURE(relay.Start(R"([{"MAIL": ["25", "0 ok\r\n"], "END": ["250", " queued\r\n"]}])"));
    Mail first = relay.Add("a", "mail a\r\n", {"x@next.test"});
    Mail second = relay.Add("b", "mail b\r\n", {"y@next.test"});

    ASSERT_EQ(relay.daemon.Queue(first.id), KIV_OK);
    ASSERT_EQ(relay.daemon.Queue(second.id), KIV_OK);

    ASSERT_TRUE(first.Answered());
    ASSERT_TRUE(second.Answered());
    // The body's last chunk and the final dot go out without waiting for the
    // server's ACK of the chunk before.
    const std::vector<int> relayed = kivtest::ConnectedSocketsOfPort(relay.peer->Port(), kivtest::PortSide::Remote);
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_TRUE(kivtest::SendsWithoutDelay(relayed[0]));
    EXPECT_EQ(first.session->Result(), KIV_OK);
    EXPECT_EQ(second.session->Result(), KIV_OK);
    ASSERT_TRUE(relay.peer->Await("0 RSET"));
    ASSERT_TRUE(relay.peer->Await("0 RSET"));
    EXPECT_EQ(relay.peer->Transcript(0), "HELO kiv\r\n" + Dialogue("a", {"x@next.test"}, "mail a\r\n") + "RSET\r\n" +
                                             Dialogue("b", {"y@next.test"}, "mail b\r\n") + "RSET\r\n");
}

struct ServerCase {
    const char* name;
    const char* script;
    // What the session is told.
    int answer;
    // How many connections carried the mail, and the one that is up for the
    // next mail afterwards.
    int attempts;
    int nextConnection;
    // The start of the first connection's transcript, when the mail went
    // again on another.
    const char* firstAttempt;
    // What the relay logged at ERROR before its stop.
    std::vector<std::string> errors;
};

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Replies of several lines, and lines, in parts that arrive in separate reads.
constexpr const char* SPLIT_REPLIES = R"([{"greeting": ["220-peer\r\n", "220-more\r\n", "220 ready\r\n"],
    "HELO": ["250-peer", "\r\n250-SIZE\r\n", "250 8BITMIME\r\n"],
    "RCPT1": ["2", "50 ok\r\n"], "DATA": ["354-a\r\n", "354 b\r\n"]}])";

class ServerReplies : public ::testing::TestWithParam<ServerCase> {};

TEST_P(ServerReplies, DecideTheOutcomeAndWhetherTheMailGoesAgain)
{
    const ServerCase& c = GetParam();
    Relay relay;
    ASSERT_NO_FATAL_FAILURE(relay.Start(c.script));
    const std::vector<std::string> recipients{"one@next.test", "two@next.test"};
    const std::string body = "Subject: s\r\n\r\n" + std::string(600, 'z') + "\r\n.dot\r\n";
    Mail mail = relay.Add("m", body, recipients);

    ASSERT_EQ(relay.daemon.Queue(mail.id), KIV_OK);

    ASSERT_TRUE(mail.Answered());
    EXPECT_EQ(mail.session->Result(), c.answer);
    // A further mail shows what the relay did next: it goes alone, and the
    // first one was not sent once more on the way.
    const std::string next = std::to_string(c.nextConnection) + " ";
    ASSERT_TRUE(relay.peer->Await(next + (c.nextConnection >= c.attempts ? "HELO" : "RSET")));
    Mail probe = relay.Add("probe", "probe\r\n", {"p@next.test"});
    ASSERT_EQ(relay.daemon.Queue(probe.id), KIV_OK);
    ASSERT_TRUE(probe.Answered());
    EXPECT_EQ(probe.session->Result(), KIV_OK);
    ASSERT_TRUE(relay.peer->Await(next + "RSET"));
    // The relay released the first mail before it took the next.
    EXPECT_FALSE(relay.daemon.InPool(mail.id));

    std::string all;
    for (int connection = 0; connection <= c.nextConnection; ++connection)
        all += relay.peer->Transcript(connection);
    EXPECT_EQ(Count(all, "MAIL FROM:<m@sender.test>"), static_cast<size_t>(c.attempts));
    const std::string probeDialogue = Dialogue("probe", {"p@next.test"}, "probe\r\n") + "RSET\r\n";
    const std::string last = relay.peer->Transcript(c.attempts - 1);
    if (c.answer == KIV_OK) {
        // Delivered whole, with every recipient.
        EXPECT_EQ(last.substr(0, last.find(probeDialogue)),
                  "HELO kiv\r\n" + Dialogue("m", recipients, body) + "RSET\r\n");
    }
    if (c.attempts > 1) {
        EXPECT_EQ(relay.peer->Transcript(0).substr(0, std::string(c.firstAttempt).size()), c.firstAttempt);
    }
    const std::string carrier = relay.peer->Transcript(c.nextConnection);
    ASSERT_GE(carrier.size(), probeDialogue.size());
    EXPECT_EQ(carrier.substr(carrier.size() - probeDialogue.size()), probeDialogue);
    EXPECT_EQ(relay.Logged(KIV_LOG_LEVEL_ERROR), c.errors);
}

// The connection lost in the middle of a mail: one record, whatever the
// requests its close handed back.
const std::string LOST = "SMTP client request failed. Error code: 0x" + [] {
    std::ostringstream code;
    code << std::hex << static_cast<unsigned int>(KIV_E_CONNECTION_CLOSED);
    return code.str();
}() + ".";

const ServerCase SERVER_CASES[] = {
    ServerCase{"RefusedRecipient", R"([{"RCPT2": "550 no such user\r\n"}])", REFUSED, 1, 1, "",
               {"Invalid SMTP response: 550 no such user"}},
    ServerCase{"RefusedData", R"([{"END": "554 rejected\r\n"}])", REFUSED, 1, 1, "",
               {"Invalid SMTP response: 554 rejected"}},
    ServerCase{"RefusedSender", R"([{"MAIL": ["550-no\r\n", "550 never\r\n"]}])", REFUSED, 1, 1, "",
               {"Invalid SMTP response: 550 never"}},
    ServerCase{"ClosingAtSender", R"([{"MAIL": "421 busy\r\n"}])", KIV_OK, 2, 1,
               "HELO kiv\r\nMAIL FROM:<m@sender.test>\r\n", {"Invalid SMTP response: 421 busy"}},
    ServerCase{"ClosingAtSecondRecipient", R"([{"RCPT2": "421 busy\r\n"}])", KIV_OK, 2, 1,
               "HELO kiv\r\nMAIL FROM:<m@sender.test>\r\nRCPT TO:<one@next.test>\r\nRCPT TO:<two@next.test>\r\n",
               {"Invalid SMTP response: 421 busy"}},
    ServerCase{"ClosedMidBody", R"([{"BODY_CLOSE": 100}])", KIV_OK, 2, 1,
               "HELO kiv\r\nMAIL FROM:<m@sender.test>\r\nRCPT TO:<one@next.test>\r\n", {LOST}},
        // The server has the mail: it is not sent a second time.
    ServerCase{"RefusedReset", R"([{"RSET": "500 what\r\n"}])", KIV_OK, 1, 1, "",
               {"Invalid SMTP response: 500 what"}},
    ServerCase{"RepliesSplitAcrossReads", SPLIT_REPLIES, KIV_OK, 1, 0, "", {}}};

INSTANTIATE_TEST_SUITE_P(
    Replies, ServerReplies, ::testing::ValuesIn(SERVER_CASES),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

// The ends of a connection that lose nothing are no errors: the next server
// ending it while it is idle (the next mail goes on a new one), and the
// relay's stop.
struct PlannedEndCase {
    const char* name;
    const char* script;
    // The connection that carries the second mail.
    int secondConnection;
    // What the relay logged at INFO after its start.
    std::vector<std::string> infos;
};

void PrintTo(const PlannedEndCase& c, std::ostream* out) { *out << c.name; }

const char* const IDLE_END = "The next mail server ended the idle SMTP client connection.";
const char* const STOPPED = "SMTP client connection closed: the relay stops.";

class PlannedEnd : public ::testing::TestWithParam<PlannedEndCase> {};

TEST_P(PlannedEnd, LogsNoError)
{
    const PlannedEndCase& c = GetParam();
    Relay relay;
    ASSERT_NO_FATAL_FAILURE(relay.Start(c.script));
    Mail first = relay.Add("a", "mail a\r\n", {"x@next.test"});
    ASSERT_EQ(relay.daemon.Queue(first.id), KIV_OK);
    ASSERT_TRUE(first.Answered());
    EXPECT_EQ(first.session->Result(), KIV_OK);
    ASSERT_TRUE(relay.peer->Await(c.secondConnection == 0 ? "0 RSET" : "0 CLOSED"));

    Mail second = relay.Add("b", "mail b\r\n", {"y@next.test"});
    ASSERT_EQ(relay.daemon.Queue(second.id), KIV_OK);
    ASSERT_TRUE(second.Answered());
    EXPECT_EQ(second.session->Result(), KIV_OK);
    const std::string carrier = std::to_string(c.secondConnection);
    ASSERT_TRUE(relay.peer->Await(carrier + " RSET"));
    ASSERT_EQ(relay.daemon.StopRelay(), KIV_OK);
    ASSERT_TRUE(relay.peer->Await(carrier + " CLOSED"));

    EXPECT_EQ(relay.Logged(KIV_LOG_LEVEL_ERROR), std::vector<std::string>());
    std::vector<std::string> infos{"Starting SMTP client...", "SMTP client started"};
    infos.insert(infos.end(), c.infos.begin(), c.infos.end());
    EXPECT_EQ(relay.Logged(KIV_LOG_LEVEL_INFO), infos);
    // Each mail went once, the second on the connection that was up.
    const std::string firstDialogue = "HELO kiv\r\n" + Dialogue("a", {"x@next.test"}, "mail a\r\n") + "RSET\r\n";
    const std::string secondDialogue = Dialogue("b", {"y@next.test"}, "mail b\r\n") + "RSET\r\n";
    if (c.secondConnection == 0) {
        EXPECT_EQ(relay.peer->Transcript(0), firstDialogue + secondDialogue);
    } else {
        EXPECT_EQ(relay.peer->Transcript(0), firstDialogue);
        EXPECT_EQ(relay.peer->Transcript(1), "HELO kiv\r\n" + secondDialogue);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PlannedEnd,
    ::testing::Values(PlannedEndCase{"StopOnly", "[]", 0, {STOPPED}},
                      PlannedEndCase{"ServerEndsTheIdleConnection", R"([{"IDLE_CLOSE": ""}])", 1,
                                     {IDLE_END, STOPPED}},
                      // As Postfix ends a connection idle for too long.
                      PlannedEndCase{"ServerEndsTheIdleConnectionWith421",
                                     R"([{"IDLE_CLOSE": "421 4.4.2 peer Error: timeout exceeded\r\n"}])", 1,
                                     {IDLE_END, STOPPED}}),
    [](const ::testing::TestParamInfo<PlannedEndCase>& info) { return std::string(info.param.name); });

TEST(KivTcpDaemonMailSender, AReplyThatDoesNotEndInTheBufferClosesAndTheMailGoesAgain)
{
    Relay relay;
    const std::string endless = "250-" + std::string(KivTcpDaemon::SmtpClientHandler::BUFFER_CAPACITY, 'x');
    ASSERT_NO_FATAL_FAILURE(relay.Start("[{\"MAIL\": \"" + endless + "\"}]"));
    Mail mail = relay.Add("m", "body\r\n", {"one@next.test"});

    ASSERT_EQ(relay.daemon.Queue(mail.id), KIV_OK);

    ASSERT_TRUE(mail.Answered());
    EXPECT_EQ(mail.session->Result(), KIV_OK);
    ASSERT_TRUE(relay.peer->Await("1 RSET"));
    EXPECT_EQ(relay.peer->Transcript(0), "HELO kiv\r\nMAIL FROM:<m@sender.test>\r\n");
}

TEST(KivTcpDaemonMailSender, AMailHandedOverWithoutConnectionFailsAndIsNeverSentLater)
{
    Relay relay;
    const int port = FreePort();
    ASSERT_NE(port, 0);
    ASSERT_EQ(relay.daemon.StartRelay("127.0.0.1", port), KIV_OK);
    Mail lost = relay.Add("lost", "lost\r\n", {"one@next.test"});

    // Through the core, as a checked mail without a connection to relay on.
    relay.daemon.FinishMail(lost.id);

    ASSERT_TRUE(lost.session->Answered(0));
    EXPECT_EQ(lost.session->Result(), KIV_I_INITIALIZED_OFFLINE);
    EXPECT_FALSE(relay.daemon.InPool(lost.id));
    // Once the server is up, only a mail handed over afterwards reaches it.
    ASSERT_NO_FATAL_FAILURE(relay.Start("[]", port));
    Mail later = relay.Add("later", "later\r\n", {"two@next.test"});
    ASSERT_EQ(relay.daemon.Queue(later.id), KIV_OK);
    ASSERT_TRUE(later.Answered());
    ASSERT_TRUE(relay.peer->Await("0 RSET"));
    EXPECT_EQ(relay.peer->Transcript(0),
              "HELO kiv\r\n" + Dialogue("later", {"two@next.test"}, "later\r\n") + "RSET\r\n");
}

TEST(KivTcpDaemonMailSender, FinishMailHandsAPassedMailToTheRelayWhichAnswersTheSession)
{
    Relay relay;
    ASSERT_NO_FATAL_FAILURE(relay.Start(R"([{"RCPT1": "550 no such user\r\n"}])"));
    Mail mail = relay.Add("m", "Subject: s\r\n\r\nbody\r\n", {"one@next.test"});

    EXPECT_EQ(relay.daemon.FinishMail(mail.id), KIV_OK);

    ASSERT_TRUE(mail.Answered());
    EXPECT_EQ(mail.session->Result(), REFUSED);
    // The record goes before the relay closes.
    ASSERT_TRUE(relay.peer->Await("0 CLOSED"));
    EXPECT_FALSE(relay.daemon.InPool(mail.id));
    EXPECT_EQ(relay.peer->Transcript(0), "HELO kiv\r\nMAIL FROM:<m@sender.test>\r\nRCPT TO:<one@next.test>\r\n");
}

TEST(KivTcpDaemonMailSender, AMailWithdrawnBeforeItsEndOfDataNeverGetsIt)
{
    Relay relay;
    // The first mail's recipient is answered only once both mails were given up.
    ASSERT_NO_FATAL_FAILURE(relay.Start(R"([{"HOLD": ["RCPT1"]}])"));
    Mail started = relay.Add("started", "started\r\n", {"one@next.test"});
    Mail queued = relay.Add("queued", "queued\r\n", {"two@next.test"});
    ASSERT_EQ(relay.daemon.Queue(started.id), KIV_OK);
    ASSERT_EQ(relay.daemon.Queue(queued.id), KIV_OK);
    ASSERT_TRUE(relay.peer->Await("0 RCPT"));

    EXPECT_FALSE(relay.daemon.GiveUp(started));
    EXPECT_FALSE(relay.daemon.GiveUp(queued));
    ASSERT_TRUE(relay.peer->Release());

    // The connection ends without the end of the data; the queued mail is
    // passed over, and the next mail goes on a new connection.
    ASSERT_TRUE(relay.peer->Await("0 CLOSED"));
    Mail probe = relay.Add("probe", "probe\r\n", {"p@next.test"});
    ASSERT_EQ(relay.daemon.Queue(probe.id), KIV_OK);
    ASSERT_TRUE(probe.Answered());
    EXPECT_EQ(probe.session->Result(), KIV_OK);
    EXPECT_FALSE(started.session->Answered(0));
    EXPECT_FALSE(queued.session->Answered(0));
    // The last chunk of the data goes with its end, so none of it went.
    EXPECT_EQ(relay.peer->Transcript(0),
              "HELO kiv\r\nMAIL FROM:<started@sender.test>\r\nRCPT TO:<one@next.test>\r\nDATA\r\n");
    ASSERT_TRUE(relay.peer->Await("1 RSET"));
    EXPECT_EQ(relay.peer->Transcript(1), "HELO kiv\r\n" + Dialogue("probe", {"p@next.test"}, "probe\r\n") + "RSET\r\n");
}

// Once the end of the data went out, the server's reply decides: a session
// that gives up keeps waiting for it, and the relay waits for it only so
// long before it fails the mail and closes. A given-up mail whose connection
// ends without an accepting reply fails: that attempt was its last.
struct FinalReplyCase {
    const char* name;
    const char* script;
    int finalReplyTimeoutMs;
    bool released;
    int answer;
    // The server's event once it is done with the mail, and the connection
    // that carries the next mail.
    const char* over;
    int nextConnection;
};

void PrintTo(const FinalReplyCase& c, std::ostream* out) { *out << c.name; }

class FinalReply : public ::testing::TestWithParam<FinalReplyCase> {};

TEST_P(FinalReply, DecidesAMailWhoseSessionGaveUp)
{
    const FinalReplyCase& c = GetParam();
    Relay relay;
    relay.daemon.finalReplyTimeoutMs = c.finalReplyTimeoutMs;
    ASSERT_NO_FATAL_FAILURE(relay.Start(c.script));
    Mail mail = relay.Add("m", "body\r\n", {"one@next.test"});
    ASSERT_EQ(relay.daemon.Queue(mail.id), KIV_OK);
    ASSERT_TRUE(relay.peer->Await("0 END"));

    EXPECT_TRUE(relay.daemon.GiveUp(mail));
    EXPECT_TRUE(relay.daemon.InPool(mail.id));
    if (c.released) {
        ASSERT_TRUE(relay.peer->Release());
    }

    ASSERT_TRUE(mail.Answered());
    EXPECT_EQ(mail.session->Result(), c.answer);
    EXPECT_FALSE(relay.daemon.InPool(mail.id));
    // A server still held sees the closed connection once it replies.
    if (!c.released) {
        ASSERT_TRUE(relay.peer->Release());
    }
    ASSERT_TRUE(relay.peer->Await(std::string("0 ") + c.over));
    // The next mail goes alone: the given-up one never went again.
    const std::string next = std::to_string(c.nextConnection) + " ";
    if (c.nextConnection > 0) {
        ASSERT_TRUE(relay.peer->Await(next + "HELO"));
    }
    Mail probe = relay.Add("probe", "probe\r\n", {"p@next.test"});
    ASSERT_EQ(relay.daemon.Queue(probe.id), KIV_OK);
    // Where the probe shares the held connection, its end of data is held too.
    ASSERT_TRUE(relay.peer->Release());
    ASSERT_TRUE(probe.Answered());
    EXPECT_EQ(probe.session->Result(), KIV_OK);
    ASSERT_TRUE(relay.peer->Await(next + "RSET"));
    std::string all;
    for (int connection = 0; connection <= c.nextConnection; ++connection)
        all += relay.peer->Transcript(connection);
    EXPECT_EQ(Count(all, "MAIL FROM:<m@sender.test>"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinalReply,
    ::testing::Values(FinalReplyCase{"Accepted", R"([{"HOLD": ["END"]}])",
                                     KivTcpDaemon::TcpdMailSender::FINAL_REPLY_TIMEOUT_MS, true, KIV_OK, "RSET", 0},
                      FinalReplyCase{"NotInTime", R"([{"HOLD": ["END"]}])", 200, false,
                                     static_cast<int>(0xE0019307u), "CLOSED", 1},
                      FinalReplyCase{"ClosingReply", R"([{"HOLD": ["END"], "END": "421 closing\r\n"}])",
                                     KivTcpDaemon::TcpdMailSender::FINAL_REPLY_TIMEOUT_MS, true,
                                     static_cast<int>(0xE0019307u), "CLOSED", 1}),
    [](const ::testing::TestParamInfo<FinalReplyCase>& info) { return std::string(info.param.name); });

// The daemon stops while the server holds its reply to the end of one
// mail's data and another mail waits behind it. The waiting one is withdrawn
// unanswered. The held one's reply, when it comes within the stop's wait, has
// reached its session by the time the wait ends; past the wait the session
// has no answer, and the relay's stop closes the connection before the
// server's reply: the mail fails and never goes again.
struct StopCase {
    const char* name;
    bool released;
    int waitMs;
    bool settled;
    // What the held mail's session is told once the relay has stopped.
    int answer;
    // The server's last event on the connection.
    const char* over;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class StopWithReplyHeld : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopWithReplyHeld, AnswersTheMailOnlyWithTheServersReply)
{
    const StopCase& c = GetParam();
    Relay relay;
    ASSERT_NO_FATAL_FAILURE(relay.Start(R"([{"HOLD": ["END"]}])"));
    Mail held = relay.Add("held", "held\r\n", {"one@next.test"});
    Mail waiting = relay.Add("waiting", "waiting\r\n", {"two@next.test"});
    ASSERT_EQ(relay.daemon.Queue(held.id), KIV_OK);
    ASSERT_EQ(relay.daemon.Queue(waiting.id), KIV_OK);
    ASSERT_TRUE(relay.peer->Await("0 END"));

    relay.daemon.StopTaking();
    EXPECT_FALSE(relay.daemon.InPool(waiting.id));
    if (c.released) {
        ASSERT_TRUE(relay.peer->Release());
    }
    EXPECT_EQ(relay.daemon.WaitForReplies(c.waitMs), c.settled);
    EXPECT_EQ(held.session->Answered(0), c.settled);

    EXPECT_EQ(relay.daemon.StopRelay(), KIV_OK);
    ASSERT_TRUE(held.Answered());
    EXPECT_EQ(held.session->Result(), c.answer);
    EXPECT_FALSE(relay.daemon.InPool(held.id));
    EXPECT_FALSE(waiting.session->Answered(0));
    // A server still held sees the closed connection once it replies.
    if (!c.released) {
        ASSERT_TRUE(relay.peer->Release());
    }
    ASSERT_TRUE(relay.peer->Await(std::string("0 ") + c.over));
    const std::string expected = "HELO kiv\r\n" + Dialogue("held", {"one@next.test"}, "held\r\n");
    EXPECT_EQ(relay.peer->Transcript(0), c.released ? expected + "RSET\r\n" : expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopWithReplyHeld,
    ::testing::Values(StopCase{"ReplyWithinTheWait", true, ANSWER_LIMIT_MS, true, KIV_OK, "RSET"},
                      StopCase{"NoReplyWithinTheWait", false, 200, false, static_cast<int>(0xE0019307u), "CLOSED"}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST(KivTcpDaemonMailSender, MailsHandedOverWhileTheRelayConnectsAgainWaitForIt)
{
    Relay relay;
    // The default wait: the next mails come within it.
    relay.daemon.reconnectDelayMs = KivTcpDaemon::TcpdMailSender::RECONNECT_DELAY_MS;
    ASSERT_NO_FATAL_FAILURE(relay.Start(R"([{"RCPT1": "550 no such user\r\n"}])"));
    Mail refused = relay.Add("refused", "refused\r\n", {"one@next.test"});
    ASSERT_EQ(relay.daemon.Queue(refused.id), KIV_OK);
    ASSERT_TRUE(refused.Answered());
    EXPECT_EQ(refused.session->Result(), REFUSED);

    Mail first = relay.Add("a", "mail a\r\n", {"x@next.test"});
    Mail second = relay.Add("b", "mail b\r\n", {"y@next.test"});
    ASSERT_EQ(relay.daemon.Queue(first.id), KIV_OK);
    ASSERT_EQ(relay.daemon.Queue(second.id), KIV_OK);

    ASSERT_TRUE(first.Answered());
    ASSERT_TRUE(second.Answered());
    EXPECT_EQ(first.session->Result(), KIV_OK);
    EXPECT_EQ(second.session->Result(), KIV_OK);
    ASSERT_TRUE(relay.peer->Await("1 RSET"));
    ASSERT_TRUE(relay.peer->Await("1 RSET"));
    EXPECT_EQ(relay.peer->Transcript(1), "HELO kiv\r\n" + Dialogue("a", {"x@next.test"}, "mail a\r\n") + "RSET\r\n" +
                                             Dialogue("b", {"y@next.test"}, "mail b\r\n") + "RSET\r\n");
}

struct AddressCase {
    const char* name;
    const char* host;
    int port;
    int result;
};

class RelayAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(RelayAddress, ThatCannotBeUsedFailsTheStart)
{
    const AddressCase& c = GetParam();
    RelayDaemon daemon;
    EXPECT_EQ(daemon.StartRelay(c.host, c.port), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, RelayAddress,
    ::testing::Values(AddressCase{"PortZero", "127.0.0.1", 0, KIV_E_INVALID_ARG},
                      // Never cut to the port 25 it would wrap to.
                      AddressCase{"PortAboveRange", "127.0.0.1", 65536 + 25, KIV_E_INVALID_ARG},
                      AddressCase{"NegativePort", "127.0.0.1", -1, KIV_E_INVALID_ARG},
                      AddressCase{"HostName", "relay.example", 25, KIV_E_HOST_NOT_FOUND},
                      AddressCase{"IPv6", "::1", 25, KIV_E_INVALID_ARG}),
    [](const ::testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

}  // namespace
