// kivtcpd as Postfix's milter: a private Postfix instance, set up by the test
// in a temporary folder, asks the daemon over TCP about every mail swaks
// sends it and relays what it keeps to the python3 SMTP sink.
#include "KivTcpdPostfixRun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kivtest {
namespace {

// The daemon's wait for a silent scan daemon: short, so the test is.
constexpr const char* kShortCheckMs = "2000";

// A mail with content fields of its own: its text in quoted-printable UTF-8.
constexpr const char* kEncodedMail =
    "Subject: certified\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\nh=C3=A9llo w=C3=B6rld\r\n";

// How python3's email package reads a mail whose body the daemon replaced:
// the outer type and whether the body opens and closes the boundary the
// Content-Type names, the outer transfer encoding, whether the body starts
// with blank lines, the defects found, the former content's fields and
// text (escaped), and the certification's place (line ends shown as "|").
constexpr const char* kReplacementReader = R"(import email, sys
raw = open(sys.stdin.readline().strip(), "rb").read()
body = raw.partition(b"\r\n\r\n")[2]
message = email.message_from_bytes(raw)
lines = body.split(b"\r\n")
boundary = ("--" + (message.get_boundary() or "")).encode()
print(message.get_content_type(), boundary in lines, boundary + b"--" in lines)
print("outer encoding", message["Content-Transfer-Encoding"])
print("starts blank", body.startswith(b"\r\n\r\n"))
print("defects", sum(len(part.defects) for part in message.walk()))
original, alternative = message.get_payload()
print(original.get_content_type(), original.get_content_charset(), original["Content-Transfer-Encoding"],
      ascii(original.get_payload(decode=True).decode("utf-8").replace("\r\n", "|")))
print(alternative.get_content_type(), " ".join(part.get_content_type() for part in alternative.get_payload()))
print("certified", "This mail was checked for viruses and spam." in alternative.get_payload()[0].get_payload(decode=True).decode())
)";

bool Accepts(const std::string& port)
{
    const int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(sock);
    return connected;
}

class TcpdPostfix : public TcpdPostfixRun {
protected:
    // The sink, kivtcpd's milter on a loopback port (its scan daemon's
    // control and the settings given), then Postfix in front of it.
    void Start(const std::vector<Setting>& settings, const std::string& scanControl = "")
    {
        StartSink({});
        InstallScanDaemon(scanControl);
        std::vector<Setting> all{{"milterEnabled", "yes"},        {"milterSocket", "inet:" + milterPort + "@127.0.0.1"},
                                 {"smtpEnabled", "no"},           {"scanPortEnabled", "no"},
                                 {"spamEnabled", "no"},           {"virusHeaderEnabled", "yes"},
                                 {"certificationEnabled", "no"}};
        all.insert(all.end(), settings.begin(), settings.end());
        Configure(all);
        StartTcpd();
        AwaitInitialized();
        // libmilter opens its socket on the milter's thread.
        const auto end = std::chrono::steady_clock::now() + kRecordBound;
        while (!Accepts(milterPort) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(kRecordPoll);
        ASSERT_TRUE(Accepts(milterPort));

        WritePostfixConfiguration("milter-main.cf", "", {{"MILTER_PORT", milterPort}});
        StartPostfix();
    }

    std::string Send(const std::string& mail) { return SendWithSwaks(smtpdPort, mail); }

    // The addresses of the RCPT TO lines of the sink's first session.
    std::vector<std::string> SinkRecipients() const
    {
        std::vector<std::string> recipients;
        for (const std::string& line : Lines(SinkCommands())) {
            const auto open = line.find('<');
            if (line.rfind("RCPT TO:", 0) == 0 && open != std::string::npos)
                recipients.push_back(line.substr(open + 1, line.find('>', open) - open - 1));
        }
        return recipients;
    }

    const std::string milterPort = std::to_string(FreeLocalPort());
};

// A scan daemon that never answers: the daemon's wait runs out, Postfix
// refuses the mail for now and relays nothing.
TEST_F(TcpdPostfix, ASilentScanDaemonMakesPostfixRefuseTheMailForNow)
{
    Start({{"milterCheckTimeout", kShortCheckMs}}, "silence yes\n");
    const std::string reply = Send(WriteMail("mail.txt", "later", "hello"));
    EXPECT_EQ(reply.substr(0, 1), "4") << reply;
    // The mail reached the scan daemon through the milter.
    const std::vector<std::string> record = ScanDaemonRecord();
    EXPECT_TRUE(std::any_of(record.begin(), record.end(),
                            [](const std::string& line) { return line.rfind("SILENT ", 0) == 0; }));
    EXPECT_TRUE(QueueEmpties());
    EXPECT_EQ(SinkMessageCount(), 0u);
}

// A clean mail reaches the sink with the antivirus header the daemon set.
TEST_F(TcpdPostfix, ACleanMailReachesTheSinkWithTheAntivirusHeader)
{
    Start({});
    const std::string reply = Send(WriteMail("mail.txt", "clean", "hello"));
    EXPECT_EQ(reply.substr(0, 4), "250 ") << reply;
    const std::string message = SinkMessage(1);
    EXPECT_EQ(HeaderValue(message, kHeaderName), VirusHeader("mail clean ")) << message;
    EXPECT_EQ(HeaderValue(message, "Subject"), "clean");
    EXPECT_EQ(SinkRecipients(), std::vector<std::string>{kRecipient});
}

// A dropped mail is accepted and never relayed: the clean mail after it is
// the sink's only one.
TEST_F(TcpdPostfix, ADroppedMailIsAcceptedAndNeverRelayed)
{
    Start({{"virusAction", "1"}});
    const std::string dropped = Send(WriteMail("eicar.txt", "dropped", kEicar));
    EXPECT_EQ(dropped.substr(0, 4), "250 ") << dropped;
    const std::string passed = Send(WriteMail("clean.txt", "passed", "hello"));
    EXPECT_EQ(passed.substr(0, 4), "250 ") << passed;
    EXPECT_EQ(HeaderValue(SinkMessage(1), "Subject"), "passed");
    EXPECT_TRUE(QueueEmpties());
    EXPECT_EQ(SinkMessageCount(), 1u);
}

// An infected mail goes to the bounce address alone.
TEST_F(TcpdPostfix, AnInfectedMailGoesToTheBounceAddressAlone)
{
    Start({{"virusAction", "2"}});
    const std::string reply = Send(WriteMail("eicar.txt", "bounced", kEicar));
    EXPECT_EQ(reply.substr(0, 4), "250 ") << reply;
    EXPECT_EQ(HeaderValue(SinkMessage(1), "Subject"), "[VIRUS]bounced");
    EXPECT_EQ(SinkRecipients(), std::vector<std::string>{kBounce});
    EXPECT_TRUE(QueueEmpties());
    EXPECT_EQ(SinkMessageCount(), 1u);
}

// With certification on, the daemon replaces the body: the relayed mail is
// a well-formed multipart whose content fields match its new body.
TEST_F(TcpdPostfix, ACertifiedMailIsAWellFormedMultipart)
{
    Start({{"certificationEnabled", "yes"}});
    const std::string mail = installation.folder / "encoded.txt";
    std::ofstream(mail, std::ios::binary) << kEncodedMail;
    const std::string reply = Send(mail);
    EXPECT_EQ(reply.substr(0, 4), "250 ") << reply;
    const std::string message = SinkMessage(1);
    const std::vector<std::string> expected{"multipart/mixed True True",
                                            "outer encoding None",
                                            "starts blank False",
                                            "defects 0",
                                            "text/plain utf-8 quoted-printable 'h\\xe9llo w\\xf6rld|'",
                                            "multipart/alternative text/plain",
                                            "certified True"};
    EXPECT_EQ(RunPython(kReplacementReader, {SinkMessagePath(1)}), expected) << message;
}

}  // namespace
}  // namespace kivtest
