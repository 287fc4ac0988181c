// A loadable module that shares two module singletons, one in a slot of the
// teardown table and one with a handler of its own; each reports its teardown
// on the descriptor its user gave, so a test can see when it ran.
#include "base/KivBasModuleSingleton.h"

#include <unistd.h>

#include <cstring>

namespace {

int reportFd = -1;

void Report(const char* text)
{
    if (write(reportFd, text, std::strlen(text)) < 0) {
        _exit(91);
    }
}

struct InTable {
    ~InTable() { Report("table "); }
};

struct OwnHandler {
    ~OwnHandler() { Report("own "); }
};

}  // namespace

template <>
struct KivBasSingletonTeardownSlotOf<InTable> {
    static constexpr KivBasSingletonTeardownSlot value = KIV_SINGLETON_TEARDOWN_PLATFORM_VALUES;
};

extern "C" __attribute__((visibility("default"))) int KivTestUseModuleSingletons(int fd)
{
    reportFd = fd;
    auto inTable = KivBasModuleSingleton<InTable>::GetInstanceSmPtr();
    auto own = KivBasModuleSingleton<OwnHandler>::GetInstanceSmPtr();
    return inTable.Get() != nullptr && own.Get() != nullptr ? 0 : -1;
}
