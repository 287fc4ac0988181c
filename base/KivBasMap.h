// Ordered map with at most one entry per key, on the AVL tree; every failure is a
// result code. KivBasPair is its key/value element; values never take part in the
// order. Lookups build a probe pair, so a key that cannot be copied finds nothing.
#pragma once

#include "base/KivBasAllocator.h"
#include "base/KivBasAvlTree.h"
#include "base/KivBasResult.h"
#include "base/detail/KivBasTreeContainer.h"

template <class K, class V>
class KivBasPair {
public:
    KivBasPair() : Key(), Value() {}

    // Without a result: when a copy fails the pair keeps a default key. Callers
    // that must know build pairs step by step instead.
    KivBasPair(const K& key, const V& value) : Key(), Value()
    {
        K temporary;
        if (KivBasCopyOne(temporary, key) < 0) {
            return;
        }
        if (KivBasCopyOne(Value, value) < 0) {
            return;
        }
        KivSwap(temporary, Key);
    }

    // Copies both halves; a failed key copy changes nothing, a failed value copy
    // leaves the key as it was.
    int Assign(const KivBasPair& other)
    {
        K temporary;
        int r = KivBasCopyOne(temporary, other.Key);
        if (r < 0) {
            return r;
        }
        r = KivBasCopyOne(Value, other.Value);
        if (r < 0) {
            return r;
        }
        KivSwap(temporary, Key);
        return KIV_OK;
    }

    K Key;
    V Value;
};

namespace detail {
// The tree's comparator of a map: the keys of two pairs through C.
template <class K, class V, class C>
struct KivBasMapCompareItem {
    static int Compare(const KivBasPair<K, V>& a, const KivBasPair<K, V>& b) { return C::Compare(a.Key, b.Key); }
};
}  // namespace detail

template <class K, class V, class C = KivBasCompare<K>, class A = KivBasAllocator<KivBasPair<K, V>>>
class KivBasMap : public detail::KivBasTreeContainer<KivBasPair<K, V>, detail::KivBasMapCompareItem<K, V, C>, A> {
    typedef detail::KivBasTreeContainer<KivBasPair<K, V>, detail::KivBasMapCompareItem<K, V, C>, A> Base;

public:
    typedef KivBasPair<K, V> Item;
    typedef detail::KivBasMapCompareItem<K, V, C> CompareItem;
    using typename Base::ConstIterator;
    using typename Base::Iterator;
    using typename Base::Manipulator;
    using typename Base::TreeType;
    using Base::Tree;

    KivBasMap() {}
    KivBasMap(const KivBasMap&) = delete;
    KivBasMap& operator=(const KivBasMap&) = delete;

    bool Exists(const K& key) const { return FindNode(key) != nullptr; }
    Iterator Find(const K& key) { return Iterator(FindNode(key), &Tree); }
    ConstIterator Find(const K& key) const { return ConstIterator(FindNode(key), &Tree); }

    // Address of the entry's value, valid until the entry is removed; null when absent.
    V* FindValue(const K& key)
    {
        typename TreeType::Node* node = FindNode(key);
        return node != nullptr ? &node->element.Value : nullptr;
    }

    // Adds the entry, or gives a present entry the new value (KIV_I_KEY_REPLACED); the
    // present entry keeps its stored key object.
    //
    // A lookup probe that cannot be built fails the insertion: taking it as "key
    // absent" would give a present key a second entry.
    int Insert(const K& key, const V& value)
    {
        Item pair;
        int r = MakeProbe(key, pair);
        if (r < 0) {
            return r;
        }
        typename TreeType::Link found;
        if (Tree.Search(*Tree.rootLink, typename TreeType::Link(), SearchEqual, &pair, &found)) {
            r = KivBasCopyOne(found->element.Value, value);
            return r < 0 ? r : KIV_I_KEY_REPLACED;
        }
        r = KivBasCopyOne(pair.Value, value);
        if (r < 0) {
            return r;
        }
        typename TreeType::Link inserted;
        return Tree.Insert(inserted, pair);
    }

    // Removes the entry with this key if there is one; an absent key gives 0 too.
    int Remove(const K& key)
    {
        Item probe;
        const int r = MakeProbe(key, probe);
        if (r < 0) {
            return r;
        }
        return Tree.RemoveEqual(probe);
    }

    // Removes the entry at `position` (an entry of this map); `next` receives the
    // position after it, End after the last entry.
    int Remove(Iterator position, Iterator& next) { return Tree.RemoveAndDeleteIterator(position, next); }

    void Swap(KivBasMap& other) { Tree.Swap(other.Tree); }

    // Replaces the contents with copies of other's entries, all or nothing.
    int Assign(const KivBasMap& other)
    {
        KivBasMap copy;
        for (ConstIterator it = other.Begin(); it != other.End(); ++it) {
            typename TreeType::Link inserted;
            const int r = copy.Tree.Insert(inserted, *it);
            if (r < 0) {
                return r;
            }
        }
        Swap(copy);
        return KIV_OK;
    }

private:
    static int MakeProbe(const K& key, Item& probe)
    {
        K temporary;
        const int r = KivBasCopyOne(temporary, key);
        if (r < 0) {
            return r;
        }
        KivSwap(temporary, probe.Key);
        return KIV_OK;
    }

    typename TreeType::Node* FindNode(const K& key) const
    {
        Item probe;
        if (MakeProbe(key, probe) < 0) {
            return nullptr;
        }
        typename TreeType::Link found;
        if (!Tree.Search(*Tree.rootLink, typename TreeType::Link(), SearchEqual, &probe, &found)) {
            return nullptr;
        }
        return found.node;
    }
};
