// The start and stop of the core's two line servers (SMTP proxy and scan
// port) with their log texts: a listener per configured port that a python3
// client reaches and gets the greeting from, or the scan port's local
// socket; each refused start with its message; and nothing listening after
// the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "server/KivBasSrvConnectionTestSupport.h"
#include "support/KivTestEvents.h"
#include "support/KivTestLogger.h"
#include "support/KivTestPython.h"
#include "tcpd/KivTcpDaemon.h"

namespace {

using kivtest::CodeText;

// Only a name: the tests turn it into the socket's file path with PipePath before a client can
// connect.
const char* const kScanPortPipe = "kiv-daemon-servers-test";
// The hyphen after 220 marks a reply that goes on over further lines; Greeting keeps just the
// first, so these texts hold that line alone.
const std::string kSmtpGreeting = "220-KIV daemon mode scanner (SMTP)";
const std::string kScanPortGreeting = "220-KIV daemon mode scanner (KIV)";

// The first line of the greeting at HOST PORT or at a local socket path.
std::string Greeting(const std::vector<std::string>& where)
{
    // The script is expected to exit with 0 even when nobody listens: it then prints REFUSED,
    // which the tests compare like a greeting. Without a newline in the output, find gives npos
    // and substr returns the whole text.
    std::string output;
    EXPECT_EQ(kivtest::RunPythonScript(KIV_PYTHON3, KIV_LINE_GREETING, where, output), 0) << output;
    return output.substr(0, output.find('\n'));
}

// Two arguments, host and port, select a TCP connect in the script; a single one is taken as the
// path of a local socket.
std::string Greeting(unsigned int port) { return Greeting({"127.0.0.1", std::to_string(port)}); }

// How many connects the listening socket on the port queues before the
// daemon accepts them (ss shows it as the Send-Q of a listening socket); -1
// when none listens.
long ListenQueueLength(unsigned int port)
{
    // -H drops the header line, so the first line read is already a socket; -l keeps to listening
    // ones, -t to TCP, and -n leaves ports as numbers.
    const std::string command = "ss -Hltn 'sport = :" + std::to_string(port) + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    // One more than the 31 characters the scan below may store, for the terminating null.
    char state[32];
    long received = 0;
    long queue = -1;
    // The line starts with state, Recv-Q and Send-Q: "LISTEN 0 128 ..." sets received to 0 and
    // queue to 128. With no listener the output is empty, fewer than three fields are read and the
    // result is -1.
    if (std::fscanf(pipe, "%31s %ld %ld", state, &received, &queue) != 3)
        queue = -1;
    pclose(pipe);
    return queue;
}

// A daemon set up by hand rather than from a configuration: the constructor fills the members both
// servers share, and the using declarations open those that differ from test to test, to be set
// before a start.
class ServersDaemon : public KivTcpDaemon {
public:
    explicit ServersDaemon(KivBasLoggerBase* messages)
    {
        // The daemon keeps just the pointer, so each test declares its logger before the daemon
        // and thereby destroys it after.
        logger = messages;
        EXPECT_EQ(mailPoolMutex.Create(false), KIV_OK);
        EXPECT_EQ(uboMutex.Create(false), KIV_OK);
        connectionBufferSize = RECEIVE_SIZE;
        // Both servers get the same pair of limits, with the resume value of 9 below the maximum
        // of 10.
        for (int* limit : {&smtpLimiterResume, &scanPortLimiterResume})
            *limit = LIMITER_RESUME;
        for (int* limit : {&smtpLimiterMaximum, &scanPortLimiterMaximum})
            *limit = LIMITER_MAXIMUM;
        smtpCheckTimeout = scanPortCheckTimeout = TcpdServerManager::WAIT_FOREVER;
        // Loopback for both, the same address Greeting connects to; the refusal cases overwrite
        // it.
        EXPECT_EQ(smtpListenAddress.Assign("127.0.0.1"), KIV_OK);
        EXPECT_EQ(scanPortListenAddress.Assign("127.0.0.1"), KIV_OK);
    }
    static void SetPorts(KivBasVector<unsigned int>& list, const std::vector<unsigned int>& ports)
    {
        // The given ports replace the old list, so an empty vector leaves no port at all, which
        // the cases without ports rely on.
        list.Clear();
        for (unsigned int port : ports)
            EXPECT_EQ(list.PushBack(port), KIV_OK);
    }

    static constexpr int RECEIVE_SIZE = 4096;
    static constexpr int LIMITER_RESUME = 9;
    static constexpr int LIMITER_MAXIMUM = 10;

    using KivTcpDaemon::scanPortListenAddress;
    using KivTcpDaemon::scanPortOnPipe;
    using KivTcpDaemon::scanPortPipeName;
    using KivTcpDaemon::scanPorts;
    using KivTcpDaemon::smtpListenAddress;
    using KivTcpDaemon::smtpPorts;
};

// Matches a whole message, not a part of it.
bool Has(const std::vector<std::string>& messages, const std::string& text)
{
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

// The messages in the order given, among others.
void ExpectInOrder(const std::vector<std::string>& messages, const std::vector<std::string>& texts)
{
    auto at = messages.begin();
    for (const std::string& text : texts) {
        // Each search starts where the last text was found, so a text logged only before that
        // point counts as missing. Other messages may lie between.
        at = std::find(at, messages.end(), text);
        // A fatal assertion leaves just this helper, not the calling test, which goes on with its
        // later checks.
        ASSERT_NE(at, messages.end()) << text << " (in order)";
    }
}

TEST(KivTcpDaemonServers, TheSmtpProxyListensOnEveryPortUntilItStops)
{
    kivtest::InstallationFolder installation;
    kivtest::TestLogger messages(KivTcpDaemon::LOGGER_NAME);
    ServersDaemon daemon(&messages);
    const unsigned int first = kivtest::FreeLocalPort();
    unsigned int second = kivtest::FreeLocalPort();
    // Two calls may return the same free port, so the second is drawn again, at most ten times,
    // before the test gives up.
    for (int tries = 0; second == first && tries < 10; ++tries)
        second = kivtest::FreeLocalPort();
    ASSERT_NE(first, second);
    ServersDaemon::SetPorts(daemon.smtpPorts, {first, second});
    ASSERT_EQ(daemon.StartSmtpServer(), KIV_OK);
    // The ports are logged last to first: the list holds first, second, and the message for second
    // is expected ahead of the one for first.
    ExpectInOrder(messages.Messages(),
                  {"Creating new SMTP server...", "Resolved address for SMTP protocol: 127.0.0.1.",
                   "Enabling connection limiter", "SMTP port number: " + std::to_string(second) + ".",
                   "SMTP port number: " + std::to_string(first) + ".", "Starting SMTP server...",
                   "SMTP server started"});
    EXPECT_EQ(Greeting(first), kSmtpGreeting);
    EXPECT_EQ(Greeting(second), kSmtpGreeting);
    // Clients that connect while the loop thread checks a mail wait in the
    // queue instead of retrying a second later.
    EXPECT_GE(ListenQueueLength(first), 128);

    EXPECT_EQ(daemon.StopSmtpServer(), KIV_OK);
    ExpectInOrder(messages.Messages(), {"Stopping SMTP server...", "SMTP server stopped"});
    EXPECT_EQ(Greeting(first), "REFUSED");
    EXPECT_EQ(Greeting(second), "REFUSED");
}

TEST(KivTcpDaemonServers, TheScanPortListensOnItsPortOrItsLocalSocket)
{
    kivtest::InstallationFolder installation;
    {
        // The block ends this daemon and its logger before the local socket part, so the "KIV
        // server started" checked there can't stem from the TCP start.
        kivtest::TestLogger messages(KivTcpDaemon::LOGGER_NAME);
        ServersDaemon daemon(&messages);
        const unsigned int port = kivtest::FreeLocalPort();
        ServersDaemon::SetPorts(daemon.scanPorts, {port});
        ASSERT_EQ(daemon.StartScanPortServer(), KIV_OK);
        ExpectInOrder(messages.Messages(),
                      {"Creating new KIV server...", "Resolved address for KIV protocol: 127.0.0.1.",
                       "Enabling connection limiter", "KIV port number: " + std::to_string(port) + ".",
                       "Starting KIV server...", "KIV server started"});
        EXPECT_EQ(Greeting(port), kScanPortGreeting);
        EXPECT_GE(ListenQueueLength(port), 128);
        EXPECT_EQ(daemon.StopScanPortServer(), KIV_OK);
        ExpectInOrder(messages.Messages(), {"Stopping KIV server...", "KIV server stopped"});
        EXPECT_EQ(Greeting(port), "REFUSED");
    }
    kivtest::TestLogger messages(KivTcpDaemon::LOGGER_NAME);
    ServersDaemon daemon(&messages);
    // No port is set here: on the local socket the name takes the place of the port list.
    daemon.scanPortOnPipe = true;
    ASSERT_EQ(daemon.scanPortPipeName.Assign(kScanPortPipe), KIV_OK);
    ASSERT_EQ(daemon.StartScanPortServer(), KIV_OK);
    EXPECT_TRUE(Has(messages.Messages(), "KIV server started"));
    const std::string path = kivtest::PipePath(kScanPortPipe);
    EXPECT_EQ(Greeting({path}), kScanPortGreeting);
    EXPECT_EQ(daemon.StopScanPortServer(), KIV_OK);
    EXPECT_EQ(Greeting({path}), "REFUSED");
}

TEST(KivTcpDaemonServers, ARefusedStartSaysWhy)
{
    kivtest::InstallationFolder installation;
    // Taken by another listener for the whole test.
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the initialization, so the system picks a free one; getsockname then
    // reads back which.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const unsigned int takenPort = ntohs(address.sin_port);

    // One refused start: smtp selects the server and the members to fill, and onPipe matters to
    // the scan port alone. The message is the full text, except with KIV_E_FAILED, where it is
    // just the beginning.
    struct Case {
        const char* what;
        bool smtp;
        const char* listenAddress;
        std::vector<unsigned int> ports;
        bool onPipe;
        int result;
        std::string message;
    };
    // The address cases carry port 2525 so that the port list isn't what gets refused. "localhost"
    // fails because the setting is parsed as an IP address, not looked up as a name.
    const Case cases[] = {
        {"SMTP without ports", true, "127.0.0.1", {}, false, KIV_E_INVALID_ARG, "No valid SMTP ports specified."},
        {"SMTP on an IPv6 address", true, "::1", {2525}, false, KIV_E_INVALID_ARG, "Address is not from AF_INET."},
        {"SMTP on no address", true, "localhost", {2525}, false, KIV_E_HOST_NOT_FOUND,
         "Parsing IP address for SMTP protocol failed. Error code: 0x" + CodeText(KIV_E_HOST_NOT_FOUND) + "."},
        {"SMTP on a taken port", true, "127.0.0.1", {takenPort}, false, KIV_E_FAILED,
         "Starting SMTP ServerManager failed. Error code: 0x"},
        {"scan port without ports", false, "127.0.0.1", {}, false, KIV_E_INVALID_ARG, "No valid KIV ports specified."},
        {"scan port on an IPv6 address", false, "::1", {2525}, false, KIV_E_INVALID_ARG,
         "Address is not from AF_INET."},
        {"scan port on a taken port", false, "127.0.0.1", {takenPort}, false, KIV_E_FAILED,
         "Starting KIV server failed. Error code: 0x"},
        {"scan port on a local socket without a name", false, "127.0.0.1", {}, true, KIV_E_INVALID_ARG,
         "Socket for KIV protocol is empty."},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        // A new logger and daemon for each case, so no message or setting of an earlier one can
        // satisfy a check.
        kivtest::TestLogger messages(KivTcpDaemon::LOGGER_NAME);
        ServersDaemon daemon(&messages);
        KivBasStringBase<char>& listenAddress = item.smtp ? daemon.smtpListenAddress : daemon.scanPortListenAddress;
        ASSERT_EQ(listenAddress.Assign(item.listenAddress), KIV_OK);
        ServersDaemon::SetPorts(item.smtp ? daemon.smtpPorts : daemon.scanPorts, item.ports);
        daemon.scanPortOnPipe = item.onPipe;
        const int result = item.smtp ? daemon.StartSmtpServer() : daemon.StartScanPortServer();
        const std::vector<std::string> logged = messages.Messages();
        // KIV_E_FAILED in the table stands for any negative result, as the code depends on the
        // system's error.
        if (item.result == KIV_E_FAILED) {
            // The listening socket's own failure, whatever its code.
            EXPECT_LT(result, 0);
            // The code after "0x" isn't known beforehand, so the message has to start with the
            // expected text; rfind from position 0 matches nowhere else.
            EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const std::string& text) {
                return text.rfind(item.message, 0) == 0;
            }));
        } else {
            EXPECT_EQ(CodeText(result), CodeText(item.result));
            EXPECT_TRUE(Has(logged, item.message));
        }
        // A refused start must not also report success.
        EXPECT_FALSE(Has(logged, item.smtp ? "SMTP server started" : "KIV server started"));
    }
    // Held open until here, since closing it earlier would free the port the taken-port cases need
    // occupied.
    close(taken);
}

}  // namespace
