// The module's teardown table for singletons: one exit handler that tears the
// table's singletons down slot by slot, whatever order the static initialisers
// of the module happened to register them in.
#include "base/KivBasModuleSingleton.h"

#include <cstdlib>

namespace {

// Room for more than one singleton per slot (the same type under another N).
constexpr int kSlotCapacity = 4;

struct TeardownSlot {
    void (*destroy[kSlotCapacity])();
    int count;
};

// Constant-initialised, so registrations from any static initialiser find it ready.
TeardownSlot teardownTable[KIV_SINGLETON_TEARDOWN_SLOTS];
bool tableHandlerRegistered = false;

void TearDownTable()
{
    for (TeardownSlot& slot : teardownTable) {
        while (slot.count > 0) {
            --slot.count;
            slot.destroy[slot.count]();
        }
    }
}

}  // namespace

namespace detail {

// Runs from static initialisers, which the dynamic loader runs one at a time,
// so the table needs no lock.
bool KivBasRegisterSingletonTeardown(KivBasSingletonTeardownSlot slot, void (*destroy)())
{
    if (slot >= 0 && slot < KIV_SINGLETON_TEARDOWN_SLOTS && teardownTable[slot].count < kSlotCapacity) {
        TeardownSlot& entry = teardownTable[slot];
        entry.destroy[entry.count++] = destroy;
        if (!tableHandlerRegistered) {
            tableHandlerRegistered = true;
            std::atexit(TearDownTable);
        }
        return true;
    }
    std::atexit(destroy);
    return true;
}

}  // namespace detail
