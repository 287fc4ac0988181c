// Structural check of an AVL tree for the container tests: parent links, order,
// balances against real heights, chains of equal elements, first, last and count.
#pragma once

#include <gtest/gtest.h>

namespace detail {

// Height of the subtree, or -1 when a rule below it is broken; chain nodes do not
// count in heights. Plain checks keep long random runs fast.
template <class Tree>
int KivBasTestCheckSubtree(const typename Tree::Node* n, const typename Tree::Node* parent, unsigned int& nodes)
{
    typedef typename Tree::Node Node;
    typedef typename Tree::CompareType Compare;
    if (n == nullptr) {
        return 0;
    }
    if (n->parent.node != parent) {
        return -1;
    }
    ++nodes;
    const Node* prev = n;
    for (const Node* c = n->nextEqual.node; c != nullptr; prev = c, c = c->nextEqual.node) {
        ++nodes;
        if (c->parent.node != prev || !c->left.IsNull() || !c->right.IsNull() || c->balance != 0 ||
            Compare::Compare(c->element, n->element) != 0) {
            return -1;
        }
    }
    if ((n->left.node != nullptr && Compare::Compare(n->left->element, n->element) >= 0) ||
        (n->right.node != nullptr && Compare::Compare(n->right->element, n->element) <= 0)) {
        return -1;
    }
    const int hl = KivBasTestCheckSubtree<Tree>(n->left.node, n, nodes);
    const int hr = KivBasTestCheckSubtree<Tree>(n->right.node, n, nodes);
    if (hl < 0 || hr < 0 || n->balance != hr - hl || n->balance < -1 || n->balance > 1) {
        return -1;
    }
    return 1 + (hl > hr ? hl : hr);
}

}  // namespace detail

// Every invariant of the tree; returns its height, -1 after a reported failure.
template <class Tree>
int KivBasTestCheckTree(const Tree& tree)
{
    typedef typename Tree::Node Node;
    unsigned int nodes = 0;
    const int height = detail::KivBasTestCheckSubtree<Tree>(tree.root.node, nullptr, nodes);
    EXPECT_GE(height, 0) << "links, order, chains or balances broken";
    EXPECT_EQ(tree.rootLink, &tree.root);
    EXPECT_EQ(nodes, tree.count);
    if (height < 0) {
        return -1;
    }
    if (tree.root.IsNull()) {
        EXPECT_EQ(tree.first, nullptr);
        EXPECT_EQ(tree.last, nullptr);
        EXPECT_EQ(tree.count, 0u);
        return 0;
    }
    const Node* n = tree.root.node;
    while (n->left.node != nullptr) {
        n = n->left.node;
    }
    EXPECT_EQ(tree.first, n);
    n = tree.root.node;
    while (n->right.node != nullptr) {
        n = n->right.node;
    }
    while (n->nextEqual.node != nullptr) {
        n = n->nextEqual.node;
    }
    EXPECT_EQ(tree.last, n);
    return height;
}
