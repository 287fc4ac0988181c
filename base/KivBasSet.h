// Ordered set with at most one element per equivalence class of its comparator,
// on the AVL tree; every failure is a result code. A pointer element is stored as
// a pointer: its target is neither owned nor destroyed.
#pragma once

#include "base/KivBasAllocator.h"
#include "base/KivBasAvlTree.h"
#include "base/KivBasResult.h"

template <class T, class C = KivBasCompare<T>, class A = KivBasAllocator<T>>
class KivBasSet {
public:
    typedef KivBasAvlTreeHeapNodeManipulator<T, true> Manipulator;
    typedef KivBasTree<Manipulator, C, A, KivAvlTreeDefaultErrorHandler<Manipulator>> TreeType;
    typedef typename TreeType::Iterator Iterator;
    typedef typename TreeType::ConstIterator ConstIterator;

    KivBasSet() {}
    KivBasSet(const KivBasSet&) = delete;
    KivBasSet& operator=(const KivBasSet&) = delete;
    // The tree's destructor destroys every element and frees every node.
    ~KivBasSet() {}

    unsigned int GetSize() const { return Tree.count; }
    bool IsEmpty() const { return Tree.count == 0; }
    void Clear() { Tree.Clear(); }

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

    Iterator Begin() { return Tree.Begin(); }
    Iterator End() { return Tree.End(); }
    ConstIterator Begin() const { return Tree.Begin(); }
    ConstIterator End() const { return Tree.End(); }

    TreeType Tree;
};
