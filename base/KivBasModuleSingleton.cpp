// The module's teardown table for singletons: one exit handler that tears the
// table's singletons down slot by slot, whatever order the static initialisers
// of the module happened to register them in.
#include "base/KivBasModuleSingleton.h"

// The C++ runtime's registration of exit handlers that belong to one module:
// they run when that module is unloaded, or at exit if it is still loaded.
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* module);
// Each module's own handle, set by the linker (hidden, one per module).
extern "C" void* __dso_handle;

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

void TearDownTable(void*)
{
    for (TeardownSlot& slot : teardownTable) {
        while (slot.count > 0) {
            --slot.count;
            slot.destroy[slot.count]();
        }
    }
}

void CallOwnHandler(void* destroy)
{
    reinterpret_cast<void (*)()>(destroy)();
}

// Ties the handler to the module this code is linked into, not to the
// process: std::atexit from a module is tied to it only by how the C library
// happens to implement it, and interceptors (ThreadSanitizer's) drop the tie,
// so exit would call into a module unloaded long before.
void RegisterModuleExitHandler(void (*handler)(void*), void* argument)
{
    __cxa_atexit(handler, argument, &__dso_handle);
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
            RegisterModuleExitHandler(TearDownTable, nullptr);
        }
        return true;
    }
    RegisterModuleExitHandler(CallOwnHandler, reinterpret_cast<void*>(destroy));
    return true;
}

}  // namespace detail
