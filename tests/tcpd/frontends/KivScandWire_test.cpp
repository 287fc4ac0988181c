// The scan-daemon protocol both ways against a python3 scan daemon on a real
// pipe, at each version it may agree on: the client's Hellos and requests are
// checked byte for byte there, and its responses, laid out for the version,
// are read here through the request/response layer.
#include <gtest/gtest.h>

#include "component/KivBasProtocolCancellableRequestResponsePersistentHandler.h"
#include "server/KivBasSrvConnectionTestSupport.h"
#include "support/KivTestChild.h"
#include "support/KivTestClientChannel.h"
#include "support/KivTestEvents.h"
#include "tcpd/frontends/protocols/KivScandRequest.h"
#include "tcpd/frontends/protocols/KivScandResponse.h"

namespace {

using kivtest::CodeText;
using Layer = KivBasProtocolCancellableRequestResponsePersistentHandler<KivScandPipeProtocol>;

// The peer serves this pipe and the client channel connects to it, so both have to use the same
// name.
const char* const kPipe = "kiv-scand-test";

// Writes every response it reads as one line of text.
class ScandClient : public Layer {
public:
    // A constructor cannot use ASSERT, which returns from the function, so a failed Initialize is
    // only recorded.
    ScandClient() { EXPECT_EQ(Initialize(KIV_SCAND_PROTOCOL_VERSION), 0); }

    // The keyword is read first, as it decides which class the parameters are loaded into. A
    // failed load is returned at once and leaves no line of text.
    int HandleMessage(Loader& loader) override
    {
        unsigned short keyword = 0;
        int result = loader.LoadStoredKeyword(keyword);
        if (KIV_FAILED(result))
            return result;
        if (keyword == KIV_SCAND_SCAN_RESPONSE || keyword == KIV_SCAND_OBJECT_RESULT_PARTIAL_RESPONSE) {
            KivScandOnObjResultPartialResponse partial;
            KivScandScanResponse final;
            // The final and the partial response are read through their common base, so one piece
            // of code turns both into text.
            KivScandScanResponse& response = keyword == KIV_SCAND_SCAN_RESPONSE ? final : partial;
            result = loader.LoadParameters(keyword, response);
            if (KIV_FAILED(result))
                return result;
            // A line holds keyword, request id and result, then the object info if there is some:
            // "105 8 00000000 11 22 33 44 /a EICAR" in version 3, or just "105 8 e001003d" without
            // it.
            std::string text = std::to_string(keyword) + " " + std::to_string(response.GetRequestId()) + " " +
                               CodeText(response.GetResult());
            if (response.HasObjectInfo())
                text += " " + std::to_string(response.GetObjectValue1()) + " " +
                        std::to_string(response.GetObjectValue2()) + " " +
                        std::to_string(response.GetObjectValue3()) + " " +
                        std::to_string(response.GetObjectValue4()) + " " + response.GetObjectName() + " " +
                        response.GetDetectionName();
            events.Add(text);
            // Only the final response completes the request. After a partial one it has to stay
            // open, since more responses with the same id follow.
            return keyword == KIV_SCAND_SCAN_RESPONSE ? CompleteRequest(response.GetRequestId()) : KIV_OK;
        }
        if (keyword != KIV_SCAND_OBJECT_SCAN_ERROR_RESPONSE)
            return KIV_E_UNKNOWN_KEYWORD;
        KivScandOnObjScanErrorResponse failed;
        result = loader.LoadParameters(keyword, failed);
        // An object's scan error does not complete the request either: the test expects "107 8"
        // after "106 8".
        if (KIV_SUCCEEDED(result))
            events.Add("106 " + std::to_string(failed.GetRequestId()) + " " + CodeText(failed.GetResult()) + " " +
                       failed.GetObjectName() + " " + std::to_string(failed.GetObjectNameLength()));
        return result;
    }
    int OnConnected() override
    {
        // The test waits for this signal before its first request, so nothing is sent while the
        // version is still being agreed.
        connected.Notify();
        return KIV_OK;
    }

    kivtest::Events events;
    kivtest::Signal connected;
};

TEST(KivScandWire, RequestsAndResponsesAtEveryVersion)
{
    // Each version gets its own peer, client and channel, so no agreed version or collected text
    // carries over to the next round.
    for (int version = 1; version <= 3; ++version) {
        SCOPED_TRACE(version);
        kivtest::InstallationFolder folder;
        kivtest::Program peer({KIV_PYTHON3, KIV_SCAND_PEER, kivtest::PipePath(kPipe), std::to_string(version)});
        // The client must not connect before the peer reports that it is ready.
        ASSERT_EQ(peer.ReadLine(), "READY");
        ScandClient client;
        kivtest::ClientChannel channel(client, kPipe);
        ASSERT_EQ(channel.Start(), 0);
        // The client starts at version 3 and goes down one at a time until the peer agrees: for a
        // peer of version 1 the Hellos are 3, 2, 1, for one of version 3 there is a single Hello.
        for (int offered = 3; offered >= version; --offered)
            EXPECT_EQ(peer.ReadLine(), "HELLO " + std::to_string(offered));
        EXPECT_EQ(peer.ReadLine(), "AGREED " + std::to_string(version));
        ASSERT_TRUE(client.connected.WaitFor());

        KivScandScanFileRequest* file = new KivScandScanFileRequest;
        Layer::MessagePointer fileRequest;
        // From here the message pointer holds the request, and the test has no delete for it. The
        // raw pointer serves to fill the request in and is not used again once it has been sent.
        ASSERT_EQ(fileRequest.Attach(file), 0);
        const char path[] = "/t/m";
        file->SetRequestId(7);
        ASSERT_EQ(file->SetOriginalFileName(path), 0);
        ASSERT_EQ(file->SetMessageBuffer(reinterpret_cast<unsigned char*>(const_cast<char*>(path)), sizeof path), 0);
        EXPECT_EQ(client.SendRequest(fileRequest, file->GetRequestId()), 0);

        KivScandScanPathsRequest* paths = new KivScandScanPathsRequest;
        Layer::MessagePointer pathsRequest;
        ASSERT_EQ(pathsRequest.Attach(paths), 0);
        const char* const scanned[] = {"/a", "/bc"};
        paths->SetRequestId(8);
        // This form of SetPaths takes a plain array with its count instead of a vector. The flag
        // is false here; the byte test covers true.
        ASSERT_EQ(paths->SetPaths(scanned, 2, false), 0);
        EXPECT_EQ(client.SendRequest(pathsRequest, paths->GetRequestId()), 0);

        EXPECT_EQ(peer.ReadLine(), "REQUEST 101");
        EXPECT_EQ(peer.ReadLine(), "REQUEST 102");
        EXPECT_EQ(peer.ReadLine(), "SENT");
        // Five responses are due: one for request 7 and four for request 8.
        ASSERT_TRUE(client.events.WaitFor(5));
        // Value 4 travels in version 3 only.
        const std::string fourth = version == 3 ? "44" : "0";
        // The order counts as well: request 7 ends first, then request 8 gets two partial
        // responses and an object error before its final one. The error's name length of 4 is
        // "/bc" with its NUL.
        EXPECT_EQ(client.events.Texts(),
                  (std::vector<std::string>{"107 7 00000000", "105 8 00000000 11 22 33 " + fourth + " /a EICAR",
                                            "105 8 e001003d", "106 8 e0010058 /bc 4",
                                            "107 8 e001930f 1 2 3 " + std::string(version == 3 ? "4" : "0") +
                                                " /bc Test"}));
        // The peer sees the end of the stream only once the channel is closed, so Stop has to come
        // before the wait for "EOF". Its exit code 0 closes the round.
        channel.Stop();
        EXPECT_EQ(peer.ReadLine(), "EOF");
        EXPECT_EQ(peer.Wait(), 0);
    }
}

}  // namespace
