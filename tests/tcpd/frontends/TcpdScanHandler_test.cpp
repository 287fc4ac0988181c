// The scan-daemon client against a python3 scan daemon at every version it may
// agree on: its requests checked byte for byte there, each reply turned into
// the right call on the daemon core (a partial reply without an infected
// object only logged), a final reply ending its request, and a
// lost connection resetting the core's flag and failing only open requests.
#include <gtest/gtest.h>

#include <cstring>

#include "TcpdTestReceiver.h"
#include "support/KivTestClientChannel.h"
#include "support/KivTestLogger.h"
#include "tcpd/frontends/protocols/KivScandRequest.h"
#include "tcpd/frontends/TcpdScanHandler.h"

namespace {

using kivtest::CodeText;

const char* const kPipe = "kiv-scan-handler-test";
// Generous: a connection comes up in well under a second.
constexpr int kConnectWaitMs = 30000;

// Notes the requests the layer fails, before the handler clears the flag.
class ScanHandler : public TcpdScanHandler {
public:
    explicit ScanHandler(kivtest::RecordingReceiver& receiver) : TcpdScanHandler(&receiver), m_receiver(receiver) {}

    void OnRequestFailed(unsigned int id, unsigned int context) override
    {
        m_receiver.calls.Add("failed " + std::to_string(id));
        TcpdScanHandler::OnRequestFailed(id, context);
    }

private:
    kivtest::RecordingReceiver& m_receiver;
};

int SendScanFile(ScanHandler& handler, unsigned int id, const char* path)
{
    KivScandScanFileRequest* request = new KivScandScanFileRequest;
    ScanHandler::MessagePointer message;
    if (message.Attach(request) != 0)
        return -1;
    request->SetRequestId(id);
    const int result = request->SetOriginalFileName(path);
    if (result != 0)
        return result;
    const int copied = request->SetMessageBuffer(reinterpret_cast<unsigned char*>(const_cast<char*>(path)), strlen(path) + 1);
    return copied != 0 ? copied : handler.SendRequest(message, id);
}

std::vector<std::string> ErrorRecords(const kivtest::TestLogger& logger)
{
    std::vector<std::string> errors;
    for (const kivtest::LogRecord& record : logger.Records())
        if (record.level == KIV_LOG_LEVEL_ERROR)
            errors.push_back(record.plainText);
    return errors;
}

TEST(TcpdScanHandler, RepliesReachTheCoreAndALossFailsOnlyOpenRequests)
{
    for (int version = 1; version <= KIV_SCAND_PROTOCOL_VERSION; ++version) {
        SCOPED_TRACE(version);
        kivtest::InstallationFolder folder;
        kivtest::CheckerPeer peer(kPipe, "SCAND", version);
        ASSERT_TRUE(peer.ready);
        kivtest::RecordingReceiver receiver;
        kivtest::TestLogger logger;
        ScanHandler handler(receiver);
        ASSERT_EQ(handler.Initialize(&logger), 0);
        EXPECT_EQ(handler.WaitForConnection(0), KIV_W_TIMEOUT);
        kivtest::ClientChannel channel(handler, kPipe);
        ASSERT_EQ(channel.Start(), 0);

        EXPECT_EQ(peer.Run("accept"), "HELLO 3");
        for (int offered = 2; offered >= version; --offered)
            EXPECT_EQ(peer.program.ReadLine(), "HELLO " + std::to_string(offered));
        EXPECT_EQ(peer.program.ReadLine(), "AGREED " + std::to_string(version));
        ASSERT_EQ(handler.WaitForConnection(kConnectWaitMs), 0);
        EXPECT_EQ(handler.WaitForConnection(0), 0);

        ASSERT_EQ(SendScanFile(handler, 7, "/t/m"), 0);
        ASSERT_EQ(SendScanFile(handler, 9, "/t/x"), 0);
        EXPECT_EQ(peer.Run("expect-scan-file 7 /t/m"), "GOT");
        EXPECT_EQ(peer.Run("expect-scan-file 9 /t/x"), "GOT");
        for (const char* reply : {"send-107 7 0", "send-105 9 0 11 22 33 44 /a EICAR", "send-105 9 e001003d",
                                  "send-106 9 e0010058 /bc", "send-raw 6800",
                                  "send-107 7 e001930f 1 2 3 4 /bc Test", "send-raw 3200"})
            EXPECT_EQ(peer.Run(reply), "SENT") << reply;
        EXPECT_EQ(peer.Run("eof"), "EOF");
        // Request 7 had its final reply: only 9 fails. The 105 without an
        // object ends nothing and never reaches the core.
        ASSERT_TRUE(receiver.calls.WaitFor(7));
        EXPECT_EQ(receiver.calls.Texts(),
                  (std::vector<std::string>{"scan connected", "result 7 00000000",
                                            "infection 9 11 22 33 /a EICAR partial",
                                            "infection 7 1 2 3 /bc Test final", "scan down", "failed 9",
                                            "scan down"}));
        EXPECT_EQ(handler.WaitForConnection(0), KIV_W_TIMEOUT);
        const std::vector<std::string> errors = ErrorRecords(logger);
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_NE(errors[0].find("e0010058"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("/bc"), std::string::npos) << errors[0];
        EXPECT_NE(errors[1].find("e0010122"), std::string::npos) << errors[1];

        // The next connection is up again for the core.
        EXPECT_EQ(peer.Run("accept"), "HELLO 3");
        for (int offered = 2; offered >= version; --offered)
            EXPECT_EQ(peer.program.ReadLine(), "HELLO " + std::to_string(offered));
        EXPECT_EQ(peer.program.ReadLine(), "AGREED " + std::to_string(version));
        ASSERT_EQ(handler.WaitForConnection(kConnectWaitMs), 0);
        ASSERT_TRUE(receiver.calls.WaitFor(8));
        EXPECT_EQ(receiver.calls.Texts().back(), "scan connected");
        channel.Stop();
        EXPECT_EQ(peer.Run("eof"), "EOF");
        EXPECT_EQ(peer.program.Wait(), 0);
    }
}

}  // namespace
