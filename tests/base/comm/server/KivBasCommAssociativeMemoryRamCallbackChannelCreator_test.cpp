// Callback channels: a client finds the channel's pipe through the store and
// is served by the owner's protocol handler as soon as the channel is
// initialised; the pipe's socket file gets the descriptor's mode.
#include "base/comm/server/KivBasCommAssociativeMemoryCreatorRegistration.h"
#include "base/comm/server/KivBasCommAssociativeMemoryRamCallbackChannelCreator.h"

#include "KivBasCommStoreClientSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>

namespace {

// Both the registration with the store server and the client's lookup use this path, so the two
// sides must pass the same string.
constexpr const char* kChannel = "/Components/Test/Channel";
constexpr int kChannelType = 1;

// Serves every connection with an echo handler and counts them.
class EchoChannel : public KivBasCommAssociativeMemoryRamCallbackChannelCreator {
public:
    int CreateHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int) override
    {
        ++handlers;
        // The nothrow form yields null instead of throwing when memory runs out; the result of
        // Attach goes straight back to the caller.
        return handler.Attach(new (std::nothrow) kivtest::EchoHandler);
    }
    // Atomic, so the test body can read the count without a data race even if connections are
    // served on another thread.
    std::atomic<int> handlers{0};
};

// Reads the name from the channel object itself, without the store. A failed read is recorded by
// EXPECT_EQ and the function still returns; the string is copied out before the local parameters
// go.
std::string PipeName(KivBasCommAssociativeMemoryChannelCreatorBase& channel)
{
    KivBasCommAssociativeMemoryChannelParameters parameters;
    EXPECT_EQ(channel.GetChannelParameters(parameters), KIV_OK);
    return parameters.GetPipeName().GetValue();
}

TEST(RamCallbackChannel, AClientFindsTheRandomPipeThroughTheStoreAndIsServedAtOnce)
{
    kivtest::ServedKey served;
    EchoChannel channel;
    // No descriptor and no pipe name are given here; the checks below expect a generated name and
    // an empty entry list.
    ASSERT_EQ(channel.Initialize(kChannel, nullptr, nullptr, nullptr, kChannelType), KIV_OK);
    // Declared after the server and the channel, so it is destroyed before both of them.
    KivBasCommAssociativeMemoryCreatorRegistration<KivBasCommAssociativeMemoryChannelCreatorBase> registration;
    KivBasStringBase<char> name;
    ASSERT_EQ(name.Assign(kChannel), KIV_OK);
    ASSERT_EQ(registration.Register(&served.server, name, &channel), KIV_OK);
    ASSERT_EQ(served.Start(), KIV_OK);

    // Lives outside the inner block, so the pipe name outlasts the store connection; the echo
    // clients below connect once that store client is gone.
    KivBasCommAssociativeMemoryChannelParameters parameters;
    {
        kivtest::StoreClient client(kChannel, detail::KivBasCommElementType::Channel);
        ASSERT_EQ(client.stream.GetChannelParameters(parameters), KIV_OK);
    }

    const std::string pipe = parameters.GetPipeName().GetValue();
    EXPECT_EQ(pipe, PipeName(channel));
    EXPECT_EQ(pipe.size(), 36u) << pipe;
    EXPECT_EQ(parameters.GetType(), kChannelType);
    EXPECT_TRUE(parameters.GetAccessControlListParameters().GetSecurityDescriptor().GetEntries().IsEmpty());

    for (const char* text : {"first", "second"}) {
        kivtest::Client client;
        ASSERT_TRUE(client.ConnectUnix(served.installation.RunFolder() + "/" + pipe));
        ASSERT_TRUE(client.Send(text));
        EXPECT_EQ(client.Receive(strlen(text)), text);
    }
    // Each echo has come back by now, so both handlers exist and the count needs no wait.
    EXPECT_EQ(channel.handlers, 2);
    served.server.Stop();
}

TEST(RamCallbackChannel, TheGivenPipeNameAndDescriptorAreUsed)
{
    // No store server runs in this test: Initialize alone must create the socket file and serve
    // the pipe.
    kivtest::InstallationFolder installation;
    struct Case {
        KivBasSecurityDescriptor::Entity entity;
        mode_t mode;
    } const cases[] = {
        {KivBasSecurityDescriptor::EntityGroup, 0770},
        {KivBasSecurityDescriptor::EntityEveryone, 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        KivBasSecurityDescriptor descriptor;
        KivBasSecurityDescriptor::AccessControlEntry entry;
        entry.entity = c.entity;
        entry.rights = KivBasSecurityDescriptor::RightAll;
        ASSERT_EQ(descriptor.AddAccessControlEntry(entry), KIV_OK);
        // The mode is written in decimal, so 0770 gives "kivtest-channel-504" and 0777 gives
        // "kivtest-channel-511"; each case has its own socket file.
        const std::string pipe = "kivtest-channel-" + std::to_string(c.mode);
        EchoChannel channel;
        ASSERT_EQ(channel.Initialize(kChannel, &descriptor, nullptr, pipe.c_str(), kChannelType), KIV_OK);
        EXPECT_EQ(PipeName(channel), pipe);
        KivBasCommAssociativeMemoryChannelParameters parameters;
        ASSERT_EQ(channel.GetChannelParameters(parameters), KIV_OK);
        EXPECT_EQ(parameters.GetAccessControlListParameters().GetSecurityDescriptor().GetEntries().GetSize(), 1u);
        struct stat status;
        ASSERT_EQ(stat((installation.RunFolder() + "/" + pipe).c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        // The mask drops the file type bits, which S_ISSOCK has already checked.
        EXPECT_EQ(status.st_mode & 0777, c.mode);
        kivtest::Client client;
        ASSERT_TRUE(client.ConnectUnix(installation.RunFolder() + "/" + pipe));
        ASSERT_TRUE(client.Send("x"));
        EXPECT_EQ(client.Receive(1), "x");
    }
}

}  // namespace
