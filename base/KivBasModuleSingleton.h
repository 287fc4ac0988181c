// Module singletons: one object per loaded module, created by its first user
// without a mutex (an interlocked five-state word), shared through reference-
// counted singleton smart pointers and torn down at module end in a fixed order.
#pragma once

#include <new>

#include "base/KivBasAllocator.h"
#include "base/KivBasElement.h"
#include "base/KivBasInterlocked.h"
#include "base/KivBasResult.h"
#include "base/KivBasTime.h"

// A smart pointer whose object and count share one block from the allocator A.
template <class T, class A = KivBasCppAllocator<T>>
class KivBasAllocSmartPointer {
public:
    struct InternalData {
        T object;
        int volatile count;
    };

    KivBasAllocSmartPointer() : data(nullptr) {}
    virtual ~KivBasAllocSmartPointer() { Release(); }

    KivBasAllocSmartPointer(const KivBasAllocSmartPointer&) = delete;
    KivBasAllocSmartPointer& operator=(const KivBasAllocSmartPointer&) = delete;

    bool IsEmpty() const { return data == nullptr; }
    T* Get() const { return data != nullptr ? &data->object : nullptr; }
    T* operator->() const { return Get(); }

protected:
    // Drops this pointer's share; the share that takes the count to 0 destroys
    // the object and frees the block.
    void Release()
    {
        if (data == nullptr) {
            return;
        }
        if (KivBasSyncInterlockedDecrement(&data->count) == 0) {
            KivBasDestruct(&data->object);
            A().Free(data);
        }
        data = nullptr;
    }

    void Share(const KivBasAllocSmartPointer& other)
    {
        if (data == other.data) {
            return;
        }
        Release();
        data = other.data;
        if (data != nullptr) {
            KivBasSyncInterlockedIncrement(&data->count);
        }
    }

    // Builds a new object with a count of 1 and makes this pointer its only
    // holder; without memory the pointer keeps what it held.
    int Create()
    {
        InternalData* block = A().template Allocate<InternalData>();
        if (block == nullptr) {
            return KIV_E_OUT_OF_MEMORY;
        }
        KivBasConstruct(&block->object);
        block->count = 1;
        Release();
        data = block;
        return KIV_OK;
    }

    InternalData* data;
};

class KivBasSingletonSmartPointerBase {
};

// The pointer through which a module singleton is handed out.
template <class T, class A = KivBasCppAllocator<T>>
class KivBasSingletonSmartPointer : public KivBasAllocSmartPointer<T, A>, public KivBasSingletonSmartPointerBase {
public:
    KivBasSingletonSmartPointer() = default;
    KivBasSingletonSmartPointer(const KivBasSingletonSmartPointer& other) : KivBasAllocSmartPointer<T, A>()
    {
        this->Share(other);
    }
    ~KivBasSingletonSmartPointer() override { this->Release(); }

    KivBasSingletonSmartPointer& operator=(const KivBasSingletonSmartPointer& other)
    {
        this->Share(other);
        return *this;
    }

    // Replaces the pointer's share with a new object of its own.
    int CreateObject() { return this->Create(); }
};

// The teardown table: the module's exit handler tears these singletons down
// in this order, after every singleton outside the table that was registered
// later. Later subsystems' singletons sit in their slots through the
// specialisations below; any other singleton gets an exit handler of its own.
enum KivBasSingletonTeardownSlot : int {
    KIV_SINGLETON_TEARDOWN_OWN_HANDLER = -1,
    KIV_SINGLETON_TEARDOWN_ROOT_CONNECTION_PARAMETERS = 0,
    KIV_SINGLETON_TEARDOWN_LOG_LIBRARY_LOADER,
    KIV_SINGLETON_TEARDOWN_PLATFORM_VALUES,
    KIV_SINGLETON_TEARDOWN_RANDOM_NUMBER_GENERATOR,
    KIV_SINGLETON_TEARDOWN_COMMUNICATION_INSTANCE,
    KIV_SINGLETON_TEARDOWN_LOG_MANAGER,
    KIV_SINGLETON_TEARDOWN_SLOTS,
};

template <class T>
struct KivBasSingletonTeardownSlotOf {
    static constexpr KivBasSingletonTeardownSlot value = KIV_SINGLETON_TEARDOWN_OWN_HANDLER;
};

class Kiv8CommRootConnectionParametersInitializer;
class KivBasSharedLibraryLoader_KivLog;
class KivBasPlatform_Values;
namespace detail {
class RandomNumberGenerator;
}
class KivBasSrvCommunicationInstance;
template <unsigned int>
class KivBasLogManagerWrapper;

template <>
struct KivBasSingletonTeardownSlotOf<Kiv8CommRootConnectionParametersInitializer> {
    static constexpr KivBasSingletonTeardownSlot value = KIV_SINGLETON_TEARDOWN_ROOT_CONNECTION_PARAMETERS;
};
template <>
struct KivBasSingletonTeardownSlotOf<KivBasSharedLibraryLoader_KivLog> {
    static constexpr KivBasSingletonTeardownSlot value = KIV_SINGLETON_TEARDOWN_LOG_LIBRARY_LOADER;
};
template <>
struct KivBasSingletonTeardownSlotOf<KivBasPlatform_Values> {
    static constexpr KivBasSingletonTeardownSlot value = KIV_SINGLETON_TEARDOWN_PLATFORM_VALUES;
};
template <>
struct KivBasSingletonTeardownSlotOf<detail::RandomNumberGenerator> {
    static constexpr KivBasSingletonTeardownSlot value = KIV_SINGLETON_TEARDOWN_RANDOM_NUMBER_GENERATOR;
};
template <>
struct KivBasSingletonTeardownSlotOf<KivBasSrvCommunicationInstance> {
    static constexpr KivBasSingletonTeardownSlot value = KIV_SINGLETON_TEARDOWN_COMMUNICATION_INSTANCE;
};
template <>
struct KivBasSingletonTeardownSlotOf<KivBasLogManagerWrapper<5u>> {
    static constexpr KivBasSingletonTeardownSlot value = KIV_SINGLETON_TEARDOWN_LOG_MANAGER;
};

namespace detail {
// Registers a singleton's teardown once at load time: into its slot of the
// table, or as an exit handler of its own. Returns true.
bool KivBasRegisterSingletonTeardown(KivBasSingletonTeardownSlot slot, void (*destroy)());

// States of a module singleton's word.
constexpr int KIV_SINGLETON_NOT_CREATED = 0;
constexpr int KIV_SINGLETON_CREATING = 1;
constexpr int KIV_SINGLETON_READY = 2;
constexpr int KIV_SINGLETON_LOCKED = 3;
constexpr int KIV_SINGLETON_DESTROYED = 4;
}  // namespace detail

// The operations of one singleton, bound to its state word and holder.
template <class T, int volatile* State, void* volatile* Holder, class A = KivBasCppAllocator<T>>
class KivBasSingletonImpl {
public:
    using Pointer = KivBasSingletonSmartPointer<T, A>;

    // A new object owned by pointer alone; 0 or KIV_E_OUT_OF_MEMORY.
    static int CreateInstance(Pointer& pointer) { return pointer.CreateObject(); }

    // The shared object, or after teardown (or when the shared one could not be
    // made) a private object of the caller's own; empty only without memory.
    static Pointer GetInstanceSmPtr()
    {
        (void)teardownRegistered;
        Pointer result;
        if (ReadState() < detail::KIV_SINGLETON_READY &&
            KivBasSyncInterlockedCompareExchange(State, detail::KIV_SINGLETON_CREATING,
                                                 detail::KIV_SINGLETON_NOT_CREATED) ==
                detail::KIV_SINGLETON_NOT_CREATED) {
            Pointer* holder = new (std::nothrow) Pointer;
            *Holder = holder;
            if (holder != nullptr) {
                CreateInstance(*holder);  // an empty holder makes callers fall back to private objects
            }
            KivBasSyncInterlockedIncrement(State);
        }
        for (;;) {
            const int seen = KivBasSyncInterlockedCompareExchange(State, detail::KIV_SINGLETON_LOCKED,
                                                                  detail::KIV_SINGLETON_READY);
            if (seen == detail::KIV_SINGLETON_READY || seen == detail::KIV_SINGLETON_DESTROYED) {
                break;
            }
            KivSleep(0);
        }
        if (*Holder != nullptr) {
            result = *static_cast<Pointer*>(*Holder);
        }
        KivBasSyncInterlockedCompareExchange(State, detail::KIV_SINGLETON_READY, detail::KIV_SINGLETON_LOCKED);
        if (result.IsEmpty()) {
            CreateInstance(result);
        }
        return result;
    }

    // Drops the module's share and refuses sharing from then on; the object
    // lives on until the last pointer handed out is released.
    static void DestroyInstance()
    {
        for (;;) {
            const int first = KivBasSyncInterlockedCompareExchange(State, detail::KIV_SINGLETON_LOCKED,
                                                                   detail::KIV_SINGLETON_NOT_CREATED);
            if (first == detail::KIV_SINGLETON_NOT_CREATED || first == detail::KIV_SINGLETON_DESTROYED) {
                break;
            }
            if (KivBasSyncInterlockedCompareExchange(State, detail::KIV_SINGLETON_LOCKED,
                                                     detail::KIV_SINGLETON_READY) == detail::KIV_SINGLETON_READY) {
                break;
            }
            KivSleep(0);
        }
        Pointer* holder = static_cast<Pointer*>(*Holder);
        *Holder = nullptr;
        KivBasSyncInterlockedCompareExchange(State, detail::KIV_SINGLETON_DESTROYED, detail::KIV_SINGLETON_LOCKED);
        // Deleted after the lock is given back: the object's destructor may ask
        // for this singleton again (it then gets a private object), and must not
        // find the word locked by its own thread.
        delete holder;
    }

    // The state word as it is now (for tests and diagnostics).
    static int ReadState()
    {
        return KivBasSyncInterlockedCompareExchange(State, detail::KIV_SINGLETON_READY, detail::KIV_SINGLETON_READY);
    }

private:
    // Instantiated with the singleton's use, so it registers at load time.
    static inline const bool teardownRegistered =
        detail::KivBasRegisterSingletonTeardown(KivBasSingletonTeardownSlotOf<T>::value, &DestroyInstance);
};

// The statics of one module singleton; each N gives T a singleton of its own.
template <class T, int N = 0>
class KivBasModuleSingleton {
public:
    static inline int volatile instanceInitialized = 0;
    static inline void* volatile instanceVoidSmPtr = nullptr;

    using Impl = KivBasSingletonImpl<T, &instanceInitialized, &instanceVoidSmPtr>;
    using Pointer = typename Impl::Pointer;

    static Pointer GetInstanceSmPtr() { return Impl::GetInstanceSmPtr(); }
    static void DestroyInstance() { Impl::DestroyInstance(); }
};
