// The SMTP proxy session on a real TCP listener, driven by a python3 client
// mail server: the greeting, the state table, the address checks, the line
// and recipient limits, commands and mail data cut across reads, the end of
// the data against smuggling, the mail as the daemon core receives it, each
// final result's reply, the wait and idle limits, no spool file left, and
// whether a client whose mail is with the core has left.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/daemon/KivBasVirtualFile.h"
#include "server/KivBasPipeTestSupport.h"
#include "server/KivBasSrvConnectionTestSupport.h"
#include "support/KivTestLogger.h"
#include "support/KivTestPython.h"
#include "support/KivTestTempFolder.h"
#include "tcpd/frontends/ITcpdLineServerOwner.h"
#include "tcpd/frontends/TcpdResult.h"
#include "tcpd/frontends/TcpdSmtpHandler.h"

namespace {

// The mail results the recording core hands back; two more ask it to refuse
// the mail (no record) or to never answer.
constexpr int kRefuse = KIV_E_TCPD_INCOMPLETE;
// CheckMailFile compares the verdict with this before it starts an answer, so the value is not
// passed to a session as a result.
constexpr int kNeverAnswer = 1;
constexpr int kFailed = KIV_E_TCPD_FAILURE;
// Generous for a mail's result; the time-out case sets a short one.
constexpr int kShortWaitMs = 100;
// Short enough that a test can wait for the idle close, yet long enough for a client that sends
// its next command at once.
constexpr int kShortIdleMs = 100;

// The numbers are those RecordingCore gives: 8, 5 and 1234 become "8.5.1234", and year 2026,
// KIV_DECEMBER and day 1 become "2026-12-01". In SMTP a dash after the code announces another
// line, and a space marks the last one.
const std::string kGreeting = "220-KIV daemon mode scanner (SMTP)\r\n220-Program version 8.5.1234\r\n"
                              "220-Virus Database: Version 7.0.1 2026-12-01\r\n220 Ready\r\n";

// Sender and recipients are whole command lines with their CR LF, as GetEnvelope hands them out,
// not bare addresses. Expected values must be written the same way.
struct Mail {
    std::string content;
    std::string sender;
    std::vector<std::string> recipients;
    bool operator==(const Mail& other) const
    {
        return content == other.content && sender == other.sender && recipients == other.recipients;
    }
};

// GoogleTest calls this when a comparison fails. PrintToString escapes CR, LF and zero bytes, so a
// difference in line ends can be seen.
void PrintTo(const Mail& mail, std::ostream* out)
{
    *out << ::testing::PrintToString(mail.sender) << " -> " << ::testing::PrintToString(mail.recipients) << ": "
         << ::testing::PrintToString(mail.content);
}

// Binary mode keeps the bytes as spooled. A file that cannot be opened gives an empty string,
// which then shows as a content difference in the test.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Takes the length from the string object rather than from a terminator, so a zero byte inside
// would be kept.
std::string Text(const KivBasStringBase<char>& text) { return std::string(text.GetValue(), text.GetSizeInElements()); }

// The daemon core as the sessions see it: versions, the receive size, and a
// mail check that records the mail and answers with the result the test set,
// from a thread of its own as the core does.
class RecordingCore : public ITcpdLineServerOwner {
public:
    // A thread that is destroyed while still joinable ends the process. Joining here, before the
    // members go, also keeps the sessions in m_held alive for as long as an answering thread uses
    // its plain pointer.
    ~RecordingCore()
    {
        for (std::thread& thread : m_answers)
            thread.join();
    }

    KivBasLoggerBase* GetTypedLogger() override { return &typedLogger; }
    KivBasLoggerBase* GetTextLogger() override { return &textLogger; }
    // A small value cuts the client's bytes into many reads, which is how the cases reach command
    // and data ends split at awkward places.
    int GetReceiveSize() override { return receiveSize; }
    bool IsSpamCheckingEnabled() override { return false; }
    int GetProgramVersion(int& major, int& minor, int& build) override
    {
        // The two getters below follow the same flag, so a test loses the program version, the
        // database version and the date together.
        if (!versionsKnown)
            return KIV_E_NOT_AVAILABLE;
        major = 8;
        minor = 5;
        build = 1234;
        return KIV_OK;
    }
    int GetUboVersion(KivBasStringBase<char>& version) override
    {
        return versionsKnown ? version.Assign("7.0.1") : KIV_E_NOT_AVAILABLE;
    }
    int GetUboDate(KivTimeStruct& date) override
    {
        if (!versionsKnown)
            return KIV_E_NOT_AVAILABLE;
        // Clears the fields that are not set here, so that none keeps a value from the caller.
        date = KivTimeStruct();
        date.year = 2026;
        date.month = KIV_DECEMBER;
        date.day = 1;
        return KIV_OK;
    }

    int CheckMailFile(const KivBasStringBase<char>& inFile, const KivBasStringBase<char>& outFile,
                      KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, LineMailKind kind) override
    {
        // The check runs in three stages: the mail is recorded whatever the verdict, then a
        // refusal returns at once, and otherwise the files are removed, the session is held and a
        // thread may report the result. A refused mail therefore appears in Mails() as well.
        EXPECT_EQ(kind, SMTP_MAIL);
        EXPECT_EQ(Text(outFile), Text(inFile) + ".out");
        // The envelope and the final result both go through the concrete session type, so another
        // kind of handler is turned away before anything is recorded.
        auto* session = dynamic_cast<TcpdSmtpHandler*>(handler.Get());
        EXPECT_NE(session, nullptr);
        if (session == nullptr)
            return KIV_E_INVALID_ARG;
        Mail mail;
        mail.content = ReadFile(Text(inFile));
        KivBasStringBase<char> sender;
        KivBasVector<KivBasStringBase<char>> recipients;
        session->GetEnvelope(sender, recipients);
        mail.sender = Text(sender);
        for (const KivBasStringBase<char>* line = recipients.Begin(); line != recipients.End(); ++line)
            mail.recipients.push_back(Text(*line));
        // The core writes its output beside the input; a refused mail leaves
        // both for the session to remove.
        std::ofstream(Text(outFile)) << "edited";
        // Held until the function returns. The mail is in the list before its answer can be sent,
        // so a test that has seen the reply to a mail finds that mail in Mails().
        const std::lock_guard<std::mutex> lock(m_mutex);
        mails.push_back(mail);
        if (verdict == kRefuse)
            return kRefuse;
        // The record takes the files with it when it goes.
        std::remove(Text(inFile).c_str());
        // Both files are gone before the session can hear of a result. What SpoolFiles still finds
        // later was therefore left by a session.
        std::remove(Text(outFile).c_str());
        // The reference is stored before the thread starts, because the thread has only a plain
        // pointer to the session.
        m_held.emplace_back();
        m_held.back() = handler;
        // The verdict is copied when the thread is made, so a later change by the test does not
        // reach this mail. The signal comes from another thread and may arrive before this
        // function has returned.
        if (verdict != kNeverAnswer)
            m_answers.emplace_back([session, result = verdict.load()] { session->SignalMailFinished(result); });
        return KIV_OK;
    }
    // Counts calls, not mails, and leaves m_held alone: a session whose mail timed out stays held
    // here until the core is destroyed.
    void RemoveHandlerMails(KivBasSmartPointer<KivBasSrvProtocolHandler>&) override { ++removals; }

    // The remaining calls have no part in passing on a mail, so they just report that they are not
    // supported.
    int ScanPaths(const char* const*, int, KivBasSmartPointer<KivBasSrvProtocolHandler>&) override
    {
        return KIV_E_NOT_SUPPORTED;
    }
    int ScanFile(const char*, const char*, KivBasSmartPointer<KivBasSrvProtocolHandler>&) override
    {
        return KIV_E_NOT_SUPPORTED;
    }
    int GetSpamVersion(KivBasStringBase<char>&, uint64_t&) override { return KIV_E_NOT_SUPPORTED; }
    int UpdateSpamDatabase() override { return KIV_E_NOT_SUPPORTED; }

    // Gives a copy made under the lock, since the server's loop may add a mail while the test
    // compares.
    std::vector<Mail> Mails()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return mails;
    }
    // The session of the first mail still held; empty before there is one.
    KivBasSmartPointer<KivBasSrvProtocolHandler> HeldSession()
    {
        // The lock covers the copy of the pointer, and the returned copy keeps the session alive
        // for the test even after its client has gone.
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_held.empty() ? KivBasSmartPointer<KivBasSrvProtocolHandler>() : m_held.front();
    }

    kivtest::TestLogger typedLogger;
    kivtest::TestLogger textLogger;
    // Set by the test while the server runs, read on its loop.
    std::atomic<int> receiveSize{4096};
    // Cleared by the test of the greeting without versions, before its client connects.
    std::atomic<bool> versionsKnown{true};
    std::atomic<int> verdict{KIV_OK};
    std::atomic<int> removals{0};

private:
    // Guards the mails and the held sessions, which the server's loop writes and the test thread
    // reads.
    std::mutex m_mutex;
    std::vector<Mail> mails;
    // Sessions with a mail the core still answers, kept alive as a record
    // would keep them.
    std::deque<KivBasSmartPointer<KivBasSrvProtocolHandler>> m_held;
    // One thread for each answered mail, joined in the destructor.
    std::vector<std::thread> m_answers;
};

// What the client sends, the replies it then expects, and whether the
// server closes after them.
struct Step {
    // An empty send only waits for what the server says by itself, such as the greeting. An empty
    // expect stands for no reply, as after a piece of mail data that does not end the mail.
    std::string send;
    std::string expect;
    bool closes = false;
};

// The defaults let a case name only its first members. To set a later one in the braces, all
// before it must be given too, as AfterTheMail does to reach removals; other cases assign the
// member afterwards.
struct SessionCase {
    const char* name;
    std::vector<Step> steps;
    // Mails the core received, in order.
    std::vector<Mail> mails;
    int verdict = KIV_OK;
    int receiveSize = 4096;
    int waitTime = TcpdSmtpHandler::WAIT_FOREVER;
    // Calls that made the core forget this session's mails before it closed.
    int removals = 0;
};

// Shows the name in GoogleTest's output in place of a dump of the whole case.
void PrintTo(const SessionCase& c, std::ostream* out) { *out << c.name; }

// Runs a real server on the loopback address for each test. Clients connect to port, the server
// calls MakeSession for each connection, and the sessions hand their mail to core, where the test
// looks at it.
class SmtpSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(spool.Ok());
        // The spool folder is set for the whole process, so it must be in place before a session
        // can open a file, and TearDown has to take it back.
        ASSERT_EQ(KivBasVirtualFile::SetVirtualFileFolder(spool.Path().c_str()), KIV_OK);
        ASSERT_EQ(server.Initialize(&instance), KIV_OK);
        // The port stays zero, which lets the system choose a free one, so tests running side by
        // side do not compete for a fixed number.
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_GE(address.Assign(reinterpret_cast<sockaddr*>(&v4), sizeof v4), 0);
        ASSERT_GE(address.SetType(KivBasSocketAddress::TypeStream), 0);
        ASSERT_EQ(listener.SetListeningAddress(address), KIV_OK);
        ASSERT_EQ(server.RegisterListener(&listener), KIV_OK);
        ASSERT_EQ(server.Start(), KIV_OK);
        // The chosen port can be read only from the bound socket, hence after the server has
        // started. It comes in network byte order and is turned round for the client.
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ASSERT_EQ(getsockname(listener.GetFd(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
        port = ntohs(bound.sin_port);
    }

    void TearDown() override
    {
        // The server stops while the core and the spool folder still exist, as its sessions use
        // both.
        EXPECT_EQ(server.Stop(), KIV_OK);
        // The setting outlives the fixture, and would otherwise name a temporary folder that is
        // about to go.
        EXPECT_EQ(KivBasVirtualFile::SetVirtualFileFolder(nullptr), KIV_OK);
    }

    // Makes a session as the server manager does for an SMTP listener.
    int MakeSession(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler)
    {
        // The form of new that returns null turns a lack of memory into a result code, like the
        // other failures here.
        auto* session = new (std::nothrow) TcpdSmtpHandler(&core);
        if (session == nullptr)
            return KIV_E_TCPD_ALLOCATION;
        int result = session->Initialize();
        if (KIV_FAILED(result)) {
            // No smart pointer owns the session yet, so it has to be deleted by hand.
            delete session;
            return result;
        }
        result = handler.Attach(session);
        if (KIV_FAILED(result))
            return result;
        // Both times are read once for each new session. A test must set them before its client
        // connects; a later change affects only later connections.
        session->SetWaitTime(waitTime);
        session->SetReadIdleTime(idleTime);
        // From here the session holds itself and lives on when the caller's pointer goes, so this
        // comes after the settings.
        session->SetSelfReference(handler);
        return KIV_OK;
    }

    // Runs the python3 client through the steps; what it received per step.
    std::vector<std::string> Talk(const std::vector<Step>& steps)
    {
        // Each step becomes one argument: sent bytes, expected bytes and close flag, parted by
        // colons. Hex keeps a colon in the data from looking like a separator, and lets a zero
        // byte through, which a program argument cannot hold.
        std::vector<std::string> arguments{std::to_string(port)};
        for (const Step& step : steps)
            arguments.push_back(kivtest::Hex(step.send) + ":" + kivtest::Hex(step.expect) + ":" +
                                (step.closes ? "1" : "0"));
        std::string output;
        EXPECT_EQ(kivtest::RunPythonScript(KIV_PYTHON3, KIV_SMTP_CLIENT, arguments, output), 0) << output;
        std::vector<std::string> received;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            // The script prints one line for each step: the received bytes in hex, a bar and a
            // mark. The mark "EOF" becomes "<closed>", an empty one adds nothing, and another one
            // becomes "<timed out>". A line without a bar counts as having no mark.
            const size_t bar = line.find('|');
            const std::string mark = bar == std::string::npos ? "" : line.substr(bar + 1);
            received.push_back(kivtest::Bytes(line.substr(0, bar)) +
                               (mark == "EOF" ? "<closed>" : mark.empty() ? "" : "<timed out>"));
        }
        return received;
    }

    // The spool folder's files: none once every mail is through.
    std::vector<std::string> SpoolFiles() const
    {
        std::vector<std::string> names;
        DIR* folder = opendir(spool.Path().c_str());
        // A folder that cannot be opened gives an empty list, the same as a folder without files.
        if (folder == nullptr)
            return names;
        while (const dirent* entry = readdir(folder)) {
            const std::string name = entry->d_name;
            // A directory lists itself and its parent as well, and neither is a spool file.
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(folder);
        return names;
    }

    void Check(const std::vector<Step>& steps)
    {
        const std::vector<std::string> received = Talk(steps);
        // The loop below indexes both lists, so their sizes must agree first. A failed ASSERT
        // leaves Check but not the test that called it.
        ASSERT_EQ(received.size(), steps.size());
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i) + ": " + ::testing::PrintToString(steps[i].send));
            // The close is part of the compared text: a connection closed too early, or left open
            // where a close was expected, fails just like a wrong reply.
            EXPECT_EQ(received[i], steps[i].expect + (steps[i].closes ? "<closed>" : ""));
        }
    }

    // Members are destroyed from the last to the first. The listener, server and instance
    // therefore go before the core, whose address each session was given, and the spool folder
    // goes last.
    kivtest::TempFolder spool;
    RecordingCore core;
    // Given to each new session; set by the test while the server runs.
    std::atomic<int> waitTime{TcpdSmtpHandler::WAIT_FOREVER};
    // The default is the handler's own limit, so only a test that sets a short time is concerned
    // with idling.
    std::atomic<int> idleTime{TcpdSmtpHandler::READ_IDLE_TIME_MS};
    KivBasSrvCommunicationInstance instance;
    // Called for each new connection. The lambda keeps a pointer to the fixture, so sessions use
    // the core and the times of the running test.
    kivtest::TestServer server{[this](KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int) {
        return MakeSession(handler);
    }};
    KivBasSocketAddress address;
    KivBasSrvSocketListener listener;
    int port = 0;
};

// The sessions the server still holds: none once every client is gone and
// every session ended.
bool WaitForNoSession(KivBasSrvCommunicationInstance& instance, KivBasServerManager& server)
{
    // Bounded, generous: a closed session ends within moments.
    constexpr int kRounds = 3000;
    // With 10 ms between rounds this waits for at least 30 seconds before giving up.
    for (int round = 0; round < kRounds; ++round) {
        unsigned int count = 1;
        // The count is read on the server's own loop, where connections come and go, rather than
        // from the test thread. If the loop cannot run the call, waiting longer would not help.
        if (!kivtest::RunOnLoop(instance.GetEventManager(), [&] { count = server.GetConnectionCount(); }))
            return false;
        if (count == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

const std::string kOk = "250 ok\r\n";
const std::string kReset = "250 reset state\r\n";
const std::string kStartData = "354 end data with <CR><LF>.<CR><LF>\r\n";
const std::string kClosing = "221 closing connection\r\n";
const std::string kUnrecognized = "500 command unrecognized\r\n";
const std::string kHeloMissing = "503 helo missing\r\n";
const std::string kNeedMail = "503 need MAIL before RCPT\r\n";
const std::string kNeedRcpt = "503 need RCPT before DATA\r\n";
const std::string kBadAddress = "501 malformatted address\r\n";
const std::string kGarbage = "555 garbage not permitted\r\n";
const std::string kNoBuffer = "451 unable to set up internal message buffer\r\n";
const std::string kSender = "MAIL FROM:<sender@example.org>\r\n";
const std::string kRecipient = "RCPT TO:<rcpt@example.net>\r\n";
// Ends with CR LF, so a following ".\r\n" stands on a line of its own and ends the data. That last
// CR LF still belongs to the mail.
const std::string kBody = "Subject: test\r\n\r\nbody\r\n";

// Greeting, HELO, sender, one recipient and DATA, each answered.
std::vector<Step> UpToData()
{
    // Leaves the session waiting for mail data, so the next step's bytes are content and not
    // commands.
    return {{"", kGreeting}, {"HELO client.example\r\n", kOk}, {kSender, kOk}, {kRecipient, kOk},
            {"DATA\r\n", kStartData}};
}

// Works on its own copy of the first list, so the same opening can be extended differently by many
// cases.
std::vector<Step> Then(std::vector<Step> steps, const std::vector<Step>& more)
{
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// Copies the strings above and so must stay below them: objects like these are initialized in the
// order in which a file defines them.
const Mail kMail{kBody, kSender, {kRecipient}};

// An address that makes its MAIL FROM line exactly length bytes.
std::string SenderLineOf(size_t length)
{
    // The frame takes 26 bytes with its CR LF, so a length of 512 gives 486 letters. The length
    // must be at least 26, as the subtraction is unsigned and would wrap to a huge count.
    const std::string frame = "MAIL FROM:<@example.org>\r\n";
    return "MAIL FROM:<" + std::string(length - frame.size(), 'a') + "@example.org>\r\n";
}

std::vector<SessionCase> SessionCases()
{
    std::vector<SessionCase> cases;
    // RSET and NOOP work without a HELO. One without a domain, or with spaces only, is refused and
    // does not count, so the proper one after it succeeds. HELO and EHLO share the state: after
    // either, the other is refused.
    cases.push_back({"BeforeHelo",
                     {{"", kGreeting},
                      {kSender, kHeloMissing},
                      {kRecipient, kHeloMissing},
                      {"DATA\r\n", kHeloMissing},
                      {"RSET\r\n", kReset},
                      {"NOOP\r\n", kOk},
                      {"HELO\r\n", "501 helo requires domain address\r\n"},
                      {"EHLO   \r\n", "501 helo requires domain address\r\n"},
                      {"HELO client.example\r\n", kOk},
                      {"EHLO client.example\r\n", "503 helo already specified\r\n"},
                      {"QUIT\r\n", kClosing, true}},
                     {}});
    // RSET drops the sender and recipient but keeps the HELO: the next RCPT is told that MAIL is
    // needed, not HELO. The lower-case "quit" shows that keywords ignore case.
    cases.push_back({"BeforeMailAndRecipients",
                     {{"", kGreeting},
                      {"EHLO client.example\r\n", kOk},
                      {kRecipient, kNeedMail},
                      {"DATA\r\n", kNeedRcpt},
                      {kSender, kOk},
                      {"DATA\r\n", kNeedRcpt},
                      {"HELO again\r\n", "503 helo already specified\r\n"},
                      {"NOOP\r\n", kOk},
                      {kRecipient, kOk},
                      {"RSET\r\n", kReset},
                      {kRecipient, kNeedMail},
                      {"quit\r\n", kClosing, true}},
                     {}});
    // No HELO is sent here, yet the replies are 500 and not 503, so an unknown command is found
    // before the state is looked at. RSET with a trailing space and DATA with a word after it are
    // unknown too. The last NOOP shows that the session goes on.
    cases.push_back({"UnrecognizedCommandsAndOtherPortsKeywords",
                     {{"", kGreeting},
                      {"VRFY postmaster\r\n", kUnrecognized},
                      {"kivver\r\n", kUnrecognized},
                      {"scan /etc/passwd\r\n", kUnrecognized},
                      {"RSET \r\n", kUnrecognized},
                      {"DATA now\r\n", kUnrecognized},
                      {"\r\n", kUnrecognized},
                      {"HELO \"open\r\n", kUnrecognized},
                      {"NOOP\r\n", kOk}},
                     {}});
    // An empty address is valid for a sender but not for a recipient. The line with the zero byte
    // is given its length, 27 with CR LF, because a string made from the bare literal would end at
    // that byte. The accepted postmaster is forgotten with the refused second sender, so DATA asks
    // for a recipient again.
    cases.push_back({"Addresses",
                     {{"", kGreeting},
                      {"HELO client.example\r\n", kOk},
                      {"MAIL FROM:<>\r\n", kOk},
                      {"RCPT TO:<>\r\n", kBadAddress},
                      {"RCPT TO:<rcpt@example.net> NOTIFY=NEVER\r\n", kGarbage},
                      {"RCPT TO:<a\rb@example.net>\r\n", kBadAddress},
                      {std::string("RCPT TO:<a\0b@example.net>\r\n", 27), kBadAddress},
                      {"RCPT TO:rcpt@example.net\r\n", kBadAddress},
                      {"RCPT TO:<postmaster>\r\n", kOk},
                      // A refused sender ends the transaction: nothing of it remains.
                      {"MAIL FROM:<sender@example.org> SIZE=10\r\n", kGarbage},
                      {kRecipient, kNeedMail},
                      {"DATA\r\n", kNeedRcpt}},
                     {}});
    // A whole session in one string. Its six replies must come in order: three for HELO, MAIL and
    // RCPT, one for DATA, one for the mail and one for QUIT. QUIT thus has to wait until the core
    // has given its result.
    const std::string pipelined = "HELO client.example\r\n" + kSender + kRecipient + "DATA\r\n" + kBody + ".\r\nQUIT\r\n";
    const std::string pipelinedReplies = kOk + kOk + kOk + kStartData + kOk + kClosing;
    cases.push_back({"PipelinedInOneWrite", {{"", kGreeting}, {pipelined, pipelinedReplies, true}}, {kMail}});
    // Reads of three bytes cut through keywords, addresses and line ends, and the replies must not
    // change.
    SessionCase split{"CutIntoReadsOfThreeBytes", {{"", kGreeting}, {pipelined, pipelinedReplies, true}}, {kMail}};
    split.receiveSize = 3;
    cases.push_back(split);
    // The extreme case: no read holds a complete command or line end.
    SessionCase single{"ReadsOfOneByte", {{"", kGreeting}, {pipelined, pipelinedReplies, true}}, {kMail}};
    single.receiveSize = 1;
    cases.push_back(single);
    // The limit of 512 includes CR LF, so 513 bytes are refused and 512 pass. The padded NOOP has
    // 4 + 5000 + 2 = 5006 bytes, more than one read of 4096, and gets a single reply. The NOOP
    // behind it is answered, so the discarding stops exactly at the line's end.
    cases.push_back({"LineLimit",
                     {{"", kGreeting},
                      {"HELO client.example\r\n", kOk},
                      {SenderLineOf(513), "500 line too long\r\n"},
                      {SenderLineOf(512), kOk},
                      {"NOOP" + std::string(5000, ' ') + "\r\nNOOP\r\n", "500 line too long\r\n" + kOk}},
                     {}});
    // A copy and not a reference, because push_back may move the vector's elements. It needs a
    // name of its own, as test names must differ.
    SessionCase longSplit = cases.back();
    longSplit.name = "LineLimitAcrossReads";
    // A line of 513 bytes now takes at least six reads, so its length has to be counted across
    // them.
    longSplit.receiveSize = 100;
    cases.push_back(longSplit);
    // A line over the limit is parsed first: only a command the proxy knows
    // is refused for its length.
    const std::string kTooLong = "500 line too long\r\n";
    // The 511 letters plus CR LF make 513 bytes, just over the limit, and still count as unknown.
    // DATA followed by spaces is no known command, while NOOP may be followed by spaces and is
    // therefore refused for its length.
    cases.push_back({"UnknownLinesOverTheLimit",
                     {{"", kGreeting},
                      {"HELO client.example\r\n", kOk},
                      {"VRFY " + std::string(600, 'a') + "\r\n", kUnrecognized},
                      {std::string(511, 'x') + "\r\n", kUnrecognized},
                      {"scan /" + std::string(600, 'a') + "\r\n", kUnrecognized},
                      {"DATA" + std::string(600, ' ') + "\r\n", kUnrecognized},
                      {"NOOP" + std::string(600, ' ') + "\r\n", kTooLong},
                      {"rcpt to:<" + std::string(600, 'r') + "@example.net>\r\n", kTooLong},
                      {SenderLineOf(513), kTooLong},
                      {"NOOP\r\n", kOk}},
                     {}});
    SessionCase unknownSplit = cases.back();
    unknownSplit.name = "UnknownLinesOverTheLimitInReadsOfThreeBytes";
    // The keyword itself is now split, so whether a long line is known must be decided from
    // several reads.
    unknownSplit.receiveSize = 3;
    cases.push_back(unknownSplit);

    // The commands, their replies and the expected recipients are built together so that they
    // match line by line.
    std::string hundred;
    std::string hundredOk;
    Mail many{"\r\n", kSender, {}};
    for (int i = 0; i < 100; ++i) {
        const std::string line = "RCPT TO:<r" + std::to_string(i) + "@example.net>\r\n";
        hundred += line;
        hundredOk += kOk;
        many.recipients.push_back(line);
    }
    // The hundred commands go out in one write. The one after them is refused without harm to the
    // transaction: DATA is still accepted, and the mail goes out with the first hundred
    // recipients. Its content is the single empty line before the dot.
    cases.push_back({"HundredRecipients",
                     {{"", kGreeting},
                      {"HELO client.example\r\n", kOk},
                      {kSender, kOk},
                      {hundred, hundredOk},
                      {"RCPT TO:<one-more@example.net>\r\n", "452 too many recipients\r\n"},
                      {"DATA\r\n", kStartData},
                      {"\r\n.\r\n", kOk}},
                     {many}});

    // Lines that look like an end or a command inside the data stay data,
    // unstuffed; the real end is the first lone dot after CR LF.
    cases.push_back({"SmugglingStaysInTheMail",
                     Then(UpToData(), {{"Subject: s\r\n\r\nline\n.\r\nRCPT TO:<evil@example.com>\r\n.\nMAIL"
                                        " FROM:<evil@example.com>\r\n..dots\r\n.x\r\n.\r\nNOOP\r\n",
                                        kOk + kOk}}),
                     {{"Subject: s\r\n\r\nline\n\r\nRCPT TO:<evil@example.com>\r\n\nMAIL FROM:<evil@example.com>\r\n"
                       ".dots\r\nx\r\n",
                       kSender,
                       {kRecipient}}}});
    // With two bytes in a read the dots are parted from the line ends around them, so the decision
    // has to carry over from one read to the next.
    SessionCase smugglingSplit = cases.back();
    smugglingSplit.name = "SmugglingInReadsOfTwoBytes";
    smugglingSplit.receiveSize = 2;
    cases.push_back(smugglingSplit);
    // The five bytes that end the data arrive in four sends, and nothing may be answered before
    // the last. That one also brings a NOOP, hence two replies: one for the mail, one for the
    // command.
    cases.push_back({"EndSplitOverSends",
                     Then(UpToData(), {{kBody + "\r", ""}, {"\n.", ""}, {"\r", ""}, {"\nNOOP\r\n", kOk + kOk}}),
                     {{kBody + "\r\n", kSender, {kRecipient}}}});

    // The NOOP after the mail shows that the session still takes commands, whatever the result
    // was.
    const auto verdictCase = [](const char* name, int verdict, const std::string& reply) {
        SessionCase c{name, Then(UpToData(), {{kBody + ".\r\n", reply}, {"NOOP\r\n", kOk}}), {kMail}};
        c.verdict = verdict;
        return c;
    };
    // Dropped and infected mails are answered with 250 as well: the mail has been dealt with. Only
    // a failed check gives a 451, which in SMTP tells the client that it may try again later.
    cases.push_back(verdictCase("Clean", KIV_OK, kOk));
    cases.push_back(verdictCase("Dropped", KIV_I_TCPD_DROPPED, "250 message dropped\r\n"));
    cases.push_back(verdictCase("Infected", KIV_E_TCPD_INFECTED, "250 File infected\r\n"));
    cases.push_back(
        verdictCase("FailedInTheCore", kFailed, "451 requested action aborted: local error in processing\r\n"));
    // The core returns an error at once, so no result will follow and the session must answer by
    // itself. The transaction is over, which is why RCPT needs a new MAIL. Both files are left to
    // the session, and the check of the spool folder covers them.
    SessionCase refused{"RefusedBeforeItHasARecord",
                        Then(UpToData(), {{kBody + ".\r\n", kNoBuffer}, {kRecipient, kNeedMail}, {kSender, kOk}}),
                        {kMail}};
    refused.verdict = kRefuse;
    cases.push_back(refused);

    // A second transaction on the same connection. After a mail HELO is unrecognized, where before
    // one it was "already specified". The third MAIL is followed by QUIT, so the core sees two
    // mails. The values before the last are the defaults, given only to reach removals.
    cases.push_back({"AfterTheMail",
                     Then(UpToData(), {{kBody + ".\r\n", kOk},
                                       {"HELO again\r\n", kUnrecognized},
                                       {kRecipient, kNeedMail},
                                       {"DATA\r\n", kNeedRcpt},
                                       {"NOOP\r\n", kOk},
                                       {"RSET\r\n", kReset},
                                       {kSender, kOk},
                                       {"RCPT TO:<second@example.net>\r\n", kOk},
                                       {"DATA\r\n", kStartData},
                                       {"second\r\n.\r\n", kOk},
                                       {"MAIL FROM:<third@example.org>\r\n", kOk},
                                       {"QUIT\r\n", kClosing, true}}),
                     {kMail, {"second\r\n", kSender, {"RCPT TO:<second@example.net>\r\n"}}},
                     KIV_OK,
                     4096,
                     TcpdSmtpHandler::WAIT_FOREVER,
                     2});
    // The core keeps the mail without answering, so the wait of 100 ms runs out. The session then
    // replies, closes, and has the core forget its mail, which is the one removal asked for.
    SessionCase timeout{"NoResultInTime", Then(UpToData(), {{kBody + ".\r\n", "451 timeout\r\n", true}}), {kMail}};
    timeout.verdict = kNeverAnswer;
    timeout.waitTime = kShortWaitMs;
    timeout.removals = 1;
    cases.push_back(timeout);
    // The client leaves after its last step with the data unfinished. The core must not receive
    // half a mail, and the partly written spool file must go.
    cases.push_back({"ClientGoneInTheData", Then(UpToData(), {{"Subject: cut\r\n\r\nhalf a", ""}}), {}});
    return cases;
}

class SmtpSessionCases : public SmtpSession, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(SmtpSessionCases, AnswersAndPassesTheMailOn)
{
    const SessionCase& c = GetParam();
    // These are set before Check connects a client, because the session takes them up as it is
    // made and as it reads.
    core.receiveSize = c.receiveSize;
    core.verdict = c.verdict;
    waitTime = c.waitTime;
    Check(c.steps);
    EXPECT_EQ(core.Mails(), c.mails);
    // A lower bound: further calls, such as those made while a session ends, do not fail the case.
    EXPECT_GE(core.removals.load(), c.removals);
    // Every session has ended: no spool file of any mail stays behind.
    ASSERT_TRUE(WaitForNoSession(instance, server));
    // Looked at only after the sessions are gone, since a session may still be removing its files
    // when the client has already finished.
    EXPECT_EQ(SpoolFiles(), std::vector<std::string>{});
}

// The case name becomes part of the test name, so it must be unique in the table and consist of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(TcpdSmtpHandler, SmtpSessionCases, ::testing::ValuesIn(SessionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmtpSession, AnIdleClientIsClosedAndAnActiveOneIsNot)
{
    // Must come before the first client, as a session gets its idle time when it is made.
    idleTime = kShortIdleMs;
    Check({{"", kGreeting, true}});
    // Each command starts the idle time afresh; the answer always comes.
    Check({{"", kGreeting}, {"NOOP\r\n", kOk}, {"NOOP\r\n", kOk}, {"", "", true}});
    // Either of the two closed connections may have written the message; one entry is enough.
    const std::vector<std::string> messages = core.textLogger.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "SMTP connection idle too long. Closing."), messages.end());
}

TEST_F(SmtpSession, AGreetingWithoutVersionsShowsDefaultsAndWarns)
{
    // With the getters failing, the greeting shows zeros, an empty database version, hence the two
    // spaces before the date, and 1970-01-01. It is still sent, and the session works on to QUIT.
    core.versionsKnown = false;
    Check({{"", "220-KIV daemon mode scanner (SMTP)\r\n220-Program version 0.0.0\r\n"
                "220-Virus Database: Version  1970-01-01\r\n220 Ready\r\n"},
           {"QUIT\r\n", kClosing, true}});
    bool warned = false;
    // Compares only the start of the unexpanded format text, so the rest of the message may
    // change. The level must match in the same record.
    for (const kivtest::LogRecord& record : core.textLogger.Records())
        warned = warned || (record.level == KIV_LOG_LEVEL_WARN &&
                            record.format.find("Obtaining version info failed.") == 0);
    EXPECT_TRUE(warned);
}

TEST_F(SmtpSession, ASpoolThatCannotBeWrittenLosesThatMailButNotTheSession)
{
    // A spool folder that is gone by the time the data comes.
    kivtest::TempFolder gone;
    // Replaces the folder that SetUp chose; TearDown resets it for the tests that follow.
    ASSERT_EQ(KivBasVirtualFile::SetVirtualFileFolder(gone.Path().c_str()), KIV_OK);
    ASSERT_TRUE(gone.Remove());
    // The data gets no reply while it is being sent, since an SMTP client listens again only after
    // the end of data. The 451 comes there, and then a new transaction can begin. It stops short
    // of DATA because the folder is still missing.
    Check(Then(UpToData(), {{kBody + "more\r\n", ""},
                            {".\r\n", kNoBuffer},
                            {kRecipient, kNeedMail},
                            {kSender, kOk},
                            {kRecipient, kOk},
                            {"NOOP\r\n", kOk}}));
    EXPECT_EQ(core.Mails(), std::vector<Mail>{});
}

// What a client does once its mail is with the core, whose check is not
// over; and whether the session then finds that the client has left.
struct Leaving {
    // Names the test, so the rules for the names of SessionCase hold here too.
    const char* name;
    // Sent with the end of the data (a pipelined command), and sent later.
    std::string pipelined;
    // Sent once the core has the mail, so it stays unread in the session's socket.
    std::string later;
    // SHUTS_SENDING ends only the client's sending direction and leaves its socket open. It counts
    // as leaving all the same.
    enum Action { STAYS, SHUTS_SENDING, CLOSES, RESETS } action;
    bool left;
};

void PrintTo(const Leaving& c, std::ostream* out) { *out << c.name; }

class SmtpSessionLeaving : public SmtpSession, public ::testing::WithParamInterface<Leaving> {
protected:
    // Asked on the session's loop, as the core asks.
    bool ClientHasLeft(const KivBasSmartPointer<KivBasSrvProtocolHandler>& session)
    {
        bool left = false;
        // The result comes back through a captured local variable, so this relies on RunOnLoop
        // returning only after the call has run. The static cast holds because MakeSession makes
        // no other type.
        EXPECT_TRUE(kivtest::RunOnLoop(instance.GetEventManager(), [&] {
            left = static_cast<TcpdSmtpHandler*>(session.Get())->ClientHasLeft();
        }));
        return left;
    }
    // The session's socket, for the test's own look at it.
    int SessionSocket(const KivBasSmartPointer<KivBasSrvProtocolHandler>& session)
    {
        // If the loop does not run the call, -1 remains. poll ignores a negative descriptor, so
        // the wait on it would time out and fail the test.
        int descriptor = -1;
        EXPECT_TRUE(kivtest::RunOnLoop(instance.GetEventManager(), [&] {
            descriptor = session->GetConnection()->GetFd();
        }));
        return descriptor;
    }
};

// Uses a plain socket instead of the python3 client, because the client has to act while its mail
// is still with the core.
TEST_P(SmtpSessionLeaving, OnlyAnEndOrAResetOfTheClientSocketIsLeaving)
{
    const Leaving& c = GetParam();
    // The mail stays unanswered and the fixture's default wait has no limit, so the session
    // remains in its waiting state for the whole test.
    core.verdict = kNeverAnswer;
    // Closes the socket when an ASSERT leaves the test early. The test sets the descriptor to -1
    // before it closes the socket itself, so that the number is not closed twice.
    struct Socket {
        ~Socket()
        {
            if (descriptor >= 0)
                close(descriptor);
        }
        int descriptor;
    } owned{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    const int client = owned.descriptor;
    ASSERT_GE(client, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The session answers pipelined commands one by one.
    const std::string sent = "HELO client.example\r\n" + kSender + kRecipient + "DATA\r\n" + kBody + ".\r\n" +
                             c.pipelined;
    // MSG_NOSIGNAL turns a write to a closed connection into an error for the ASSERT, rather than
    // a signal that would end the test program.
    ASSERT_EQ(send(client, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    // One deadline for both waiting loops below.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    KivBasSmartPointer<KivBasSrvProtocolHandler> session;
    // A held session means that the core has accepted the mail, which is the moment from which
    // leaving matters.
    while ((session = core.HeldSession()).IsEmpty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(session.IsEmpty());
    // Every reply read, up to the one to DATA: a close then ends the
    // connection in order rather than resetting it.
    std::string replies;
    char chunk[4096];
    // Searches everything collected so far, because a reply may be split over two reads. The loop
    // stops at the 354, since the reply to the mail itself never comes.
    while (replies.find(kStartData) == std::string::npos) {
        const ssize_t got = recv(client, chunk, sizeof chunk, 0);
        ASSERT_GT(got, 0);
        replies.append(chunk, static_cast<size_t>(got));
    }
    if (!c.later.empty()) {
        ASSERT_EQ(send(client, c.later.data(), c.later.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.later.size()));
        // Arrived, not read.
        pollfd arrived{SessionSocket(session), POLLIN, 0};
        // Polls the server's end of the connection without reading from it. Once the command has
        // arrived, a later end of the connection is certain to lie behind unread bytes.
        ASSERT_EQ(poll(&arrived, 1, 60 * 1000), 1);
    }
    if (c.action == Leaving::SHUTS_SENDING) {
        ASSERT_EQ(shutdown(client, SHUT_WR), 0);
    } else if (c.action == Leaving::RESETS) {
        // Lingering switched on with a time of zero makes close send a reset instead of an orderly
        // end.
        const linger abort{1, 0};
        ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    if (c.action == Leaving::CLOSES || c.action == Leaving::RESETS) {
        owned.descriptor = -1;
        ASSERT_EQ(close(client), 0);
    }
    // For a client that stays this is the only look; the loop below runs just for those expected
    // to leave.
    bool left = ClientHasLeft(session);
    // The end or reset takes a moment to arrive; staying is final at once.
    while (c.left && !left && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = ClientHasLeft(session);
    }
    EXPECT_EQ(left, c.left);
}

// The cases with a command sent later matter most. Unread bytes alone must not count as leaving,
// yet they must not hide an end that lies behind them, as with the QUIT followed by a shutdown or
// a close.
INSTANTIATE_TEST_SUITE_P(
    TcpdSmtpHandler, SmtpSessionLeaving,
    ::testing::Values(Leaving{"Waits", "", "", Leaving::STAYS, false},
                      Leaving{"PipelinedACommand", "NOOP\r\n", "", Leaving::STAYS, false},
                      Leaving{"SentACommandLater", "", "NOOP\r\n", Leaving::STAYS, false},
                      Leaving{"ShutItsSendingSide", "", "", Leaving::SHUTS_SENDING, true},
                      Leaving{"ShutItsSendingSideBehindACommand", "", "QUIT\r\n", Leaving::SHUTS_SENDING, true},
                      Leaving{"Closed", "NOOP\r\n", "", Leaving::CLOSES, true},
                      Leaving{"ClosedBehindACommand", "", "QUIT\r\n", Leaving::CLOSES, true},
                      Leaving{"Reset", "", "", Leaving::RESETS, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
