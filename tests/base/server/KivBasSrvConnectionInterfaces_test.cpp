// Tests of the connection interfaces: a protocol handler that implements only
// Schedule, its connection binding, and its life under the shared pointer
// through which managers hold it.
#include "base/server/KivBasSrvConnectionInterfaces.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Overrides only Schedule, so it compiles and works only as long as the other calls of the
// interface have default bodies.
class MinimalHandler : public KivBasSrvProtocolHandler {
public:
    // The flag belongs to the caller and must outlive the handler, which writes to it on
    // destruction; null means that nobody wants to know.
    explicit MinimalHandler(bool* destroyed = nullptr) : m_destroyed(destroyed) {}
    ~MinimalHandler() override
    {
        if (m_destroyed != nullptr)
            *m_destroyed = true;
    }
    int Schedule(KivBasSrvRequest* request) override
    {
        scheduled.push_back(request);
        return KIV_OK;
    }
    std::vector<KivBasSrvRequest*> scheduled;

private:
    bool* m_destroyed;
};

TEST(KivBasSrvConnectionInterfaces, HandlerWithOnlyScheduleIgnoresTheOtherCalls)
{
    MinimalHandler handler;
    KivBasSrvProtocolHandlerBase& base = handler;
    // Called through the base reference, so the defaults must be reachable by virtual dispatch and
    // do nothing harmful.
    base.ConnectionManagerChanged();
    base.BeforeDestruction(KIV_E_CONNECTION_CLOSED);
    EXPECT_EQ(base.Schedule(nullptr), KIV_OK);
    EXPECT_EQ(handler.scheduled, (std::vector<KivBasSrvRequest*>{nullptr}));
}

TEST(KivBasSrvConnectionInterfaces, HandlerKnowsItsConnectionOnlyOnceBound)
{
    MinimalHandler handler;
    EXPECT_EQ(handler.GetConnection(), nullptr);
    int storage = 0;
    // Only an address to compare with. No connection lives there, so the pointer must never be
    // dereferenced.
    KivBasSrvConnection* connection = reinterpret_cast<KivBasSrvConnection*>(&storage);
    handler.SetConnection(connection);
    EXPECT_EQ(handler.GetConnection(), connection);
    handler.SetConnection(nullptr);
    EXPECT_EQ(handler.GetConnection(), nullptr);
}

TEST(KivBasSrvConnectionInterfaces, ManagersSharedPointerDestroysTheDerivedHandler)
{
    bool destroyed = false;
    {
        KivBasSmartPointer<KivBasSrvProtocolHandler> held;
        ASSERT_EQ(held.Attach(new MinimalHandler(&destroyed)), KIV_OK);
        KivBasSmartPointer<KivBasSrvProtocolHandler> copy = held;
        // Dropping the first pointer must not destroy the handler while the copy still holds it.
        held = KivBasSmartPointer<KivBasSrvProtocolHandler>();
        EXPECT_FALSE(destroyed);
    }
    // The copy went with the block. Its type names the base class, so the virtual destructor is
    // what reaches MinimalHandler.
    EXPECT_TRUE(destroyed);
}

}  // namespace
