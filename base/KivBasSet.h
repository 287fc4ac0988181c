// Ordered set with at most one element per equivalence class of its comparator,
// on the AVL tree; every failure is a result code. A pointer element is stored as
// a pointer: its target is neither owned nor destroyed.
#pragma once

#include "base/KivBasAllocator.h"
#include "base/KivBasAvlTree.h"
#include "base/KivBasResult.h"
#include "base/detail/KivBasTreeContainer.h"

template <class T, class C = KivBasCompare<T>, class A = KivBasAllocator<T>>
class KivBasSet : public detail::KivBasTreeContainer<T, C, A> {
    typedef detail::KivBasTreeContainer<T, C, A> Base;

public:
    using typename Base::ConstIterator;
    using typename Base::Iterator;
    using typename Base::Manipulator;
    using typename Base::TreeType;
    using Base::Tree;

    KivBasSet() {}
    KivBasSet(const KivBasSet&) = delete;
    KivBasSet& operator=(const KivBasSet&) = delete;

    bool Exists(const T& element) const
    {
        return Tree.Search(*Tree.rootLink, typename TreeType::Link(), SearchEqual, &element, nullptr);
    }

    // Adds the element unless an equal one is present (then 0, nothing changed).
    int Insert(const T& element)
    {
        if (Exists(element)) {
            return KIV_OK;
        }
        typename TreeType::Link inserted;
        return Tree.Insert(inserted, element);
    }

    // Removes the equal element if there is one; an absent element gives 0 too.
    int Remove(const T& element) { return Tree.RemoveEqual(element); }

    void Swap(KivBasSet& other) { Tree.Swap(other.Tree); }

    int Assign(const KivBasSet& other) { return Assign(other.Begin(), other.End()); }

    // Replaces the contents with the elements of [first, last), all or nothing.
    int Assign(ConstIterator first, ConstIterator last)
    {
        KivBasSet copy;
        for (ConstIterator it = first; it != last; ++it) {
            const int r = copy.Insert(*it);
            if (r < 0) {
                return r;
            }
        }
        Swap(copy);
        return KIV_OK;
    }
};
