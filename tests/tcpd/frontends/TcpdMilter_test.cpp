// The milter with the real libmilter and a python3 MTA: its life cycle on a
// Unix-domain and a TCP socket, the removal of a stale socket but no other
// file, the negotiation of its actions, the stop on a signal libmilter takes;
// the mail file the owner's check gets, and the MTA's copy changed as the
// check asks (headers, recipients, body, discard, temporary failure).
// libmilter runs once per process: every case that starts it runs in a child.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "server/KivBasSrvTestSupport.h"
#include "support/KivTestChild.h"
#include "support/KivTestLogger.h"
#include "support/KivTestMailOracle.h"
#include "support/KivTestTempFolder.h"
#include "base/daemon/KivBasVirtualFile.h"
#include "tcpd/frontends/IMailContentChangeCB.h"
#include "tcpd/frontends/TcpdMilter.h"
#include "tcpd/frontends/TcpdMilterCallbacks.h"

namespace {

// libmilter's wait for the MTA's replies.
constexpr int kMilterTimeoutSeconds = 10;

std::string ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// What the owner's check of the next mail does: the header changes and the
// recipient change it makes through the callback, the edited mail it writes
// to the output file, and its result and change flags.
struct Check {
    int result = KIV_OK;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string bounce;
    std::string output;
    uint32_t changes = 0;
};

class RecordingOwner : public ITcpdMilterOwner {
public:
    KivBasLoggerBase* GetTypedLogger() override { return &logger; }
    const char* GetMilterSocket() override { return socket.c_str(); }
    int GetMilterTimeout() override { return kMilterTimeoutSeconds; }
    void RequestStop() override { stops.Notify(); }
    int CheckMilterMail(const KivBasStringBase<char>& inFile, const KivBasStringBase<char>& outFile,
                        uint32_t& changes, IMailContentChangeCB* callback) override
    {
        const std::lock_guard<std::mutex> guard(mutex);
        mails.push_back(ReadBytes(inFile.GetValue()));
        paths.push_back(inFile.GetValue());
        EXPECT_EQ(std::string(outFile.GetValue()), std::string(inFile.GetValue()) + ".out");
        for (const auto& [name, value] : check.headers)
            EXPECT_EQ(callback->ChangeHeader(name.c_str(), value.c_str()), KIV_OK) << name;
        if (!check.bounce.empty()) {
            EXPECT_EQ(callback->ChangeRecipients(check.bounce.c_str()), KIV_OK);
        }
        if (!check.output.empty())
            std::ofstream(outFile.GetValue(), std::ios::binary) << check.output;
        changes = check.changes;
        return check.result;
    }

    // The files the checks got, and their paths; the checks run on
    // libmilter's threads.
    std::vector<std::string> Mails()
    {
        const std::lock_guard<std::mutex> guard(mutex);
        return mails;
    }
    std::vector<std::string> Paths()
    {
        const std::lock_guard<std::mutex> guard(mutex);
        return paths;
    }

    kivtest::TestLogger logger;
    std::string socket;
    kivtest::Signal stops;
    std::mutex mutex;
    Check check;
    std::vector<std::string> mails;
    std::vector<std::string> paths;
};

// A port nothing listens on just now.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// Leaves a socket file at path, as a daemon that died would.
bool LeaveStaleSocket(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        close(fd);
    return bound;
}

unsigned int Records(const kivtest::TestLogger& logger, int level)
{
    unsigned int count = 0;
    for (const kivtest::LogRecord& record : logger.Records())
        count += record.level == level ? 1 : 0;
    return count;
}

// One MTA conversation: the negotiation, and with mail one mail, with script
// the steps of the JSON list.
std::vector<std::string> Mta(const std::string& kind, const std::string& where, const char* mode,
                             const std::string& script = "")
{
    std::vector<std::string> command{KIV_PYTHON3, KIV_MILTER_PEER, kind, where, mode};
    if (!script.empty())
        command.push_back(script);
    kivtest::Program peer(command);
    std::vector<std::string> lines;
    for (std::string line = peer.ReadLine(); !line.empty(); line = peer.ReadLine())
        lines.push_back(line);
    EXPECT_EQ(peer.Wait(), 0);
    return lines;
}

TEST(TcpdMilter, StopOnAMilterNeverInitialisedDoesNothing)
{
    RecordingOwner owner;
    TcpdMilter milter(&owner);
    EXPECT_EQ(milter.Stop(), 0);
    EXPECT_EQ(milter.Start(), KIV_E_TCPD_WRONG_STATE);
    EXPECT_EQ(milter.Stop(), 0);
}

// Starts the milter on socket, has a python3 MTA negotiate and pass a mail
// through it, and stops it.
void ServeAnMta(const std::string& socket, const std::string& kind, const std::string& where)
{
    SCOPED_TRACE(socket);
    RecordingOwner owner;
    owner.socket = socket;
    TcpdMilter milter(&owner);
    ASSERT_EQ(milter.Initialize(), 0);
    ASSERT_EQ(milter.Start(), 0);
    // Every action asked for is granted: add headers, change the body,
    // add and delete recipients, change headers, quarantine.
    const std::vector<std::string> negotiation = Mta(kind, where, "optneg");
    ASSERT_EQ(negotiation.size(), 2u);
    EXPECT_EQ(negotiation[0].substr(0, 9), "OPTNEG 6 ") << negotiation[0];
    EXPECT_EQ(negotiation[0].substr(9, 3), "3f ") << negotiation[0];
    // A clean mail that the check leaves alone passes on.
    EXPECT_EQ(Mta(kind, where, "mail"),
              (std::vector<std::string>{negotiation[0], "CONNECT c", "HELO c", "FROM c", "RCPT c", "HEADER c",
                                        "EOH c", "BODY c", "EOM c", "QUIT", "DONE"}));
    EXPECT_EQ(owner.Mails(), std::vector<std::string>{"Subject: hi\r\n\r\ntext\r\n"});
    EXPECT_EQ(milter.Stop(), 0);
    EXPECT_EQ(milter.Stop(), 0);
    EXPECT_EQ(owner.stops.Count(), 0u);
}

TEST(TcpdMilter, ServesAnMtaOnEverySocketKind)
{
    kivtest::TempFolder folder;
    const std::string path = folder / "milter.sock";
    ASSERT_TRUE(LeaveStaleSocket(path));
    const std::string port = std::to_string(FreePort());
    struct Case {
        std::string socket;
        std::string kind;
        std::string where;
    };
    // The stale socket of an earlier run goes first.
    for (const Case& item : {Case{"local:" + path, "unix", path}, Case{"inet:" + port + "@127.0.0.1", "inet", port}})
        kivtest::RunInChild([&item] { ServeAnMta(item.socket, item.kind, item.where); });
}

TEST(TcpdMilter, ASocketThatCannotBeOpenedSwitchesTheMilterOff)
{
    kivtest::TempFolder folder;
    const std::string kept = folder / "not-a-socket";
    std::ofstream(kept) << "keep me";
    struct Case {
        std::string socket;
        int result;
    };
    for (const Case& item : {Case{"", KIV_E_TCPD_FAILURE}, Case{"local:" + kept, KIV_E_TCPD_MILTER_SOCKET},
                             Case{"nonsense:" + kept, KIV_E_TCPD_MILTER_SOCKET},
                             Case{"inet:notaport@127.0.0.1", KIV_E_TCPD_MILTER_SOCKET}}) {
        SCOPED_TRACE(item.socket);
        kivtest::RunInChild([&item] {
            RecordingOwner owner;
            owner.socket = item.socket;
            TcpdMilter milter(&owner);
            EXPECT_EQ(milter.Initialize(), item.result);
            EXPECT_GE(Records(owner.logger, KIV_LOG_LEVEL_ERROR), 1u);
            // No thread to start, nothing to stop.
            EXPECT_EQ(milter.Start(), KIV_E_TCPD_WRONG_STATE);
            EXPECT_EQ(milter.Stop(), 0);
        });
    }
    std::string content;
    std::getline(std::ifstream(kept), content);
    EXPECT_EQ(content, "keep me");
}

// Whatever is not a socket stays where the local socket would go; the log
// names it by path and kind, so that an administrator sees why the milter is off.
TEST(TcpdMilter, WhatIsInTheWayOfTheLocalSocketIsLoggedAndKept)
{
    kivtest::TempFolder folder;
    const std::string file = folder / "file";
    std::ofstream(file) << "keep me";
    const std::string directory = folder / "directory";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string fifo = folder / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = folder / "link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    struct Case {
        std::string path;
        const char* kind;
        mode_t type;
    };
    for (const Case& item : {Case{file, "regular file", S_IFREG}, Case{directory, "directory", S_IFDIR},
                             Case{fifo, "FIFO", S_IFIFO}, Case{link, "symbolic link", S_IFLNK}}) {
        SCOPED_TRACE(item.path);
        kivtest::RunInChild([&item] {
            RecordingOwner owner;
            owner.socket = "local:" + item.path;
            TcpdMilter milter(&owner);
            EXPECT_EQ(milter.Initialize(), KIV_E_TCPD_MILTER_SOCKET);
            bool named = false;
            for (const kivtest::LogRecord& record : owner.logger.Records())
                named = named || (record.level == KIV_LOG_LEVEL_ERROR &&
                                  record.plainText.find(item.path) != std::string::npos &&
                                  record.plainText.find(item.kind) != std::string::npos);
            EXPECT_TRUE(named);
        });
        struct stat status {};
        ASSERT_EQ(lstat(item.path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & S_IFMT, item.type);
    }
    std::string content;
    std::getline(std::ifstream(file), content);
    EXPECT_EQ(content, "keep me");
}

// As in the daemon, the signals are blocked on every thread; libmilter's own
// thread waits for them.
TEST(TcpdMilter, ASignalLibmilterTakesStopsTheDaemon)
{
    kivtest::RunInChild([] {
        kivtest::TempFolder folder;
        sigset_t terminate;
        sigemptyset(&terminate);
        sigaddset(&terminate, SIGTERM);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &terminate, nullptr), 0);
        RecordingOwner owner;
        owner.socket = "local:" + (folder / "milter.sock");
        TcpdMilter milter(&owner);
        ASSERT_EQ(milter.Initialize(), 0);
        ASSERT_EQ(milter.Start(), 0);
        // Negotiated once, so libmilter's loop is surely running.
        EXPECT_EQ(Mta("unix", folder / "milter.sock", "optneg").back(), "DONE");
        ASSERT_EQ(kill(getpid(), SIGTERM), 0);
        ASSERT_TRUE(owner.stops.WaitFor(1));
        EXPECT_GE(Records(owner.logger, KIV_LOG_LEVEL_ERROR), 1u);
        EXPECT_EQ(milter.Stop(), 0);
        EXPECT_EQ(owner.stops.Count(), 1u);
    });
}

// The names in a folder.
std::vector<std::string> FolderFiles(const std::string& path)
{
    std::vector<std::string> names;
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr)
        return {"(no folder)"};
    while (const dirent* entry = readdir(folder))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.push_back(entry->d_name);
    closedir(folder);
    return names;
}

// The MTA's steps, each a step name and its arguments (kiv_milter_peer.py).
using Steps = std::vector<std::vector<std::string>>;

std::string Json(const Steps& steps)
{
    std::string json = "[";
    for (const std::vector<std::string>& step : steps) {
        json += json.size() > 1 ? ",[" : "[";
        for (size_t i = 0; i < step.size(); ++i) {
            json += i > 0 ? ",\"" : "\"";
            for (const char c : step[i])
                json += c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
            json += "\"";
        }
        json += "]";
    }
    return json + "]";
}

// A milter on a Unix-domain socket whose spool files go to a folder of the
// test's, with the recording owner; in a child of the test.
class MilterRun {
public:
    MilterRun()
    {
        owner.socket = "local:" + Socket();
        EXPECT_EQ(KivBasVirtualFile::SetVirtualFileFolder(spool.Path().c_str()), KIV_OK);
        EXPECT_EQ(milter.Initialize(), KIV_OK);
        EXPECT_EQ(milter.Start(), KIV_OK);
    }
    ~MilterRun()
    {
        EXPECT_EQ(milter.Stop(), KIV_OK);
        KivBasVirtualFile::SetVirtualFileFolder(nullptr);
        // libmilter does not join its connection threads. Their records came
        // before the answers the MTA got, an order the thread sanitizer cannot
        // see through the MTA's process; the logger's lock shows it.
        owner.logger.Records();
    }
    std::string Socket() const { return folder / "milter.sock"; }

    // One MTA connection with the steps; the lines between the negotiation
    // and the end. The check holds for every mail of the connection.
    std::vector<std::string> Run(const Check& check, const Steps& steps)
    {
        {
            const std::lock_guard<std::mutex> guard(owner.mutex);
            owner.check = check;
        }
        std::vector<std::string> lines = Mta("unix", Socket(), "script", Json(steps));
        if (lines.size() >= 2)
            lines = std::vector<std::string>(lines.begin() + 1, lines.end() - 1);
        return lines;
    }

    kivtest::TempFolder folder;
    kivtest::TempFolder spool;
    RecordingOwner owner;
    TcpdMilter milter{&owner};
};

const std::vector<std::string> kEnvelope{"CONNECT c", "HELO c", "FROM c", "RCPT c"};

Steps OneMail(const std::string& body)
{
    return {{"connect"}, {"helo", "client.example"}, {"from", "<a@example.org>"}, {"rcpt", "<b@example.org>"},
            {"header", "Subject", "hi"}, {"eoh"}, {"body", body}, {"eom"}, {"quit"}};
}

// The mail file holds the header lines as name, ": ", value and CR LF, the
// blank line and the body: no byte more, however much was first set aside.
TEST(TcpdMilter, CollectsTheHeaderLinesAndBodyOfEachMailIntoAFileOfItsOwn)
{
    struct Case {
        const char* name;
        Steps mail;
        std::string file;
    };
    const std::vector<Case> cases{
        {"no body",
         {{"connect"}, {"from", "<a@example.org>", "SIZE=10"}, {"rcpt", "<b@example.org>"}, {"header", "Subject", "hi"},
          {"eoh"}, {"eom"}, {"quit"}},
         "Subject: hi\r\n\r\n"},
        {"body in pieces",
         {{"connect"}, {"from", "<a@example.org>"}, {"rcpt", "<b@example.org>"}, {"header", "From", "a@example.org"}, {"header", "Subject", "hi"}, {"eoh"}, {"body", "one\r\n"},
          {"body", "two\r\n"}, {"eom"}, {"quit"}},
         "From: a@example.org\r\nSubject: hi\r\n\r\none\r\ntwo\r\n"},
        {"body larger than a packet",
         {{"connect"}, {"from", "<a@example.org>"}, {"rcpt", "<b@example.org>"}, {"header", "Subject", "hi"}, {"eoh"}, {"bodysize", "150000"}, {"eom"}, {"quit"}},
         "Subject: hi\r\n\r\n" + std::string(150000, 'x')},
    };
    kivtest::RunInChild([&cases] {
        MilterRun run;
        for (const Case& item : cases) {
            SCOPED_TRACE(item.name);
            const std::vector<std::string> lines = run.Run(Check{}, item.mail);
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[lines.size() - 2], "EOM c");
            const std::vector<std::string> mails = run.owner.Mails();
            const std::vector<std::string> paths = run.owner.Paths();
            ASSERT_FALSE(mails.empty());
            EXPECT_EQ(mails.back().size(), item.file.size());
            EXPECT_EQ(mails.back() == item.file, true) << mails.back().substr(0, 200);
            EXPECT_EQ(paths.back().rfind(run.spool.Path() + "/", 0), 0u) << paths.back();
            // The connection's close took its files away.
            EXPECT_EQ(FolderFiles(run.spool.Path()), std::vector<std::string>{});
        }
    });
}

// The check's outcome as the MTA sees it: its header changes, the reply, and
// with a rewritten body the new body (after the blank line, in pieces the
// protocol carries) with the content fields of the edited mail.
TEST(TcpdMilter, AnswersTheMtaAndChangesItsCopyAsTheCheckAsks)
{
    const std::string certified = "--b\r\ncertified\r\n--b--\r\n";
    const std::string large(150000, 'y');
    const std::vector<std::string> noContentFields{
        "CHGHEADER 1 Content-Type", "CHGHEADER 1 Content-Transfer-Encoding", "CHGHEADER 1 Content-Disposition",
        "CHGHEADER 1 MIME-Version"};
    struct Case {
        const char* name;
        Check check;
        std::vector<std::string> answer;
    };
    std::vector<Case> cases{
        {"clean with a header", {KIV_OK, {{"X-Kiv", "mail clean "}}, "", "", 0}, {"CHGHEADER 1 X-Kiv=mail clean ", "EOM c"}},
        {"infected and handled",
         {KIV_E_TCPD_INFECTED, {{"Subject", "[VIRUS]hi"}, {"X-Kiv", "mail infected;  EICAR"}}, "", "", 0},
         {"CHGHEADER 1 Subject=[VIRUS]hi", "CHGHEADER 1 X-Kiv=mail infected;  EICAR", "EOM c"}},
        {"dropped", {KIV_I_TCPD_DROPPED, {}, "", "Subject: hi\r\n\r\nleft\r\n", 0}, {"EOM d"}},
        {"not checked", {KIV_E_TCPD_NO_RESULT, {}, "", "", ITcpdMilterOwner::BODY_CHANGED}, {"EOM t"}},
        {"body rewritten",
         {KIV_OK, {}, "",
          "Subject: hi\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"b\"\r\nMIME-Version:  1.0\r\n\r\n" + certified,
          ITcpdMilterOwner::BODY_CHANGED},
         {"REPLBODY " + std::to_string(certified.size()), "CHGHEADER 1 Content-Type=multipart/mixed;\tboundary=\"b\"",
          "CHGHEADER 1 Content-Transfer-Encoding", "CHGHEADER 1 Content-Disposition", "CHGHEADER 1 MIME-Version=1.0",
          "NEWBODY " + kivtest::Hex(certified), "EOM c"}},
        {"large body rewritten", {KIV_OK, {}, "", "Subject: hi\r\n\r\n" + large, ITcpdMilterOwner::BODY_CHANGED}, {}},
        {"rewritten file without a header block",
         {KIV_OK, {}, "", "no blank line\r\n", ITcpdMilterOwner::BODY_CHANGED},
         {"EOM c"}},
        {"rewritten file missing", {KIV_OK, {}, "", "", ITcpdMilterOwner::BODY_CHANGED}, {"EOM t"}},
    };
    std::vector<std::string>& large_answer = cases[5].answer;
    large_answer = {"REPLBODY 65535", "REPLBODY 65535", "REPLBODY 18930"};
    large_answer.insert(large_answer.end(), noContentFields.begin(), noContentFields.end());
    large_answer.push_back("NEWBODY " + kivtest::Hex(large));
    large_answer.push_back("EOM c");
    kivtest::RunInChild([&cases] {
        MilterRun run;
        for (const Case& item : cases) {
            SCOPED_TRACE(item.name);
            std::vector<std::string> expected = kEnvelope;
            expected.insert(expected.end(), {"HEADER c", "EOH c", "BODY c"});
            expected.insert(expected.end(), item.answer.begin(), item.answer.end());
            expected.push_back("QUIT");
            const std::vector<std::string> lines = run.Run(item.check, OneMail("text\r\n"));
            EXPECT_EQ(lines.size(), expected.size());
            for (size_t i = 0; i < lines.size() && i < expected.size(); ++i)
                EXPECT_EQ(lines[i].substr(0, 300), expected[i].substr(0, 300)) << i;
            EXPECT_EQ(lines == expected, true);
            // Neither the mail file nor the edited copy stays behind.
            EXPECT_EQ(FolderFiles(run.spool.Path()), std::vector<std::string>{});
        }
        EXPECT_EQ(run.owner.Mails().size(), cases.size());
    });
}

// The recipient change deletes each recipient as the MTA sent it (never an
// ESMTP argument) and adds the new one; every message of a connection has its
// own recipients, and an aborted message leaves none behind.
TEST(TcpdMilter, ReplacesOnlyTheRecipientsOfTheMailItChecks)
{
    kivtest::RunInChild([] {
        MilterRun run;
        Check bounce;
        bounce.bounce = "<postmaster@example.org>";
        const std::vector<std::string> lines = run.Run(
            bounce, {{"connect"}, {"from", "<a@example.org>"}, {"rcpt", "<b@example.org>", "NOTIFY=NEVER"},
                     {"rcpt", "<c@example.org>"}, {"header", "Subject", "first"}, {"eoh"}, {"eom"},
                     {"from", "<a@example.org>"}, {"rcpt", "<e@example.org>"}, {"header", "Subject", "gone"},
                     {"abort"},
                     {"from", "<a@example.org>"}, {"rcpt", "<d@example.org>"}, {"header", "Subject", "second"},
                     {"eoh"}, {"eom"}, {"quit"}});
        EXPECT_EQ(lines, (std::vector<std::string>{"CONNECT c", "FROM c", "RCPT c", "RCPT c", "HEADER c", "EOH c",
                                                   "DELRCPT <b@example.org>", "DELRCPT <c@example.org>",
                                                   "ADDRCPT <postmaster@example.org>", "EOM c", "FROM c", "RCPT c",
                                                   "HEADER c", "FROM c", "RCPT c", "HEADER c", "EOH c",
                                                   "DELRCPT <d@example.org>", "ADDRCPT <postmaster@example.org>",
                                                   "EOM c", "QUIT"}));
        EXPECT_EQ(run.owner.Mails(),
                  (std::vector<std::string>{"Subject: first\r\n\r\n", "Subject: second\r\n\r\n"}));
        const std::vector<std::string> paths = run.owner.Paths();
        ASSERT_EQ(paths.size(), 2u);
        EXPECT_NE(paths[0], paths[1]);
        EXPECT_EQ(FolderFiles(run.spool.Path()), std::vector<std::string>{});
    });
}

// libmilter's connection threads may call after the milter has stopped (this
// process never started one): every step then answers a temporary failure
// without touching the connection, and only the close goes on.
TEST(TcpdMilter, ACallbackThatFindsNoMilterAnswersATemporaryFailure)
{
    using Callbacks = detail::TcpdMilterCallbacks;
    char name[] = "client.example";
    char value[] = "hi";
    char* arguments[] = {name, nullptr};
    unsigned char body[] = "text";
    for (const sfsistat answer :
         {Callbacks::Connect(nullptr, name, nullptr), Callbacks::Helo(nullptr, name),
          Callbacks::Sender(nullptr, arguments), Callbacks::Recipient(nullptr, arguments),
          Callbacks::Header(nullptr, name, value), Callbacks::EndOfHeader(nullptr),
          Callbacks::Body(nullptr, body, sizeof body - 1), Callbacks::EndOfMessage(nullptr), Callbacks::Abort(nullptr)})
        EXPECT_EQ(answer, SMFIS_TEMPFAIL);
    EXPECT_EQ(Callbacks::Close(nullptr), SMFIS_CONTINUE);
}

}  // namespace
