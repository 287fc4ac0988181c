// Throwing map: KivBasMap for code that handles failures through exceptions.
// Every negative result of a wrapped operation becomes a thrown KivException;
// information codes (KIV_I_KEY_REPLACED from replacing a value) pass silently.
#pragma once

#include "base/KivBasMap.h"
#include "base/KivException.h"

template <class K, class V, class C = KivBasCompare<K>, class A = KivBasAllocator<KivBasPair<K, V>>>
class KivMap {
public:
    typedef KivBasMap<K, V, C, A> BaseMap;
    typedef typename BaseMap::Iterator Iterator;

    KivMap() {}
    KivMap(const KivMap&) = delete;
    KivMap& operator=(const KivMap&) = delete;

    unsigned int GetSize() const { return Map.GetSize(); }
    void Clear() { Map.Clear(); }
    bool Exists(const K& key) const { return Map.Exists(key); }
    Iterator Find(const K& key) { return Map.Find(key); }

    Iterator Begin() { return Map.Begin(); }
    Iterator End() { return Map.End(); }

    KivMap& Insert(const K& key, const V& value)
    {
        KivThrowOnFailure(Map.Insert(key, value));
        return *this;
    }

    KivMap& Remove(const K& key)
    {
        KivThrowOnFailure(Map.Remove(key));
        return *this;
    }

    // Removes the entry at `position` (an entry of this map) and returns the
    // position after it, End after the last entry.
    Iterator Remove(Iterator position)
    {
        Iterator next;
        KivThrowOnFailure(Map.Remove(position, next));
        return next;
    }

    // The value of the key, inserting the key with a default value when missing.
    V& operator[](const K& key)
    {
        Iterator it = Find(key);
        if (it != End()) {
            return it->Value;
        }
        const int r = KivThrowOnFailure(Map.Insert(key, V()));
        it = Find(key);
        if (it == End()) {
            // The insertion failed but no error record could be had to throw
            // from; there is no value to refer to, so throw the bare code.
            throw KivException(r < 0 ? r : KIV_E_OUT_OF_MEMORY);
        }
        return it->Value;
    }

    BaseMap Map;
};
