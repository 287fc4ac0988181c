// The request/response layer against the python3 server on a real pipe: no
// request before a handshake, one wake-up for a burst from several threads,
// what a lost connection fails (the requests without their final reply, in
// id order), and what a subclass may do when it is connected.
#include <gtest/gtest.h>

#include <thread>

#include "KivTestRequestPeer.h"
#include "KivTestRequestProtocol.h"
#include "component/KivBasProtocolCancellableRequestResponsePersistentHandler.h"
#include "support/KivTestClientChannel.h"

namespace {

using kivtest::CodeText;
using kivtest::Events;
using kivtest::ReplyMessage;
using kivtest::RequestMessage;
using kivtest::RequestPeer;
using kivtest::RequestProtocol;
using Layer = KivBasProtocolCancellableRequestResponsePersistentHandler<RequestProtocol>;

// Attach's result is only expected, not asserted, so a failed attach marks the test as failed and
// the pointer is still returned.
Layer::MessagePointer Request(unsigned int id, const std::string& text)
{
    Layer::MessagePointer message;
    EXPECT_EQ(message.Attach(new RequestMessage(id, text)), 0);
    return message;
}

// Records what the layer tells it; a last reply completes its request.
class RecordingHandler : public Layer {
public:
    // A constructor cannot return a result, so the one from Initialize becomes a test expectation.
    RecordingHandler() { EXPECT_EQ(Initialize(1), 0); }

    int HandleMessage(Loader& loader) override
    {
        unsigned short keyword = 0;
        int result = loader.LoadStoredKeyword(keyword);
        if (KIV_FAILED(result))
            return result;
        // Reply is the one keyword handled here; any other returns an error before its parameters
        // are read.
        if (keyword != static_cast<unsigned short>(kivtest::RequestKeyword::Reply))
            return KIV_E_UNKNOWN_KEYWORD;
        ReplyMessage reply;
        result = loader.LoadParameters(keyword, reply);
        if (KIV_FAILED(result))
            return result;
        // Completes the request before the event is added, so a test thread woken by a "last"
        // event finds the request already completed.
        if (reply.last)
            result = CompleteRequest(reply.id);
        events.Add("reply " + std::to_string(reply.id) + (reply.last ? " last" : ""));
        return result;
    }
    int OnConnected() override
    {
        // Added before the send, so a test waiting for one event can resume before the "sent" text
        // is there.
        events.Add("connected");
        if (sendWhenConnected)
            events.Add("sent " + CodeText(SendRequest(Request(42, "from-connected"), 42)));
        // A failure code returned here ends the connection and comes back as the code of the
        // "lost" event.
        return connectedResult;
    }
    void OnConnectionLost(int code) override { events.Add("lost " + CodeText(code)); }
    void OnRequestFailed(unsigned int id, unsigned int context) override
    {
        events.Add("failed " + std::to_string(id) + " " + std::to_string(context));
    }
    // A gate lets a test queue requests while the first wake-up is held.
    int OnWokenUp(Transport& transport) override
    {
        // Counted before the signal, so a test that has waited on woken sees this wake-up in the
        // count.
        ++wakeUps;
        woken.Notify();
        // Blocks the loop thread ahead of the base call, so requests sent meanwhile queue up
        // behind this one wake-up.
        if (holdWakeUp)
            gate.WaitFor();
        return Layer::OnWokenUp(transport);
    }
    void BeforeHandlerDestruction(Transport& transport, int code) override
    {
        // The base call comes first because the tests read the events as soon as ended is
        // signalled, and the loss and the failed requests must be recorded by then.
        Layer::BeforeHandlerDestruction(transport, code);
        ended.Notify();
    }

    Events events;
    // This flag and the two settings below are plain members that the handler's callbacks read, so
    // tests set them before Connect starts the loop.
    bool sendWhenConnected = false;
    int connectedResult = KIV_OK;
    bool holdWakeUp = false;
    // Atomic because the callback increments it while the test thread reads it.
    std::atomic<int> wakeUps{0};
    kivtest::Signal woken;
    kivtest::Signal gate;
    kivtest::Signal ended;
};

class RequestLayerTest : public ::testing::Test {
protected:
    void Connect()
    {
        ASSERT_EQ(channel.Start(), 0);
        peer.AcceptAndAgree();
        ASSERT_TRUE(handler.events.WaitFor(1));
    }

    kivtest::InstallationFolder folder;
    RequestPeer peer;
    RecordingHandler handler;
    // Declared last and so destroyed first: its destructor stops the connection while the handler
    // it refers to still exists, even when a failed assertion skips the test's own Stop.
    kivtest::ClientChannel channel{handler, kivtest::kRequestPipe};
};

TEST_F(RequestLayerTest, NothingIsRecordedBeforeTheFirstHandshake)
{
    // The refused request must leave no trace: the events after the loss below contain no "failed
    // 1".
    EXPECT_EQ(handler.SendRequest(Request(1, "early"), 1), KIV_E_NOT_CONNECTED);
    Connect();
    peer.Command("close");
    EXPECT_EQ(peer.Line(), "CLOSED");
    ASSERT_TRUE(handler.ended.WaitFor());
    EXPECT_EQ(handler.events.Texts(),
              (std::vector<std::string>{"connected", "lost " + CodeText(KIV_E_CONNECTION_CLOSED)}));
    channel.Stop();
}

TEST_F(RequestLayerTest, ABurstFromSeveralThreadsNeedsOneWakeUpAndKeepsItsOrder)
{
    handler.holdWakeUp = true;
    Connect();
    std::thread first([this] { EXPECT_EQ(handler.SendRequest(Request(1, "one"), 1), 0); });
    // Each thread is joined before the next one starts, so the requests come from different
    // threads but in a known order.
    first.join();
    // Waits until the first wake-up is held, so that the next two requests arrive during it.
    ASSERT_TRUE(handler.woken.WaitFor());
    for (const char* text : {"two", "three"}) {
        // The second letter picks the id: 'w' in "two" gives 2, 'h' in "three" gives 3.
        const unsigned int id = text[1] == 'w' ? 2 : 3;
        std::thread later([this, id, text] { EXPECT_EQ(handler.SendRequest(Request(id, text), id), 0); });
        later.join();
    }
    handler.gate.Notify();
    for (const char* expected : {"REQUEST 1 one", "REQUEST 2 two", "REQUEST 3 three"}) {
        peer.Command("request");
        EXPECT_EQ(peer.Line(), expected);
    }
    EXPECT_EQ(handler.wakeUps.load(), 1);
    channel.Stop();
}

// A reply that is not the last leaves its request pending; the last one
// completes it. A loss then fails the others once each, by ascending id.
TEST_F(RequestLayerTest, ALossFailsTheRequestsStillWithoutTheirLastReply)
{
    Connect();
    // Ids are sent out of order, so the expected failures 3, 7, 12 cannot come from sending order.
    // The context is ten times the id, which makes request 7 fail as "failed 7 70".
    for (unsigned int id : {7u, 3u, 12u, 5u})
        EXPECT_EQ(handler.SendRequest(Request(id, "r" + std::to_string(id)), id, id * 10), 0);
    for (unsigned int id : {7u, 3u, 12u, 5u}) {
        peer.Command("request");
        EXPECT_EQ(peer.Line(), "REQUEST " + std::to_string(id) + " r" + std::to_string(id));
    }
    peer.Command("reply 7 0");
    peer.Command("reply 5 1");
    // Three events are "connected" and the two replies; closing earlier could let the loss
    // overtake a reply.
    ASSERT_TRUE(handler.events.WaitFor(3));
    peer.Command("close");
    EXPECT_EQ(peer.Line(), "CLOSED");
    ASSERT_TRUE(handler.ended.WaitFor());
    EXPECT_EQ(handler.events.Texts(),
              (std::vector<std::string>{"connected", "reply 7", "reply 5 last",
                                        "lost " + CodeText(KIV_E_CONNECTION_CLOSED), "failed 3 30", "failed 7 70",
                                        "failed 12 120"}));
    // Its last reply already removed id 5, so completing it again finds nothing.
    EXPECT_EQ(handler.CompleteRequest(5), KIV_I_NOT_MEMBER);
    channel.Stop();
}

TEST_F(RequestLayerTest, ASecondRequestUnderAPendingIdIsSentAndKeepsTheNewestContext)
{
    Connect();
    // Both messages reach the peer, but id 9 has a single pending entry: the loss reports it once,
    // with context 2 instead of 1.
    EXPECT_EQ(handler.SendRequest(Request(9, "first"), 9, 1), 0);
    EXPECT_EQ(handler.SendRequest(Request(9, "second"), 9, 2), 0);
    for (const char* expected : {"REQUEST 9 first", "REQUEST 9 second"}) {
        peer.Command("request");
        EXPECT_EQ(peer.Line(), expected);
    }
    peer.Command("close");
    EXPECT_EQ(peer.Line(), "CLOSED");
    ASSERT_TRUE(handler.ended.WaitFor());
    EXPECT_EQ(handler.events.Texts(),
              (std::vector<std::string>{"connected", "lost " + CodeText(KIV_E_CONNECTION_CLOSED), "failed 9 2"}));
    channel.Stop();
}

TEST_F(RequestLayerTest, AConnectionThatEndsInItsHandshakeIsNeverReported)
{
    // Connect is not used here because it waits for a "connected" event, which this test expects
    // never to come.
    ASSERT_EQ(channel.Start(), 0);
    peer.Command("accept");
    peer.Command("answer 0300");
    EXPECT_EQ(peer.Line(), "HELLO KIVRRTEST 1");
    ASSERT_TRUE(handler.ended.WaitFor());
    // Neither "connected" nor "lost" may appear, since the handshake did not complete.
    EXPECT_EQ(handler.events.Texts(), std::vector<std::string>{});
    EXPECT_EQ(handler.SendRequest(Request(1, "late"), 1), KIV_E_NOT_CONNECTED);
    channel.Stop();
}

TEST_F(RequestLayerTest, WhatTheSubclassDoesWhenConnected)
{
    // A request sent from OnConnected goes out after the handshake.
    handler.sendWhenConnected = true;
    Connect();
    peer.Command("request");
    EXPECT_EQ(peer.Line(), "REQUEST 42 from-connected");
    EXPECT_EQ(handler.events.Texts(), (std::vector<std::string>{"connected", "sent 00000000"}));
    channel.Stop();
}

TEST_F(RequestLayerTest, AFailedOnConnectedEndsTheConnectionAsALoss)
{
    handler.connectedResult = KIV_E_ACCESS_DENIED;
    // The send succeeds although OnConnected then fails, so request 42 is already pending and must
    // be failed after the loss, with context 0 because none was passed.
    handler.sendWhenConnected = true;
    Connect();
    peer.Command("eof");
    EXPECT_EQ(peer.Line(), "EOF ");
    ASSERT_TRUE(handler.ended.WaitFor());
    EXPECT_EQ(handler.events.Texts(), (std::vector<std::string>{"connected", "sent 00000000",
                                                                "lost " + CodeText(KIV_E_ACCESS_DENIED),
                                                                "failed 42 0"}));
    channel.Stop();
}

}  // namespace
