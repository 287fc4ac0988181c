// The scan port over real sockets: the line servers' manager serves a local
// socket through the server framework, a recording daemon core answers (scan
// results from its own thread), and clients speak the line protocol.
#include <gtest/gtest.h>

#include "TcpdLineServerOwner.h"
#include "server/KivBasSrvConnectionTestSupport.h"
#include "support/KivTestPython.h"
#include "support/KivTestTempFolder.h"
#include "tcpd/frontends/TcpdServerManager.h"

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kivtest::ScanReport;

const char* const kPipe = "kiv-scan-port-test";
// A hyphen after the code means that more lines of the same reply follow; a blank marks the last
// one.
const std::string kGreeting = "220-KIV daemon mode scanner (KIV)\r\n220-Program version 8.5.123\r\n"
                              "220-Virus Database: Version 7.1.2 2026-12-01\r\n220 Ready\r\n";
const std::string kOk = "200 ok\r\n";
const std::string kLocalError = "451 requested action aborted: local error in processing\r\n";
const std::string kUnrecognized = "500 command unrecognized\r\n";
const std::string kSyntax = "501 syntax error in arguments\r\n";
const std::string kNotFound = "404 file not found\r\n";
const std::string kTimeout = "451 timeout\r\n";
const std::string kVersion = "250 <8.5.123>\r\n";
// Waits that end a test that would otherwise stall; never a measurement.
constexpr int kShortWaitMs = 300;
constexpr int kLongWaitMs = 60000;

class ScanPortTest : public ::testing::Test {
protected:
    // Kind and wait time are set before the manager begins to serve. A failed ASSERT only leaves
    // this helper, so started stays false and TearDown does not stop a manager that was not
    // started.
    void Start(int waitTime = kLongWaitMs)
    {
        manager.SetKind(TcpdServerManager::KIND_SCAN_PORT);
        manager.SetWaitTime(waitTime);
        ASSERT_EQ(kivtest::ServePipe(manager, instance, listener, kPipe), KIV_OK);
        started = true;
    }
    void TearDown() override
    {
        // The manager is stopped while the owner, the instance and the listener still exist; as
        // members they go only after TearDown.
        if (started)
            manager.Stop();
    }
    // A connected client that has read the greeting.
    bool Connect(kivtest::Client& client)
    {
        // Exactly the greeting is read, so the next bytes the client receives belong to the reply
        // to its first command.
        return client.ConnectUnix(kivtest::PipePath(kPipe)) && client.Receive(kGreeting.size()) == kGreeting;
    }
    // Sends the text and reads as many bytes as the expected reply has.
    static std::string Exchange(kivtest::Client& client, const std::string& text, const std::string& expected)
    {
        EXPECT_TRUE(client.Send(text));
        // Bytes beyond the expected length stay unread and would turn up at the start of the next
        // exchange on this connection.
        return client.Receive(expected.size());
    }
    // Sends the text and reads one reply line: a wrong reply shows at once,
    // not after the wait for the bytes of the expected one.
    static std::string ExchangeLine(kivtest::Client& client, const std::string& text)
    {
        EXPECT_TRUE(client.Send(text));
        std::string line;
        while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
            // Reading byte by byte takes nothing that comes after the line end.
            const std::string byte = client.Receive(1);
            // No byte means that nothing more came. What has been read so far is returned, and the
            // comparison in the test shows it.
            if (byte.empty())
                break;
            line += byte;
        }
        return line;
    }
    std::string Write(const std::string& name, const std::string& content = "Subject: x\r\n\r\nbody\r\n")
    {
        const std::string path = files / name;
        // The stream is a temporary and closes at the end of this statement, so the content is in
        // the file before its path is returned. An existing file is replaced.
        std::ofstream(path) << content;
        return path;
    }

    kivtest::InstallationFolder folder;
    kivtest::TempFolder files;
    // Declared before the manager, which is given its address: members are destroyed in reverse
    // order, so the owner outlives the manager.
    kivtest::RecordingLineServerOwner owner;
    KivBasSrvCommunicationInstance instance;
    KivBasSrvPipeListener listener;
    TcpdServerManager manager{&owner};
    // Set only after the manager serves; TearDown relies on it.
    bool started = false;
};

TEST_F(ScanPortTest, DirectRepliesKeepTheConnection)
{
    struct Case {
        const char* what;
        // Changes the core's answers just before the command is sent. The changes stay for the
        // cases after it.
        std::function<void(kivtest::LineServerAnswers&)> set;
        std::string command;
        std::string reply;
    };
    const auto none = [](kivtest::LineServerAnswers&) {};
    // The order of the cases matters, because answers carry over: "ubover" sets the version result
    // back to KIV_OK after "kivver failing", and spam checking stays off once its case has run.
    // The time given for "spamver" counts steps of 100 ns since 1601: 13409743500 seconds, or
    // 1765269900 since 1970, which is 2025-12-09 08:45:00 GMT.
    const std::vector<Case> cases = {
        {"kivver", none, "kivver\r\n", kVersion},
        {"kivver in capitals", none, "KIVVER\r\n", kVersion},
        {"kivver failing", [](auto& a) { a.versionResult = KIV_E_TCPD_FAILURE; }, "kivver\r\n", kLocalError},
        {"ubover", [](auto& a) { a.versionResult = KIV_OK; }, "ubover\r\n", "250 <7.1.2, 2026-12-01>\r\n"},
        {"spamver", [](auto& a) { a.spamTime = 134097435000000000ull; }, "spamver\r\n",
         "250 <3.2.1, 2025-12-09 08:45:00 GMT>\r\n"},
        {"spamver timing out", [](auto& a) { a.spamResult = KIV_W_TIMEOUT; }, "spamver\r\n", kTimeout},
        {"spamver failing", [](auto& a) { a.spamResult = KIV_E_TCPD_FAILURE; }, "spamver\r\n", kLocalError},
        {"spamver without a version",
         [](auto& a) {
             // The case before left a failure here. Without this line the error reply would not
             // show that the empty version is the cause.
             a.spamResult = KIV_OK;
             a.spamVersion.clear();
         },
         "spamver\r\n", kLocalError},
        {"spamver with spam checking off", [](auto& a) { a.spamEnabled = false; }, "spamver\r\n",
         "500 scan or antispam engine not present\r\n"},
        {"spamupdate", none, "spamupdate\r\n", "250 ok\r\n"},
        {"spamupdate failing", [](auto& a) { a.updateResult = KIV_E_TCPD_FAILURE; }, "spamupdate\r\n", kLocalError},
        {"spamreload", none, "spamreload\r\n", "250 ok\r\n"},
        {"parm", none, "parm x\r\n", "502 command is obsolete\r\n"},
        {"learnspam", none, "learnspam /a\r\n", "502 command not implemented\r\n"},
        {"ham", none, "ham\r\n", "502 command not implemented\r\n"},
        {"spam with a blank before the line end", none, "spamver \r\n", "502 command not implemented\r\n"},
        {"an SMTP keyword", none, "HELO kiv\r\n", kUnrecognized},
        {"DATA", none, "DATA\r\n", kUnrecognized},
        {"no keyword", none, "hello\r\n", kUnrecognized},
        {"kivver with a blank before the line end", none, "kivver \r\n", kUnrecognized},
        {"an unclosed quote", none, "scan \"/tmp\r\n", kUnrecognized},
        {"a quote inside a word", none, "scan ab\"c\"\r\n", kUnrecognized},
        {"mail with one file", none, "mail /a\r\n", kSyntax},
        {"mail with three files", none, "mail /a /b /c\r\n", kSyntax},
        {"scan without a path", none, "scan\r\n", kSyntax},
        {"scan with three arguments", none, "scan /a /b /c\r\n", kSyntax},
        {"scan of a missing path", none, "scan /nonexistent/kiv\r\n", kNotFound},
    };
    Start();
    kivtest::Client client;
    // One connection serves the whole list, so a reply that closed it would make the next case
    // fail.
    ASSERT_TRUE(Connect(client));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        owner.Change(c.set);
        EXPECT_EQ(Exchange(client, c.command, c.reply), c.reply);
    }
    // Keywords are matched without regard to case, and this is the one command of the test that
    // ends the connection.
    EXPECT_EQ(Exchange(client, "Quit\r\n", "221 closing connection\r\n"), "221 closing connection\r\n");
    EXPECT_TRUE(client.SeesClose());
    // Nothing reached the core but the one update asked for twice.
    const std::vector<std::string> calls = owner.Calls();
    // The failing update counts too: it reached the core and was refused there.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "update"), 2);
}

TEST_F(ScanPortTest, GreetingShowsWhatTheCoreCouldTell)
{
    // Set before the client connects, since the greeting is sent without waiting for a command.
    owner.Change([](auto& a) { a.versionResult = KIV_E_TCPD_FAILURE; });
    Start();
    kivtest::Client client;
    // Connect() cannot be used, as it expects the usual greeting with the real version.
    ASSERT_TRUE(client.ConnectUnix(kivtest::PipePath(kPipe)));
    // Only the program version falls back to 0.0.0; the database line comes from another answer
    // and keeps its values.
    const std::string greeting = "220-KIV daemon mode scanner (KIV)\r\n220-Program version 0.0.0\r\n"
                                 "220-Virus Database: Version 7.1.2 2026-12-01\r\n220 Ready\r\n";
    EXPECT_EQ(client.Receive(greeting.size()), greeting);
    const std::vector<std::string> logged = owner.textLogger.Messages();
    EXPECT_NE(std::find_if(logged.begin(), logged.end(),
                           [](const std::string& text) {
                               // A search within the message, so whatever the logger puts around
                               // this text does not matter.
                               return text.find("Obtaining version info failed. Welcome message may show "
                                                "incorrect info. Error code: 0xe0019300") != std::string::npos;
                           }),
              logged.end());
}

TEST_F(ScanPortTest, CommandsAreLinesWhateverTheReads)
{
    // Reads of 32 bytes make the limit easy to reach with short commands.
    owner.Change([](auto& a) { a.receiveSize = 32; });
    Start();
    kivtest::Client client;
    ASSERT_TRUE(Connect(client));
    // Split across sends, two in one send, and one too long for a read: each
    // line is answered once, in order.
    EXPECT_TRUE(client.Send("kiv"));
    // Neither part has a line end, so no reply may come until the CR LF of the next send completes
    // "kivver".
    EXPECT_TRUE(client.Send("ver"));
    EXPECT_EQ(Exchange(client, "\r\n", kVersion), kVersion);
    const std::string both = kVersion + "250 ok\r\n";
    EXPECT_EQ(Exchange(client, "kivver\r\nspamreload\r\n", both), both);
    // The first line has 6 + 100 + 2 = 108 bytes and spans several reads. It must give a single
    // error reply and be skipped up to its line end, so that the "kivver" behind it is recognized.
    const std::string tooLong = "scan /" + std::string(100, 'a') + "\r\nkivver\r\n";
    EXPECT_EQ(Exchange(client, tooLong, kUnrecognized + kVersion), kUnrecognized + kVersion);
    // "scan /nonexistent/" has 18 characters and the line end 2, so 12 more fill the 32 bytes
    // exactly. The reply is 404 and not 500: a line as long as the read still counts as a command.
    const std::string full = "scan /nonexistent/" + std::string(32 - 20, 'b') + "\r\n";
    ASSERT_EQ(full.size(), 32u);
    EXPECT_EQ(Exchange(client, full, kNotFound), kNotFound);
}

// The replies a "mail" command gets for each result of the core.
TEST_F(ScanPortTest, MailRepliesFollowTheResult)
{
    struct Case {
        const char* what;
        // What the core returns when the mail is handed over, as opposed to the result it reports
        // later.
        int submit;
        int result;
        std::string reply;
    };
    // An infected mail that was passed on is answered like a clean one. A dropped mail has its own
    // reply, other failures become the local error, and a success code that is not expected here,
    // such as KIV_I_PENDING, gives 503. In the last case the result is KIV_OK, so the error can
    // only come from the submission.
    const std::vector<Case> cases = {
        {"clean", KIV_OK, KIV_OK, "210 message processing was ok\r\n"},
        {"infected and passed", KIV_OK, KIV_E_TCPD_INFECTED, "210 message processing was ok\r\n"},
        {"dropped", KIV_OK, KIV_I_TCPD_DROPPED, "211 message was dropped\r\n"},
        {"failed", KIV_OK, KIV_E_OUT_OF_MEMORY, kLocalError},
        {"an unexpected success", KIV_OK, KIV_I_PENDING, "503 message processing error\r\n"},
        {"not submitted", KIV_E_TCPD_NO_RESULT, KIV_OK, kLocalError},
    };
    Start();
    kivtest::Client client;
    ASSERT_TRUE(Connect(client));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        owner.Change([&](auto& a) {
            a.submitResult = c.submit;
            a.mailResult = c.result;
        });
        // Written anew in each round, because the round with the dropped mail deletes it.
        const std::string in = Write("in");
        const std::string out = files / "out";
        EXPECT_EQ(Exchange(client, "mail " + in + " " + out + "\r\n", c.reply), c.reply);
        // The core is asked in each of these cases, also when it then refuses the mail.
        EXPECT_EQ(owner.Calls().back(), "mail " + in + " " + out + " 0");
        struct stat info {};
        // The input must be gone after a drop and still be there after any other result.
        EXPECT_EQ(stat(in.c_str(), &info) == 0, c.result != KIV_I_TCPD_DROPPED);
    }
    // None of the results above closes the connection.
    EXPECT_EQ(Exchange(client, "kivver\r\n", kVersion), kVersion);
}

// Files the core would read, write or delete are checked first; a refusal
// touches nothing and never reaches the core.
TEST_F(ScanPortTest, MailFilesAreCheckedBeforeTheCoreSeesThem)
{
    const std::string in = Write("in");
    const std::string secret = Write("secret", "keep");
    // Both links lead to an existing ordinary file, so a refusal is due to the link and not to a
    // missing target.
    ASSERT_EQ(symlink(secret.c_str(), (files / "in-link").c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), (files / "out-link").c_str()), 0);
    ASSERT_EQ(mkdir((files / "folder").c_str(), 0700), 0);
    // Opening a FIFO can block until the other end is opened, so a command that got as far as a
    // plain open could hang.
    ASSERT_EQ(mkfifo((files / "fifo").c_str(), 0600), 0);
    // A second name of the file: a write through it would change the other.
    ASSERT_EQ(link(secret.c_str(), (files / "out-hard-link").c_str()), 0);
    struct Case {
        const char* what;
        std::string input;
        std::string output;
    };
    // Each case has one bad name beside a good one, so the refusal can be put down to that name.
    // The file "in" does exist in the folder; only its relative form is wrong.
    const std::vector<Case> refused = {
        {"a relative input", "in", files / "out"},
        {"a relative output", in, "out"},
        {"a missing input", files / "missing", files / "out"},
        {"an input behind a symbolic link", files / "in-link", files / "out"},
        {"a folder as input", files / "folder", files / "out"},
        {"a FIFO as input", files / "fifo", files / "out"},
        {"an output behind a symbolic link", in, files / "out-link"},
        {"a folder as output", in, files / "folder"},
        {"a FIFO as output", in, files / "fifo"},
        {"an output with a second name", in, files / "out-hard-link"},
    };
    Start();
    kivtest::Client client;
    ASSERT_TRUE(Connect(client));
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Exchange(client, "mail " + c.input + " " + c.output + "\r\n", kSyntax), kSyntax);
    }
    // Checked before the accepted command further down adds a call.
    EXPECT_TRUE(owner.Calls().empty());
    struct stat info {};
    // Five refused commands named this output beside a bad input. It must not exist, so an output
    // is not created before the input has passed.
    EXPECT_NE(stat((files / "out").c_str(), &info), 0);
    std::ifstream kept(secret);
    // Two links and a hard link led to this file; its content shows that none of the refused
    // commands wrote through them.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep");

    // Quoted names with blanks; a missing output is created for the owner only.
    ASSERT_EQ(mkdir((files / "a b").c_str(), 0700), 0);
    // The folder has the blank in its name, so both paths need quotes. The command uses double
    // quotes for one and single quotes for the other, and the recorded call has neither.
    const std::string spaced = Write("a b/in");
    const std::string out = files / "a b/out";
    const std::string ok = "210 message processing was ok\r\n";
    EXPECT_EQ(Exchange(client, "mail \"" + spaced + "\" '" + out + "'\r\n", ok), ok);
    EXPECT_EQ(owner.Calls().back(), "mail " + spaced + " " + out + " 0");
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    // The mask leaves the permission bits alone: 0600 is read and write for the owner and nothing
    // for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A dropped input that was replaced after the check stays.
TEST_F(ScanPortTest, DroppedInputIsDeletedOnlyWhileUnchanged)
{
    const std::string in = Write("in");
    const std::string other = Write("other", "someone else's");
    owner.Change([&](auto& a) {
        a.mailResult = KIV_I_TCPD_DROPPED;
        // Runs after the input has been checked and just before it is deleted. The rename puts
        // another file under the same name, so a deletion by name alone would hit the wrong one.
        a.beforeDrop = [&] { EXPECT_EQ(rename(other.c_str(), in.c_str()), 0); };
    });
    Start();
    kivtest::Client client;
    ASSERT_TRUE(Connect(client));
    const std::string dropped = "211 message was dropped\r\n";
    // The client still gets the reply for a dropped mail, although the input is not deleted.
    EXPECT_EQ(Exchange(client, "mail " + in + " " + (files / "out") + "\r\n", dropped), dropped);
    // The refusal to delete is reported to the core.
    EXPECT_EQ(owner.DropDeleted(), KIV_E_TCPD_FAILURE);
    std::ifstream kept(in);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "someone else's");
}

TEST_F(ScanPortTest, MailWithoutResultTimesOutAndCloses)
{
    // The core accepts the mail but reports no result, so only the wait time can end the command.
    owner.Change([](auto& a) { a.mailAnswers = false; });
    Start(kShortWaitMs);
    kivtest::Client client;
    ASSERT_TRUE(Connect(client));
    // The short wait of 300 ms given to Start is what makes this reply come soon.
    EXPECT_EQ(Exchange(client, "mail " + Write("in") + " " + (files / "out") + "\r\n", kTimeout), kTimeout);
    EXPECT_TRUE(client.SeesClose());
    // After the timeout the pending request is taken back from the core, and that is its last
    // call.
    EXPECT_EQ(owner.Calls().back(), "remove");
}

// Scan replies for each course of the core's reports; a folder's connection
// closes after its final reply, a file's stays.
TEST_F(ScanPortTest, ScanRepliesFollowTheReports)
{
    // The content does not matter: what the client is told comes from the reports set for each
    // case.
    const std::string file = Write("eicar.com", "X5O");
    const std::string folder = files.Path();
    struct Case {
        const char* what;
        std::string command;
        std::vector<ScanReport> reports;
        std::string reply;
        bool closes;
        // The call the core must have recorded; empty for a command that is refused before it gets
        // there.
        std::string call;
    };
    // A report without names whose result decides the reply: KIV_OK gives "200 ok", a missing file
    // 404, another failure the local error.
    const ScanReport clean{ScanReport::Finished, "", "", KIV_OK};
    const ScanReport a{ScanReport::Partial, "/f/a", "EICAR", 0};
    const ScanReport b{ScanReport::Partial, "/f/b", "Other", 0};
    const ScanReport last{ScanReport::Final, "/f/c", "EICAR", 0};
    const std::vector<Case> cases = {
        {"a clean file", "scan " + file + "\r\n", {clean}, kOk, false, "paths 1 " + file},
        {"a clean folder", "scan " + folder + "\r\n", {clean}, kOk, true, "paths 1 " + folder},
        {"an infected file", "scan " + file + "\r\n", {last}, "403 File '/f/c' infected: 'EICAR'\r\n", false,
         "paths 1 " + file},
        {"a file's partial reports are skipped", "scan " + file + "\r\n", {a, b, last},
         "403 File '/f/c' infected: 'EICAR'\r\n", false, "paths 1 " + file},
        {"a folder with infections on the way", "scan " + folder + "\r\n", {a, b, last},
         "403-File '/f/a' infected: 'EICAR'\r\n403-File '/f/b' infected: 'Other'\r\n"
         "403 File '/f/c' infected: 'EICAR'\r\n",
         true, "paths 1 " + folder},
        {"a folder whose scan ends clean after infections", "scan " + folder + "\r\n", {a, clean},
         "403-File '/f/a' infected: 'EICAR'\r\n" + kOk, true, "paths 1 " + folder},
        {"a file under a report name", "scan " + file + " 'mail part 2'\r\n", {last},
         "403 File '/f/c' infected: 'EICAR'\r\n", false, "file " + file + " mail part 2"},
        {"line breaks in reported names", "scan " + file + "\r\n",
         {{ScanReport::Final, "/f/x\r\n200 ok", "A\nB", 0}}, "403 File '/f/x??200 ok' infected: 'A?B'\r\n", false,
         "paths 1 " + file},
        {"a folder under a report name", "scan " + folder + " name\r\n", {}, kSyntax, false, ""},
        {"a file the scan daemon misses", "scan " + file + "\r\n", {{ScanReport::Finished, "", "", KIV_E_FILE_NOT_FOUND}},
         kNotFound, false, "paths 1 " + file},
        {"a failed scan", "scan " + file + "\r\n", {{ScanReport::Finished, "", "", KIV_E_TCPD_FAILURE}}, kLocalError,
         false, "paths 1 " + file},
    };
    Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        owner.Change([&](auto& a) { a.reports = c.reports; });
        // A new connection for each case, since the folder scans close theirs.
        kivtest::Client client;
        ASSERT_TRUE(Connect(client));
        EXPECT_EQ(Exchange(client, c.command, c.reply), c.reply);
        if (c.closes) {
            EXPECT_TRUE(client.SeesClose());
        } else {
            // A further command on the same connection shows that it is still in use after a
            // file's reply.
            EXPECT_EQ(Exchange(client, "kivver\r\n", kVersion), kVersion);
        }
        if (!c.call.empty()) {
            EXPECT_TRUE(owner.Called(c.call));
        }
    }
}

// Only a file or a folder, not reached through a symbolic link, goes to the
// scan daemon: anything else could keep it waiting on a read for good.
TEST_F(ScanPortTest, ScanIsRefusedForAnythingButAFileOrAFolder)
{
    const std::string file = Write("file");
    ASSERT_EQ(mkfifo((files / "fifo").c_str(), 0600), 0);
    // The links lead to a file and a folder that would be accepted under their own names; the file
    // is scanned at the end of the test.
    ASSERT_EQ(symlink(file.c_str(), (files / "file-link").c_str()), 0);
    ASSERT_EQ(symlink(files.Path().c_str(), (files / "folder-link").c_str()), 0);
    // A clean result is ready, so a path let through by mistake would be answered with "200 ok" at
    // once and not stall the test.
    owner.Change([](auto& a) { a.reports = {{ScanReport::Finished, "", "", KIV_OK}}; });
    Start();
    kivtest::Client client;
    ASSERT_TRUE(Connect(client));
    for (const std::string& path : {files / "fifo", files / "file-link", files / "folder-link", std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(ExchangeLine(client, "scan " + path + "\r\n"), kSyntax);
        // With a report name the scan takes the other way to the core, "file" instead of "paths",
        // so the refusal is checked there too.
        EXPECT_EQ(ExchangeLine(client, "scan " + path + " name\r\n"), kSyntax);
    }
    EXPECT_TRUE(owner.Calls().empty());
    // The same connection still scans an ordinary file, so the refusals above are due to the paths
    // and not to the connection.
    EXPECT_EQ(ExchangeLine(client, "scan " + file + "\r\n"), kOk);
    EXPECT_TRUE(owner.Called("paths 1 " + file));
}

TEST_F(ScanPortTest, ScanTheCoreRefusesOrNeverAnswers)
{
    const std::string file = Write("file");
    // The core refuses the scan itself, so the error comes at once, without a wait for reports.
    owner.Change([](auto& a) { a.scanResult = KIV_E_TCPD_NO_RESULT; });
    Start(kShortWaitMs);
    kivtest::Client client;
    ASSERT_TRUE(Connect(client));
    EXPECT_EQ(Exchange(client, "scan " + file + "\r\n", kLocalError), kLocalError);
    // Now the scan is accepted but no report follows. The connection is the same one: a refused
    // scan does not close it, a timeout does.
    owner.Change([](auto& a) {
        a.scanResult = KIV_OK;
        a.reports.clear();
    });
    EXPECT_EQ(Exchange(client, "scan " + file + "\r\n", kTimeout), kTimeout);
    EXPECT_TRUE(client.SeesClose());
    // As with mail, the scan that timed out is taken back from the core.
    EXPECT_EQ(owner.Calls().back(), "remove");
}

// The port as a mail administrator drives it: socat, with CR LF line ends.
TEST_F(ScanPortTest, SocatSession)
{
    Start();
    // The doubled backslashes leave it to the shell's printf to make the line ends. The option
    // crlf turns each LF into CR LF on the way out and back on the way in, which is why the
    // expected text below has plain LF. With -t 60 socat keeps reading for up to 60 seconds after
    // its input has ended, so the replies are not cut off.
    const std::string output = kivtest::CommandOutput(
        "printf 'kivver\\nubover\\nquit\\n' | socat -t 60 - UNIX-CONNECT:" + kivtest::PipePath(kPipe) + ",crlf");
    EXPECT_EQ(output, "220-KIV daemon mode scanner (KIV)\n220-Program version 8.5.123\n"
                      "220-Virus Database: Version 7.1.2 2026-12-01\n220 Ready\n250 <8.5.123>\n"
                      "250 <7.1.2, 2026-12-01>\n221 closing connection\n");
}

}  // namespace
