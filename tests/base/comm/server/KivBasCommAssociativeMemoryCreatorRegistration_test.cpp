// Creator registrations: each kind reaches its own pair of server operations,
// a refused registration remembers nothing, and destruction undoes what is
// registered and nothing else.
#include "base/comm/server/KivBasCommAssociativeMemoryCreatorRegistration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records every call as "<operation> <name>"; refuses registrations on request.
class RecordingServer : public KivBasCommAssociativeMemoryServer {
public:
    // The creator pointer is dropped here and in the other register calls, which is why the tests
    // can register nullptr.
    int RegisterKeyCreator(const char* name, KivBasCommAssociativeMemoryKeyCreatorBase*) override
    {
        return Record("RegisterKey", name);
    }
    int RegisterValueCreator(const char* name, KivBasCommAssociativeMemoryValueCreatorBase*) override
    {
        return Record("RegisterValue", name);
    }
    int RegisterChannelCreator(const char* name, KivBasCommAssociativeMemoryChannelCreatorBase*) override
    {
        return Record("RegisterChannel", name);
    }
    int RegisterLockCreator(const char* name, KivBasCommAssociativeMemoryLockCreatorBase*) override
    {
        return Record("RegisterLock", name);
    }
    int UnregisterKeyCreator(const char* name) override { return Record("UnregisterKey", name); }
    int UnregisterValueCreator(const char* name) override { return Record("UnregisterValue", name); }
    int UnregisterChannelCreator(const char* name) override { return Record("UnregisterChannel", name); }
    int UnregisterLockCreator(const char* name) override { return Record("UnregisterLock", name); }
    // The lookups are not recorded, so the call list holds registrations and unregistrations only.
    KivBasCommAssociativeMemoryKeyCreatorBase* GetKeyCreator(const char*) override { return nullptr; }
    KivBasCommAssociativeMemoryValueCreatorBase* GetValueCreator(const char*) override { return nullptr; }
    KivBasCommAssociativeMemoryChannelCreatorBase* GetChannelCreator(const char*) override { return nullptr; }
    KivBasCommAssociativeMemoryLockCreatorBase* GetLockCreator(const char*) override { return nullptr; }

    std::vector<std::string> calls;
    // The result handed to every register call until it is changed; unregister calls succeed
    // regardless.
    int refuse = KIV_OK;

private:
    int Record(const char* operation, const char* name)
    {
        // Noted before the result is chosen, so a refused registration appears in the list too.
        calls.push_back(std::string(operation) + " " + name);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. "UnregisterKey" does not begin with "Register" and so is never refused.
        return std::string(operation).rfind("Register", 0) == 0 ? refuse : KIV_OK;
    }
};

// Takes one registration through refusal, success, explicit unregistration and a second success,
// then lets its destructor undo the last one. The kind text has to fit the Creator type, since the
// expected call names are built from it.
template <class Creator>
void RegisterTwiceAndDestroy(const char* kind)
{
    // Lives outside the inner scope because the destructor of the registration calls it, and
    // because its list is read afterwards.
    RecordingServer server;
    KivBasStringBase<char> name;
    EXPECT_EQ(name.Assign("/Components/Test/Item"), KIV_OK);
    {
        KivBasCommAssociativeMemoryCreatorRegistration<Creator> registration;
        EXPECT_FALSE(registration.IsRegistered());
        server.refuse = KIV_E_OUT_OF_MEMORY;
        EXPECT_EQ(registration.Register(&server, name, nullptr), KIV_E_OUT_OF_MEMORY);
        EXPECT_FALSE(registration.IsRegistered());
        server.refuse = KIV_OK;
        EXPECT_EQ(registration.Register(&server, name, nullptr), KIV_OK);
        EXPECT_TRUE(registration.IsRegistered());
        EXPECT_EQ(registration.Unregister(), KIV_OK);
        EXPECT_FALSE(registration.IsRegistered());
        // Left registered on purpose: the closing brace below must produce the final unregister
        // call.
        EXPECT_EQ(registration.Register(&server, name, nullptr), KIV_OK);
    }
    const std::string item = std::string(" ") + name.GetValue();
    // Five calls: the refused register, the accepted one, the explicit unregister, the second
    // register and the unregister from the destructor. An unregister after the refusal, or a
    // second one after the explicit call, would make the list longer and fail.
    const std::vector<std::string> expected = {
        std::string("Register") + kind + item,   std::string("Register") + kind + item,
        std::string("Unregister") + kind + item, std::string("Register") + kind + item,
        std::string("Unregister") + kind + item,
    };
    EXPECT_EQ(server.calls, expected);
}

// Running all four kinds with their own call names catches a kind wired to the operations of
// another, or a register paired with the wrong unregister.
TEST(CreatorRegistration, EachKindUsesItsOwnServerOperations)
{
    RegisterTwiceAndDestroy<KivBasCommAssociativeMemoryKeyCreatorBase>("Key");
    RegisterTwiceAndDestroy<KivBasCommAssociativeMemoryValueCreatorBase>("Value");
    RegisterTwiceAndDestroy<KivBasCommAssociativeMemoryChannelCreatorBase>("Channel");
    RegisterTwiceAndDestroy<KivBasCommAssociativeMemoryLockCreatorBase>("Lock");
}

TEST(CreatorRegistration, ANeverRegisteredRegistrationCallsNoServer)
{
    RecordingServer server;
    {
        KivBasCommAssociativeMemoryCreatorRegistration<KivBasCommAssociativeMemoryKeyCreatorBase> registration;
        KivBasStringBase<char> name;
        server.refuse = KIV_E_OUT_OF_MEMORY;
        EXPECT_EQ(registration.Register(&server, name, nullptr), KIV_E_OUT_OF_MEMORY);
    }
    // The one call is the refused registration itself; the destructor must not add an unregister
    // for something the server never accepted.
    EXPECT_EQ(server.calls.size(), 1u);
}

}  // namespace
