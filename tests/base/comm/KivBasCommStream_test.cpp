// The comm stream's defaults: no descriptor transport through either
// interface, and transport queries that are not available on this platform.
#include "base/KivBasCommStream.h"

#include <gtest/gtest.h>

namespace {

// The least stream that can be instantiated; only the comm defaults are tested.
class NullCommStream : public KivBasCommStream {
public:
    // These overrides exist only so the class can be instantiated; the tests below call none of
    // them.
    bool Initialized() const override { return true; }
    bool GetAsynchronousModeAllowed() const override { return false; }
    int Read(unsigned char*, unsigned int, unsigned int*, KivBasAsyncStreamOperationContext*) override { return 0; }
    int Write(const unsigned char*, unsigned int, unsigned int*, KivBasAsyncStreamOperationContext*) override
    {
        return 0;
    }
};

TEST(KivBasCommStream, RefusesDescriptorsThroughBothInterfaces)
{
    NullCommStream stream;
    // The same object is queried through its transport base, so each default must answer alike
    // from both interfaces.
    KivBasDescriptorTransport& transport = stream;
    // The value is a marker: it is still 77 after two refused reads, so a failing call must leave
    // the caller's variable alone.
    unsigned long long descriptor = 77;
    EXPECT_EQ(KIV_E_NOT_SUPPORTED, stream.ReadDescriptor(descriptor, nullptr));
    EXPECT_EQ(KIV_E_NOT_SUPPORTED, transport.ReadDescriptor(descriptor, nullptr));
    EXPECT_EQ(77u, descriptor);
    EXPECT_EQ(KIV_E_NOT_SUPPORTED, stream.WriteDescriptor(3, nullptr));
    EXPECT_EQ(KIV_E_NOT_SUPPORTED, transport.WriteDescriptor(3, nullptr));
    EXPECT_FALSE(stream.IsDescriptorTransportAllowed());
    EXPECT_FALSE(transport.IsDescriptorTransportAllowed());
}

TEST(KivBasCommStream, TransportOperationsAreNotAvailable)
{
    NullCommStream stream;
    KivBasCommTransportOperations* operations = stream.TransportOperations();
    ASSERT_NE(nullptr, operations);
    // Asking twice must give the same object, not a new one for each call.
    EXPECT_EQ(operations, stream.TransportOperations());
    // As with the descriptor above, a failed query must not touch its output: 5 goes in and 5 is
    // still there.
    unsigned int pid = 5;
    EXPECT_EQ(KIV_E_NOT_AVAILABLE, operations->GetRemoteProcessId(pid));
    EXPECT_EQ(5u, pid);
    EXPECT_EQ(KIV_E_NOT_AVAILABLE, operations->WinImpersonateRemoteProcess());
    EXPECT_EQ(KIV_E_NOT_AVAILABLE, operations->WinRevertToSelf());
}

}  // namespace
