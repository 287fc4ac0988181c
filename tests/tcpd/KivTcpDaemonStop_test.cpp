// How the daemon ends its scan daemon child: SIGTERM first, and a child that
// does not end within the wait is killed, so none is ever left running.
#include "tcpd/KivTcpDaemon.h"

#include "support/KivTestLogger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A long-running child; its exit is what the test waits for.
constexpr const char* SLEEP_PROGRAM = "/bin/sleep";
constexpr const char* SLEEP_ARGUMENTS = "600";
// The wait after SIGTERM when the child is expected to ignore it.
constexpr int SHORT_WAIT_MS = 200;
// The wait when the child is expected to obey: generous.
constexpr int LONG_WAIT_MS = 60000;

class StopDaemon : public KivTcpDaemon {
public:
    explicit StopDaemon(KivBasLoggerBase* messages) { logger = messages; }
    // The child with SIGTERM blocked or not: a blocked signal stays pending
    // through exec, so the child never sees it.
    int StartChild(bool blockTerm)
    {
        sigset_t mask;
        sigemptyset(&mask);
        if (blockTerm)
            sigaddset(&mask, SIGTERM);
        KivBasProcessStartOptions options;
        options.signalMask = &mask;
        return scanDaemonProcess.Start(SLEEP_PROGRAM, SLEEP_ARGUMENTS, 0, &options);
    }
    // Until the child has blocked SIGTERM itself: before that a SIGTERM would
    // still end it.
    bool ChildBlocksTerm()
    {
        const std::string status = "/proc/" + std::to_string(scanDaemonProcess.GetRecord().pid) + "/status";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(status);
            std::string line;
            while (std::getline(in, line)) {
                if (line.rfind("SigBlk:", 0) == 0 &&
                    (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    const detail::KivBasUnixProcessRecord& Child()
    {
        scanDaemonProcess.UpdateState();
        return scanDaemonProcess.GetRecord();
    }
    bool ChildFinished()
    {
        scanDaemonProcess.UpdateState();
        return scanDaemonProcess.IsFinished();
    }
};

bool Logged(const kivtest::TestLogger& messages, const std::string& text)
{
    for (const std::string& message : messages.Messages())
        if (message == text)
            return true;
    return false;
}

TEST(KivTcpDaemonStop, AChildThatObeysSigtermEndsByIt)
{
    kivtest::TestLogger messages;
    StopDaemon daemon(&messages);
    ASSERT_EQ(daemon.StartChild(false), KIV_OK);
    EXPECT_EQ(daemon.StopScanDaemon(LONG_WAIT_MS), KIV_OK);
    ASSERT_TRUE(daemon.ChildFinished());
    EXPECT_EQ(daemon.Child().terminatingSignal, SIGTERM);
    EXPECT_TRUE(messages.Messages().empty());
}

TEST(KivTcpDaemonStop, AChildThatIgnoresSigtermIsKilledAfterTheWait)
{
    kivtest::TestLogger messages;
    StopDaemon daemon(&messages);
    ASSERT_EQ(daemon.StartChild(true), KIV_OK);
    ASSERT_TRUE(daemon.ChildBlocksTerm());
    EXPECT_EQ(daemon.StopScanDaemon(SHORT_WAIT_MS), KIV_OK);
    ASSERT_TRUE(daemon.ChildFinished());
    EXPECT_EQ(daemon.Child().terminatingSignal, SIGKILL);
    EXPECT_TRUE(Logged(messages, "kivscand WaitForProcessToStop failed. Error code: 0xa0010004."));
}

TEST(KivTcpDaemonStop, NothingIsSentWithoutARunningChild)
{
    kivtest::TestLogger messages;
    StopDaemon daemon(&messages);
    EXPECT_EQ(daemon.StopScanDaemon(SHORT_WAIT_MS), KIV_OK);
    ASSERT_EQ(daemon.StartChild(false), KIV_OK);
    ASSERT_EQ(daemon.StopScanDaemon(LONG_WAIT_MS), KIV_OK);
    // Stopping again finds the child ended and leaves it.
    EXPECT_EQ(daemon.StopScanDaemon(SHORT_WAIT_MS), KIV_OK);
    EXPECT_TRUE(messages.Messages().empty());
}

}  // namespace
