// Single-owner pointer: deletes its object when it dies and passes ownership on
// only by exchanging pointers, so a producer can build an object apart and hand
// it over once it is complete (a failure leaves the caller's pointer as it was).
#pragma once

#include "base/KivBasAllocator.h"
#include "base/KivBasElement.h"

template <class T, class A = KivBasCppAllocator<T>>
class KivBasAutoPointer {
public:
    KivBasAutoPointer() : object(nullptr) {}
    // Takes ownership of an object made with the non-throwing new (null is empty).
    explicit KivBasAutoPointer(T* created) : object(created) {}

    // Deletes through the object's own (for enumerators virtual) destructor.
    virtual ~KivBasAutoPointer()
    {
        if (object != nullptr) {
            delete object;
            object = nullptr;
        }
    }

    KivBasAutoPointer(const KivBasAutoPointer&) = delete;
    KivBasAutoPointer& operator=(const KivBasAutoPointer&) = delete;

    // Each side takes the other's object; cannot fail.
    void Swap(KivBasAutoPointer& other)
    {
        KivSwap(object, other.object);
    }

    T* Get() const { return object; }
    T* operator->() const { return object; }
    T& operator*() const { return *object; }
    bool IsEmpty() const { return object == nullptr; }

private:
    [[no_unique_address]] A allocator;
    T* object;
};
