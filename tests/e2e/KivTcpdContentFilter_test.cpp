// kivtcpd as Postfix's after-queue content filter: a private Postfix instance
// hands every mail it receives to the daemon's SMTP proxy, takes the checked
// mail back from the daemon's relay on a second loopback port and delivers
// it to the python3 SMTP sink, where each mail must arrive exactly once,
// edited, whatever happened to the daemon or to Postfix's wait on the way.
#include "KivTcpdPostfixRun.h"

#include <map>

namespace kivtest {
namespace {

constexpr const char* kRoadMain = "content-filter-main.cf";
constexpr const char* kRoadMaster = "content-filter-master.cf";
// Some tens of mails, every fifth with the EICAR test string; the virus
// action of the demo's configuration (0) lets them pass, tagged.
constexpr int kMails = 30;
constexpr int kEicarEvery = 5;
// The scan daemon names each infection before its final answer, so the
// header names the detection.
constexpr const char* kReportFound = "reportfound yes\n";
constexpr const char* kDetection = "EICAR_Test_File";
// Each check takes a while, so kivtcpd is stopped while Postfix still sends.
constexpr const char* kPacedScans = "delay 100\n";
constexpr size_t kArrivedBeforeStop = 10;
// Checks that outlast Postfix's wait for the reply to the end of the data.
constexpr int kSlowMails = 3;
constexpr const char* kSlowScans = "delay 2500\n";
constexpr const char* kShortDataDoneWait = "kivfilter/unix/smtp_data_done_timeout=1s";
// Postfix's words when that wait runs out.
constexpr const char* kDataDoneTimedOut = "timed out while sending end of data";
constexpr const char* kDeferred = "\"queue_name\": \"deferred\"";
// An 8-bit text, which must reach the sink as sent.
constexpr const char* kText = "gr\xc3\xbc\xc3\x9f"
                              "e aus K\xc3\xb6ln";

// Sends each mail file in one SMTP session, declared 8-bit: the code of the
// reply to each mail's data, a line each. Input: port, sender, recipient,
// then the files' paths.
constexpr const char* kSubmitter = R"(import smtplib, sys
port, sender, recipient, *paths = sys.stdin.read().split()
with smtplib.SMTP("127.0.0.1", int(port), timeout=60) as client:
    client.ehlo("client.example")
    for path in paths:
        client.mail(sender, ["BODY=8BITMIME"])
        client.rcpt(recipient)
        print(client.data(open(path, "rb").read())[0])
)";

// One mail as sent: its Message-ID, subject, the text of its one-line body,
// whether that is the EICAR test string, and its file.
struct Mail {
    std::string id;
    std::string subject;
    std::string text;
    bool infected;
    std::string path;
};

// The text of a message's body as the sink keeps it, without the line ends
// at its end: the relay ends the data with a line of its own.
std::string BodyText(const std::string& message)
{
    const auto start = message.find("\r\n\r\n");
    if (start == std::string::npos)
        return std::string();
    const std::string body = message.substr(start + 4);
    return body.substr(0, body.find_last_not_of("\r\n") + 1);
}

class TcpdContentFilter : public TcpdPostfixRun {
protected:
    // The sink, Postfix with the content filter's lines (master.cf edited
    // with postconf -P when edit is given), and kivtcpd's SMTP proxy with its
    // relay to Postfix's reinjection port and its scan daemon's control.
    void Start(const std::string& scanControl, const std::string& edit = "")
    {
        StartSink({});
        WriteRoad();
        if (!edit.empty()) {
            const auto [status, output] = PostfixTool(kPostconf, {"-P", edit});
            ASSERT_EQ(status, 0) << output;
        }
        StartPostfix();
        InstallScanDaemon(scanControl);
        Configure({{"milterEnabled", "no"},
                   {"smtpEnabled", "yes"},
                   {"smtpPorts", smtpPort},
                   {"relayHost", "127.0.0.1"},
                   {"relayPort", reinjectPort},
                   {"scanPortEnabled", "no"},
                   {"spamEnabled", "no"},
                   {"virusHeaderEnabled", "yes"},
                   {"certificationEnabled", "no"}});
        StartProxy();
    }
    void WriteRoad()
    {
        WritePostfixConfiguration(kRoadMain, kRoadMaster, {{"SMTP_PORT", smtpPort}, {"REINJECT_PORT", reinjectPort}});
    }

    // kivtcpd, serving, with its relay connected to Postfix: before that a
    // mail would be answered 451.
    void StartProxy()
    {
        StartTcpd();
        AwaitInitialized(++tcpdStarts);
        const auto end = std::chrono::steady_clock::now() + kRecordBound;
        while (!RelayConnected() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(kRecordPoll);
        ASSERT_TRUE(RelayConnected());
    }
    // Whether a connection to Postfix's reinjection port is up; only
    // kivtcpd's relay makes one.
    bool RelayConnected() const
    {
        constexpr const char* kEstablished = "01";
        char remote[32];
        std::snprintf(remote, sizeof remote, "0100007F:%04X", static_cast<unsigned int>(std::stoi(reinjectPort)));
        for (const std::string& line : Lines(ReadFile("/proc/net/tcp"))) {
            std::istringstream fields(line);
            std::string slot, local, peer, state;
            fields >> slot >> local >> peer >> state;
            if (peer == remote && state == kEstablished)
                return true;
        }
        return false;
    }
    // Stops kivtcpd with SIGTERM, as an administrator does.
    void StopProxy()
    {
        ASSERT_TRUE(component->Signal(SIGTERM));
        EXPECT_EQ(component->Wait(), 0);
    }

    std::vector<Mail> WriteMails(const std::string& name, int count, int eicarEvery = 0) const
    {
        std::vector<Mail> mails;
        for (int i = 1; i <= count; ++i) {
            const std::string number = name + "-" + std::to_string(i);
            Mail mail{"<" + number + "@client.example>", number, kText, eicarEvery > 0 && i % eicarEvery == 0,
                      installation.folder / (number + ".eml")};
            if (mail.infected)
                mail.text = kEicar;
            std::ofstream(mail.path, std::ios::binary)
                << "Message-ID: " << mail.id << "\r\nSubject: " << mail.subject << "\r\nFrom: " << kSender
                << "\r\nTo: " << kRecipient
                << "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Content-Transfer-Encoding: 8bit\r\n\r\n"
                << mail.text << "\r\n";
            mails.push_back(mail);
        }
        return mails;
    }

    // Hands the mails to Postfix's SMTP server; every one is queued.
    void Submit(const std::vector<Mail>& mails)
    {
        std::vector<std::string> input{smtpdPort, kSender, kRecipient};
        for (const Mail& mail : mails)
            input.push_back(mail.path);
        EXPECT_EQ(RunPython(kSubmitter, input), std::vector<std::string>(mails.size(), "250"));
    }

    // What the sink holds, by Message-ID.
    std::map<std::string, std::vector<std::string>> Arrivals() const
    {
        std::map<std::string, std::vector<std::string>> arrivals;
        for (const auto& entry : std::filesystem::directory_iterator(SinkFolder())) {
            if (entry.path().extension() != ".eml")
                continue;
            const std::string message = ReadFile(entry.path());
            arrivals[HeaderValue(message, "Message-ID")].push_back(message);
        }
        return arrivals;
    }
    // Waits (within a generous bound) for the sink to hold count messages.
    bool AwaitArrivals(size_t count) const
    {
        const auto end = std::chrono::steady_clock::now() + kRecordBound;
        while (SinkMessageCount() < count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(kRecordPoll);
        return SinkMessageCount() >= count;
    }

    // Waits (within a generous bound) until Postfix holds count mails or
    // more, all of them deferred.
    bool AwaitDeferred(size_t count = 1)
    {
        const auto end = std::chrono::steady_clock::now() + kRecordBound;
        for (;;) {
            std::vector<std::string> entries;
            const bool read = ReadQueue(entries);
            const auto deferred = static_cast<size_t>(std::count_if(
                entries.begin(), entries.end(),
                [](const std::string& entry) { return entry.find(kDeferred) != std::string::npos; }));
            if (read && deferred >= count && deferred == entries.size())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(kRecordPoll);
        }
    }

    // Has Postfix try every queued mail now.
    void Flush()
    {
        const auto [status, output] = PostfixTool(kPostqueue, {"-f"});
        EXPECT_EQ(status, 0) << output;
    }

    // Every mail arrived exactly once, with its verdict in the antivirus
    // header, the virus tag on an infected mail's subject, and its body as
    // sent; nothing else arrived, and nothing is left in Postfix's queue.
    void ExpectEachOnce(const std::vector<Mail>& mails)
    {
        ASSERT_TRUE(AwaitArrivals(mails.size()));
        EXPECT_TRUE(QueueEmpties());
        const std::map<std::string, std::vector<std::string>> arrivals = Arrivals();
        for (const Mail& mail : mails) {
            const auto found = arrivals.find(mail.id);
            ASSERT_NE(found, arrivals.end()) << mail.id << " never arrived";
            EXPECT_EQ(found->second.size(), 1u) << mail.id << " arrived " << found->second.size() << " times";
            const std::string& message = found->second.front();
            const std::string verdict = mail.infected ? std::string("mail infected;  ") + kDetection : "mail clean ";
            EXPECT_EQ(HeaderValue(message, kHeaderName), VirusHeader(verdict)) << message;
            EXPECT_EQ(HeaderValue(message, "Subject"), (mail.infected ? "[VIRUS]" : "") + mail.subject);
            EXPECT_EQ(BodyText(message), mail.text) << message;
        }
        EXPECT_EQ(arrivals.size(), mails.size());
    }

    const std::string smtpPort = std::to_string(FreeLocalPort());
    const std::string reinjectPort = std::to_string(FreeLocalPort());
    size_t tcpdStarts = 0;
};

// Some tens of mails, clean and infected, each through kivtcpd and back into
// Postfix: each arrives once, edited, its 8-bit body unconverted.
TEST_F(TcpdContentFilter, EveryMailArrivesOnceWithItsVerdict)
{
    Start(kReportFound);
    const std::vector<Mail> mails = WriteMails("road", kMails, kEicarEvery);
    Submit(mails);
    ExpectEachOnce(mails);
}

// kivtcpd stops while Postfix hands it mails: Postfix keeps the ones not yet
// answered, and once kivtcpd is back on the same ports and the queue is
// flushed, each mail arrives once.
TEST_F(TcpdContentFilter, AStopMidFlowLosesAndDoublesNothing)
{
    Start(kPacedScans);
    const std::vector<Mail> mails = WriteMails("stop", kMails);
    Submit(mails);
    ASSERT_TRUE(AwaitArrivals(kArrivedBeforeStop));
    StopProxy();
    ASSERT_TRUE(AwaitDeferred());
    StartProxy();
    Flush();
    ExpectEachOnce(mails);
}

// Postfix gives up on the reply to the end of the data while kivtcpd still
// checks each mail, and defers it. Once every check it gave up on is over,
// the wait is set back to the configured one and the queue is flushed: each
// mail arrives once.
TEST_F(TcpdContentFilter, AMailPostfixGaveUpOnArrivesOnce)
{
    Start(kSlowScans, kShortDataDoneWait);
    const std::vector<Mail> mails = WriteMails("slow", kSlowMails);
    Submit(mails);
    ASSERT_TRUE(AwaitDeferred(mails.size()));
    // Each attempt Postfix gave up on reached kivtcpd whole; its check ends.
    size_t abandoned = 0;
    for (const std::string& line : Lines(ReadFile(postfix / "maillog")))
        abandoned += line.find(kDataDoneTimedOut) != std::string::npos ? 1 : 0;
    ASSERT_GT(abandoned, 0u);
    ASSERT_FALSE(WaitForMatch(installation.folder / "kivscand.record", StartsWith("SENT "), abandoned).empty());
    WriteRoad();
    const auto [status, output] = PostfixTool(kPostfix, {"reload"});
    ASSERT_EQ(status, 0) << output;
    Flush();
    ExpectEachOnce(mails);
}

}  // namespace
}  // namespace kivtest
