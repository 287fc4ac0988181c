// kivtcpd as a mail server sees it: swaks sends through the SMTP proxy, the
// relay delivers to a python3 SMTP sink that records the command lines and
// messages as received, and a socat client uses the scan port; the watchdog
// stand-in publishes the virus database's version and date.
#include "KivTcpdSinkRun.h"

#include <optional>

#include <sys/stat.h>

namespace kivtest {
namespace {

// The kivscand stand-in's name for the EICAR string, and its control line
// that reports it on the way for every file, as a scan daemon reports each
// infected object before its final answer.
constexpr const char* kDetection = "EICAR_Test_File";
const std::string kReportedOnTheWay = std::string("partial ") + kDetection + " *\n";
const std::string kCertification = "This mail was checked for viruses and spam.";
const std::string kLocalError = "451 requested action aborted: local error in processing";

// How python3's email package reads a certified mail: the outer type and
// whether its boundary has the daemon's form, the original's body, and the
// certification part's type and decoded text (line ends shown as "|").
constexpr const char* kCertificationReader = R"(import email, re, sys
def text(part):
    return part.get_payload(decode=True).decode().replace("\r\n", "\n").replace("\n", "|")
message = email.message_from_binary_file(open(sys.stdin.readline().strip(), "rb"))
print(message.get_content_type(), bool(re.fullmatch("=======KIVMAIL-[0-9a-f]{8,16}=======", message.get_boundary())))
original, alternative = message.get_payload()
print("original", text(original))
certification = alternative.get_payload()[0]
print(alternative.get_content_type(), certification.get_content_type(), certification.get_param("x-kiv"),
      certification.get_param("charset"), certification["Content-Transfer-Encoding"])
print("text", text(certification))
)";

// What the reader prints for a mail with this body and certification text.
std::vector<std::string> Certified(const std::string& body, const std::string& text)
{
    return {"multipart/mixed True", "original " + body + "|",
            "multipart/alternative text/plain cert us-ascii quoted-printable",
            // The part's body starts with an empty line of its own.
            "text |" + text + "|Checked by KIV for Linux/FreeBSD mailserver.|Version: " + kProgramVersion +
                " / Virus database: " + kDatabaseVersion + " " + kDatabaseDate};
}

class TcpdSmtp : public TcpdSink {
protected:
    // kivtcpd with the SMTP proxy relaying to the sink's port and the scan
    // port on, both on free ports, without spam checks; returns once it serves.
    void Start(const std::vector<Setting>& settings, const std::string& scanControl = "")
    {
        InstallScanDaemon(scanControl);
        std::vector<Setting> all{{"milterEnabled", "no"},     {"smtpEnabled", "yes"},      {"smtpPorts", smtpPort},
                                 {"relayPort", sinkPort},     {"scanPortEnabled", "yes"},  {"scanPorts", scanPort},
                                 {"spamEnabled", "no"},       {"virusHeaderEnabled", "yes"}, {"certificationEnabled", "yes"}};
        all.insert(all.end(), settings.begin(), settings.end());
        Configure(all);
        StartTcpd();
        AwaitInitialized();
    }

    std::string Swaks(const std::string& mail) { return SendWithSwaks(smtpPort, mail); }

    // The scan port's replies to the commands (each sent as a CR LF line).
    std::vector<std::string> ScanPort(const std::string& commands)
    {
        return Lines(CommandOutput("printf '" + commands + "quit\\n' | socat -t " + kClientWaitSeconds +
                                   " - TCP:127.0.0.1:" + scanPort + ",crlf"));
    }

    const std::string smtpPort = std::to_string(FreeLocalPort());
    const std::string scanPort = std::to_string(FreeLocalPort());
};

// One mail through the proxy: what swaks is told and what the sink gets.
struct Passage {
    const char* name;
    bool eicar;
    std::string scanControl;
    std::vector<Setting> settings;
    // The sink's options; no sink when absent.
    std::optional<std::vector<std::string>> sink;
    std::string reply;
    // The sink's command lines; the header's verdict when a message arrives.
    std::string commands;
    std::string verdict;
    // The certification's text before the program's lines.
    std::string certification;
    // The sink's session that gets the message.
    int session;
};

void PrintTo(const Passage& passage, std::ostream* out) { *out << passage.name; }

class TcpdSmtpPassage : public TcpdSmtp, public ::testing::WithParamInterface<Passage> {};

TEST_P(TcpdSmtpPassage, RepliesAndRelaysAsTheVerdictAndTheRelayTell)
{
    const Passage& passage = GetParam();
    if (passage.sink)
        StartSink(*passage.sink);
    Start(passage.settings, passage.scanControl);
    const std::string mail = WriteMail("mail.txt", "passage", passage.eicar ? kEicar : "hello");
    EXPECT_EQ(Swaks(mail), passage.reply);

    if (!passage.verdict.empty()) {
        const std::string message = SinkMessage(1, passage.session);
        EXPECT_EQ(HeaderValue(message, kHeaderName), VirusHeader(passage.verdict)) << message;
        // The virus tag goes right before the subject.
        EXPECT_EQ(HeaderValue(message, "Subject"), passage.eicar ? "[VIRUS]passage" : "passage");
        std::vector<std::string> read = RunPython(kCertificationReader, {SinkMessagePath(1, passage.session)});
        // The infected object's name is the daemon's own spool file's.
        const std::string listed = "found:|";
        const std::string::size_type object = read.empty() ? std::string::npos : read.back().find(listed);
        const std::string::size_type dash = object == std::string::npos ? object : read.back().find(" - ", object);
        if (dash != std::string::npos)
            read.back().replace(object + listed.size(), dash - object - listed.size(), "<object>");
        const std::vector<std::string> expected = Certified(passage.eicar ? kEicar : "hello", passage.certification);
        EXPECT_EQ(read, expected) << message;
    }
    if (passage.sink) {
        std::string commands;
        for (int session = 1; session <= passage.session; ++session)
            commands += SinkCommands(session);
        EXPECT_EQ(commands, passage.commands);
    }
}

const std::string kAsSent = std::string("HELO kiv\r\nMAIL FROM:<") + kSender + ">\r\nRCPT TO:<" + kRecipient + ">\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpdSmtpPassage,
    ::testing::Values(
        Passage{"Clean", false, "", {}, std::vector<std::string>{}, "250 ok", kAsSent, "mail clean ", kCertification, 1},
        // Only the bounce address gets an infected mail.
        Passage{"InfectedToTheBounceAddress", true, kReportedOnTheWay, {{"virusAction", "2"}}, std::vector<std::string>{},
                "250 File infected",
                std::string("HELO kiv\r\nMAIL FROM:<") + kSender + ">\r\nRCPT TO: <" + kBounce + ">\r\n",
                std::string("mail infected;  ") + kDetection,
                std::string("Following viruses were found:|<object> - ") + kDetection + "|", 1},
        Passage{"RecipientRefused", false, "", {}, std::vector<std::string>{"--refuse-rcpt"}, kLocalError, kAsSent, "", "", 1},
        Passage{"SinkDown", false, "", {}, std::nullopt, kLocalError, "", "", "", 1},
        // The relay connects again after a 421 and sends the mail once more.
        Passage{"ResentAfter421", false, "", {}, std::vector<std::string>{"--close-on-first-mail"}, "250 ok",
                std::string("HELO kiv\r\nMAIL FROM:<") + kSender + ">\r\n" + kAsSent, "mail clean ", kCertification, 2}),
    [](const ::testing::TestParamInfo<Passage>& info) { return std::string(info.param.name); });

// A dropped mail never reaches the relay: the next mail is the sink's first.
TEST_F(TcpdSmtp, ADroppedMailNeverReachesTheSink)
{
    StartSink({});
    Start({{"virusAction", "1"}});
    EXPECT_EQ(Swaks(WriteMail("eicar.txt", "dropped", kEicar)), "250 message dropped");
    EXPECT_EQ(Swaks(WriteMail("clean.txt", "passed", "hello")), "250 ok");
    EXPECT_EQ(HeaderValue(SinkMessage(1), "Subject"), "passed");
    EXPECT_EQ(SinkMessageCount(), 1u);
    EXPECT_EQ(SinkCommands(), kAsSent);
}

// The proxy's limits as an MTA meets them: a command line of 512 bytes is
// taken and one of 513 refused; of 101 recipients the last is refused and the
// mail goes on to the first hundred.
TEST_F(TcpdSmtp, CommandLinesAndRecipientsStopAtTheirLimits)
{
    StartSink({});
    Start({});
    const std::string mail = WriteMail("limits.txt", "limits", "hello");
    const std::string domain = "@example.com";
    // "RCPT TO:<" + address + ">\r\n" is the whole command line.
    const auto addressOfLine = [&](size_t lineLength) {
        return std::string(lineLength - std::string("RCPT TO:<>\r\n").size() - domain.size(), 'r') + domain;
    };
    const auto replyTo = [](const std::vector<std::string>& lines, const std::string& command) {
        for (size_t i = 0; i + 1 < lines.size(); ++i)
            if (lines[i] == " -> " + command)
                return lines[i + 1].substr(4);
        return std::string("no reply to ") + command;
    };
    const std::string longest = addressOfLine(512);
    EXPECT_EQ(replyTo(SwaksTranscript(smtpPort, mail, longest), "RCPT TO:<" + longest + ">"), "250 ok");
    const std::string tooLong = addressOfLine(513);
    EXPECT_EQ(replyTo(SwaksTranscript(smtpPort, mail, tooLong), "RCPT TO:<" + tooLong + ">"), "500 line too long");

    std::string recipients;
    for (int i = 1; i <= 101; ++i)
        recipients += (i > 1 ? "," : "") + std::string("r") + std::to_string(i) + domain;
    const std::vector<std::string> lines = SwaksTranscript(smtpPort, mail, recipients);
    EXPECT_EQ(replyTo(lines, "RCPT TO:<r100" + domain + ">"), "250 ok");
    EXPECT_EQ(replyTo(lines, "RCPT TO:<r101" + domain + ">"), "452 too many recipients");
    EXPECT_EQ(replyTo(lines, "."), "250 ok");
    // The relay's one session carries the 512-byte recipient's mail, then the
    // hundred recipients' one.
    EXPECT_EQ(HeaderValue(SinkMessage(2), "Subject"), "limits");
    EXPECT_EQ(SinkMessageCount(), 2u);
    const std::string commands = SinkCommands();
    EXPECT_NE(commands.find("RCPT TO:<" + longest + ">\r\n"), std::string::npos) << commands;
    EXPECT_NE(commands.find("RCPT TO:<r100" + domain + ">\r\n"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("r101"), std::string::npos) << commands;
}

// A mail refused while the relay's server was down is not sent once it is
// back: the sink's only message is the one sent afterwards.
TEST_F(TcpdSmtp, AMailRefusedWhileTheSinkWasDownIsNeverSentLater)
{
    Start({});
    EXPECT_EQ(Swaks(WriteMail("first.txt", "refused", "hello")), kLocalError);
    StartSink({});
    // The relay connects again on its own; until then mails are refused.
    const auto end = std::chrono::steady_clock::now() + kRecordBound;
    std::string reply;
    while ((reply = Swaks(WriteMail("second.txt", "relayed", "hello"))) != "250 ok" &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(kRecordPoll);
    ASSERT_EQ(reply, "250 ok");
    EXPECT_EQ(HeaderValue(SinkMessage(1), "Subject"), "relayed");
    EXPECT_EQ(SinkMessageCount(), 1u);
}

// A raw SMTP client: on its input the port, then the data's pieces in hex,
// each sent by a write of its own after the envelope; it prints the reply to
// each command and the replies that follow the data, up to its QUIT.
constexpr const char* kRawClient = R"(import socket, sys
port = int(sys.stdin.readline())
pieces = [bytes.fromhex(line.strip()) for line in sys.stdin]
connection = socket.create_connection(("127.0.0.1", port), timeout=60)
received = b""
def reply():
    global received
    while not any(line[3:4] == b" " for line in received.split(b"\r\n")[:-1]):
        chunk = connection.recv(4096)
        if not chunk:
            break
        received += chunk
    head, _, received = received.partition(b"\r\n")
    while head[3:4] != b" " and received:
        head, _, received = received.partition(b"\r\n")
    return head.decode()
reply()
for command in (b"HELO client.example", b"MAIL FROM:<sender@example.com>", b"RCPT TO:<recipient@example.com>",
                b"DATA"):
    connection.sendall(command + b"\r\n")
    print(reply())
for piece in pieces:
    connection.sendall(piece)
connection.sendall(b"QUIT\r\n")
while True:
    line = reply()
    print(line)
    if not line or line.startswith("221"):
        break
)";

std::string HexBytes(const std::string& bytes)
{
    std::string hex;
    char digits[3];
    for (const unsigned char byte : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", byte);
        hex += digits;
    }
    return hex;
}

// Data sent in pieces: its end is its first lone "." line after CR LF
// wherever the reads cut it, what follows is commands again, and dot lines
// reach the sink as the client meant them.
struct Smuggling {
    const char* name;
    std::vector<std::string> pieces;
    // The replies after the data, and lines the sink's one message holds.
    std::vector<std::string> replies;
    std::vector<std::string> held;
};

void PrintTo(const Smuggling& smuggling, std::ostream* out) { *out << smuggling.name; }

class TcpdSmtpSmuggling : public TcpdSmtp, public ::testing::WithParamInterface<Smuggling> {};

TEST_P(TcpdSmtpSmuggling, TheSinkGetsOneMailAsTheClientMeantIt)
{
    const Smuggling& smuggling = GetParam();
    StartSink({});
    Start({});
    std::vector<std::string> input{smtpPort};
    for (const std::string& piece : smuggling.pieces)
        input.push_back(HexBytes(piece));
    std::vector<std::string> expected{"250 ok", "250 ok", "250 ok", "354 end data with <CR><LF>.<CR><LF>"};
    expected.insert(expected.end(), smuggling.replies.begin(), smuggling.replies.end());
    expected.push_back("221 closing connection");
    EXPECT_EQ(RunPython(kRawClient, input), expected);
    const std::string message = SinkMessage(1);
    for (const std::string& line : smuggling.held)
        EXPECT_NE(message.find("\r\n" + line + "\r\n"), std::string::npos) << line << " in\n" << message;
    // The relay doubles a dot after LF, not after a bare CR: none may stand
    // there alone on a line, or some next server would end the data at it.
    for (const std::string& end : {std::string("\r.\r"), std::string("\r.\n")})
        EXPECT_EQ(message.find(end), std::string::npos) << message;
    EXPECT_EQ(SinkMessageCount(), 1u);
    EXPECT_EQ(SinkCommands(), kAsSent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpdSmtpSmuggling,
    ::testing::Values(
        Smuggling{"EndSplitAcrossReads",
                  {"Subject: split\r\n\r\n..dot line\r\n.", "\r", "\n"},
                  {"250 ok"},
                  {".dot line"}},
        Smuggling{"EndAfterABareLineFeedIsNoEnd",
                  {"Subject: smuggled\r\n\r\nbody\n.\r\nMAIL FROM:<evil@example.com>\r\n"
                   "RCPT TO:<victim@example.com>\r\nDATA\r\nsmuggled\r\n.\r\n"},
                  {"250 ok"},
                  {"RCPT TO:<victim@example.com>", "DATA", "smuggled"}},
        Smuggling{"EndBetweenBareCarriageReturnsIsNoEnd",
                  {"Subject: smuggled\r\n\r\nbefore\r.\rMAIL FROM:<evil@example.com>\r\n"
                   "RCPT TO:<victim@example.com>\r\nDATA\r\nsmuggled\r\nafter\r\n.\r\n"},
                  {"250 ok"},
                  {"before\r\rMAIL FROM:<evil@example.com>", "RCPT TO:<victim@example.com>", "after"}},
        Smuggling{"EndBetweenBareCarriageReturnAndCrLfIsNoEnd",
                  {"Subject: smuggled\r\n\r\nbefore\r.\r\nMAIL FROM:<evil@example.com>\r\n"
                   "RCPT TO:<victim@example.com>\r\nDATA\r\nsmuggled\r\nafter\r\n.\r\n"},
                  {"250 ok"},
                  {"before\r", "MAIL FROM:<evil@example.com>", "after"}},
        Smuggling{"CommandsAfterTheEndInTheSameRead",
                  {"Subject: one read\r\n\r\nbody\r\n.\r\nNOOP\r\n"},
                  {"250 ok", "250 ok"},
                  {"body"}}),
    [](const ::testing::TestParamInfo<Smuggling>& info) { return std::string(info.param.name); });

// A scan of a FIFO never reaches the scan daemon, which would wait on it for
// good and with it every mail; the mail after it passes as ever.
TEST_F(TcpdSmtp, AScanOfAFifoIsRefusedAndMailsGoOn)
{
    StartSink({});
    // Short checks: a wedged scan daemon shows soon as refused mails.
    Start({{"smtpCheckTimeout", "5000"}, {"scanPortCheckTimeout", "5000"}});
    const std::string fifo = installation.folder / "scan.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> replies = ScanPort("scan " + fifo + "\\n");
    ASSERT_GE(replies.size(), 2u);
    EXPECT_EQ(replies[replies.size() - 2], "501 syntax error in arguments");
    EXPECT_EQ(Swaks(WriteMail("after.txt", "after fifo", "hello")), "250 ok");
    EXPECT_EQ(HeaderValue(SinkMessage(1), "Subject"), "after fifo");
}

// The scan port's greeting with the program and database versions, and its
// "mail" command on files the client names, by verdict.
TEST_F(TcpdSmtp, TheScanPortGreetsWithTheVersionsAndChecksNamedFiles)
{
    Start({{"virusAction", "1"}});
    const std::string clean = WriteMail("clean.eml", "clean", "hello");
    const std::string eicar = WriteMail("eicar.eml", "eicar", kEicar);
    const std::vector<std::string> replies =
        ScanPort("kivver\\nmail " + clean + " " + clean + ".out\\nmail " + eicar + " " + eicar + ".out\\n");
    const std::vector<std::string> expected{"220-KIV daemon mode scanner (KIV)",
                                            std::string("220-Program version ") + kProgramVersion,
                                            std::string("220-Virus Database: Version ") + kDatabaseVersion + " " +
                                                kDatabaseDate,
                                            "220 Ready",
                                            std::string("250 <") + kProgramVersion + ">",
                                            "210 message processing was ok",
                                            "211 message was dropped",
                                            "221 closing connection"};
    EXPECT_EQ(replies, expected);
    EXPECT_EQ(HeaderValue(ReadFile(clean + ".out"), kHeaderName), VirusHeader("mail clean "));
    EXPECT_FALSE(std::filesystem::exists(eicar));
}

}  // namespace
}  // namespace kivtest
