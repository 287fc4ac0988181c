// The milter's life cycle with the real libmilter: it starts and stops on a
// Unix-domain and a TCP socket, removes a stale socket but no other file,
// switches itself off on a socket that cannot be opened, answers an MTA's
// negotiation (python3) with its actions, keeps every mail back for now, and
// stops the daemon when libmilter ends its loop on a signal. libmilter runs
// once per process: every case that starts it runs in a child of its own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "server/KivBasSrvTestSupport.h"
#include "support/KivTestChild.h"
#include "support/KivTestLogger.h"
#include "support/KivTestTempFolder.h"
#include "tcpd/frontends/TcpdMilter.h"
#include "tcpd/frontends/TcpdMilterThreadSanitizer.h"

namespace {

// libmilter's wait for the MTA's replies.
constexpr int kMilterTimeoutSeconds = 10;

class RecordingOwner : public ITcpdMilterOwner {
public:
    KivBasLoggerBase* GetTypedLogger() override { return &logger; }
    const char* GetMilterSocket() override { return socket.c_str(); }
    int GetMilterTimeout() override { return kMilterTimeoutSeconds; }
    void RequestStop() override { stops.Notify(); }

    kivtest::TestLogger logger;
    std::string socket;
    kivtest::Signal stops;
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

// One MTA conversation: the negotiation, and with mail one mail.
std::vector<std::string> Mta(const std::string& kind, const std::string& where, const char* mode)
{
    kivtest::Program peer({KIV_PYTHON3, KIV_MILTER_PEER, kind, where, mode});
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
    // Nothing is checked yet: the mail is answered with a temporary failure.
    EXPECT_EQ(Mta(kind, where, "mail"),
              (std::vector<std::string>{negotiation[0], "CONNECT c", "HELO c", "FROM c", "RCPT c", "HEADER c",
                                        "EOH c", "BODY c", "EOM t", "DONE"}));
    EXPECT_EQ(Records(owner.logger, KIV_LOG_LEVEL_WARN), 1u);
    EXPECT_EQ(milter.Stop(), 0);
    EXPECT_EQ(milter.Stop(), 0);
    EXPECT_EQ(owner.stops.Count(), 0u);
}

TEST(TcpdMilter, ServesAnMtaOnEverySocketKindAndKeepsItsMailsBack)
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

}  // namespace
