// KivVector: the vector for code that reports failures by exception (the
// anti-spam engine's configuration values and address lists). It holds one
// KivBasVector and throws KivException where that returns a failure code.
#pragma once

#include "base/KivBasVector.h"
#include "base/KivException.h"

template <class T, class A = KivBasAllocator<T>>
class KivVector {
public:
    KivVector() = default;
    KivVector(const KivVector&) = delete;
    KivVector& operator=(const KivVector&) = delete;

    void Clear() { m_vector.Clear(); }
    unsigned GetSize() const { return m_vector.GetSize(); }
    T& operator[](unsigned index) { return m_vector[index]; }
    const T& operator[](unsigned index) const { return m_vector[index]; }

    // Both throw the vector's failure code; the vector then keeps its previous
    // contents. A result that does not fail is returned.
    int Reserve(unsigned count) { return KivThrowOnFailure(m_vector.Reserve(count)); }
    // A string element whose copy throws leaves the vector as it was too:
    // the vector's own rollback drops the grown slot while the exception passes.
    int PushBack(const T& value) { return KivThrowOnFailure(m_vector.PushBack(value)); }

private:
    KivBasVector<T, A> m_vector;
};
