// Reference-counted pointer for objects that several owners share across threads.
// The count lives in a small block of its own and changes only by interlocked
// increment and decrement, so the holder whose release makes it 0 deletes the object.
#pragma once

#include <new>
#include <type_traits>

#include "base/KivBasElement.h"
#include "base/KivBasInterlocked.h"
#include "base/KivBasResult.h"

template <class B>
class KivBasSmartPointerBase {
public:
    KivBasSmartPointerBase() : block(nullptr) {}
    virtual ~KivBasSmartPointerBase() { Release(); }

    KivBasSmartPointerBase(const KivBasSmartPointerBase&) = delete;
    KivBasSmartPointerBase& operator=(const KivBasSmartPointerBase&) = delete;

protected:
    // One per shared object, allocated apart from it.
    struct CountBlock {
        B* object;
        int volatile count;
    };

    // Drops this holder's share; the holder that takes the count to 0 deletes the
    // object, then the block. The decision rests on the value the decrement
    // returned, so concurrent last releases destroy the object exactly once.
    void Release()
    {
        if (block == nullptr) {
            return;
        }
        if (KivBasSyncInterlockedDecrement(&block->count) == 0) {
            delete block->object;
            block->object = nullptr;
            delete block;
        }
        block = nullptr;
    }

    // Shares other's object. The old share goes first, so the last holder of the
    // old object destroys it during the assignment; same block is a no-op.
    void Share(const KivBasSmartPointerBase& other)
    {
        if (block == other.block) {
            return;
        }
        Release();
        block = other.block;
        if (block != nullptr) {
            KivBasSyncInterlockedIncrement(&block->count);
        }
    }

    // Takes ownership of a newly created object. Without memory for the count
    // block the object is deleted and this pointer keeps what it held.
    int AttachObject(B* object)
    {
        CountBlock* fresh = new (std::nothrow) CountBlock;
        if (fresh == nullptr) {
            delete object;
            return KIV_E_OUT_OF_MEMORY;
        }
        fresh->object = object;
        fresh->count = 1;
        Release();
        block = fresh;
        return KIV_OK;
    }

    B* GetObject() const { return block != nullptr ? block->object : nullptr; }

    CountBlock* block;
};

// T is the type the holder sees, B the type under which the count is shared; T is
// B or derived from B, so pointers of different T over one B share one count.
template <class T, class B = T>
class KivBasSmartPointer : public KivBasSmartPointerBase<B> {
    static_assert(std::is_base_of_v<B, T> || std::is_same_v<B, T>, "T must be B or derived from B");
    // The last holder deletes through B*, which is only sound for T = B or a
    // virtual destructor.
    static_assert(std::is_same_v<B, T> || std::has_virtual_destructor_v<B>,
                  "a shared base type needs a virtual destructor");

public:
    KivBasSmartPointer() = default;
    ~KivBasSmartPointer() override = default;

    KivBasSmartPointer(const KivBasSmartPointer& other) : KivBasSmartPointerBase<B>()
    {
        this->Share(other.GetBaseSmartPointer());
    }

    // A pointer to a derived view converts to one of a base view over the same B.
    template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
    KivBasSmartPointer(const KivBasSmartPointer<U, B>& other) : KivBasSmartPointerBase<B>()
    {
        this->Share(other.GetBaseSmartPointer());
    }

    KivBasSmartPointer& operator=(const KivBasSmartPointer& other)
    {
        this->Share(other.GetBaseSmartPointer());
        return *this;
    }

    template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
    KivBasSmartPointer& operator=(const KivBasSmartPointer<U, B>& other)
    {
        this->Share(other.GetBaseSmartPointer());
        return *this;
    }

    // Element copy used by the containers; sharing cannot fail.
    int Assign(const KivBasSmartPointer& other)
    {
        *this = other;
        return KIV_OK;
    }

    const KivBasSmartPointerBase<B>& GetBaseSmartPointer() const { return *this; }

    // Takes ownership of an object just made with the non-throwing new; returns
    // KIV_E_OUT_OF_MEMORY (and deletes the object) when the count block cannot be had.
    int Attach(T* object) { return this->AttachObject(object); }

    T* Get() const { return static_cast<T*>(this->GetObject()); }
    T* operator->() const { return Get(); }
    T& operator*() const { return *Get(); }
    bool IsEmpty() const { return this->block == nullptr; }
};

// Containers copy smart pointers through Assign, which cannot fail.
template <class T, class B>
struct KivBasElementTraits<KivBasSmartPointer<T, B>>
    : KivBasElementTags<KivBasAssignMethodCopyTypeTag, KivBasCopyDoesNotFailTag, KivBasCopyableOneByOneValueTag,
                        KivBasMoveableByCopyValueTag, KivBasConstructionDoesNotFailTag> {};
