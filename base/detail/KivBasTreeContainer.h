// What the ordered set and the ordered map share: an AVL tree that owns its
// nodes (one heap node per element), its size and its positions.
#pragma once

#include "base/KivBasAvlTree.h"

namespace detail {

template <class Item, class Compare, class A>
class KivBasTreeContainer {
public:
    typedef KivBasAvlTreeHeapNodeManipulator<Item, true> Manipulator;
    typedef KivBasTree<Manipulator, Compare, A, KivAvlTreeDefaultErrorHandler<Manipulator>> TreeType;
    typedef typename TreeType::Iterator Iterator;
    typedef typename TreeType::ConstIterator ConstIterator;

    KivBasTreeContainer() {}
    KivBasTreeContainer(const KivBasTreeContainer&) = delete;
    KivBasTreeContainer& operator=(const KivBasTreeContainer&) = delete;
    // The tree's destructor destroys every element and frees every node.
    ~KivBasTreeContainer() {}

    unsigned int GetSize() const { return Tree.count; }
    bool IsEmpty() const { return Tree.count == 0; }
    void Clear() { Tree.Clear(); }

    Iterator Begin() { return Tree.Begin(); }
    Iterator End() { return Tree.End(); }
    ConstIterator Begin() const { return Tree.Begin(); }
    ConstIterator End() const { return Tree.End(); }

    TreeType Tree;
};

}  // namespace detail
