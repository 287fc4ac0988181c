// Removal of one node with rebalancing, the forward step of tree positions and the
// destruction of a whole tree through a destroy handler. Included by KivBasAvlTree.h.
// Removal relinks nodes and never moves an element, so other positions stay valid.
#pragma once

#include "base/KivBasSmartPointer.h"

// Removes nodes from an AVL tree whose equal elements hang in a chain (nextEqual) behind one tree
// node, destroys whole trees and steps through them in order. SearchAndDelete descends recursively
// with a reference to the parent's link, so it can replace a subtree in place, and reports through
// shrank whether that subtree lost a level. Each caller on the way up then corrects its balance,
// which is right height minus left height. In a chain, a node's parent is the node before it;
// IsChainNode and Next rely on this.
template <class Manipulator, class Compare, class ErrorHandler>
int KivBasAvlTree<Manipulator, Compare, ErrorHandler>::SearchAndDelete(Link& link, Link parent, bool& shrank,
                                                                       KivBasAvlTreeNodeSearchCriteria criteria,
                                                                       Link& removed, const ElementType* key,
                                                                       Link exact)
{
    if (link.IsNull()) {
        shrank = false;
        removed = Link();
        return KIV_OK;
    }
    Manipulator n(link);
    int r = CheckNode(n, parent, false);
    if (r < 0) {
        return r;
    }

    // Direction: -1 down left, +1 down right, 0 the target lies at this node.
    int direction = 0;
    // The smallest and largest searches go by links alone and never read key, which is why the
    // successor search below may pass null for it.
    if (criteria == SearchSmallest) {
        direction = n.Left().IsNull() ? 0 : -1;
    } else if (criteria == SearchLargest) {
        direction = n.Right().IsNull() ? 0 : 1;
    } else {
        const int c = Compare::Compare(*key, n.Element());
        direction = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }

    if (direction != 0) {
        bool below = false;
        Link found;
        r = SearchAndDelete(direction < 0 ? n.Left() : n.Right(), link, below, criteria, found, key, exact);
        if (r < 0) {
            return r;
        }
        // Nothing was found below: this is a success with an empty removed, and no balance
        // changes.
        if (found.IsNull()) {
            shrank = false;
            removed = Link();
            return KIV_OK;
        }
        if (below) {
            // Losing a level on the left raises the balance, on the right lowers it. From -1 a
            // shorter left side gives 0, and the whole subtree is one level lower. From +1 it
            // gives 2, which Rebalance has to repair.
            n.Balance() += direction < 0 ? 1 : -1;
            shrank = n.Balance() == 0 ? true : Rebalance(link, n);
        } else {
            shrank = false;
        }
        removed = found;
        return KIV_OK;
    }

    // An empty exact asks for the tree node itself, so the chain search below is skipped.
    if (criteria == SearchExactNode && exact.IsNull()) {
        exact = link;
    }

    if (criteria == SearchExactNode && !(exact == link)) {
        // The node to remove is one of the chain behind this tree node.
        Manipulator predecessor = n;
        KivBasSmartPointer<Manipulator> holder;
        // Walks the chain until predecessor is the node just before exact. A chain that ends first
        // means exact is not in this tree, which is answered like a key that was not found.
        while (!(predecessor.NextEqual() == exact)) {
            if (predecessor.NextEqual().IsNull()) {
                shrank = false;
                removed = Link();
                return KIV_OK;
            }
            Manipulator* step = new (std::nothrow) Manipulator(predecessor.NextEqual());
            if (step == nullptr || holder.Attach(step) < 0) {
                return KIV_E_OUT_OF_MEMORY;
            }
            Manipulator& e = *holder.Get();
            r = CheckNode(e, predecessor.GetNode(), true);
            if (r < 0) {
                return r;
            }
            predecessor = e;
        }
        Manipulator v(exact);
        if (!v.NextEqual().IsNull()) {
            Manipulator s(v.NextEqual());
            r = CheckNode(s, exact, true);
            if (r < 0) {
                return r;
            }
            s.Left() = v.Left();
            s.Right() = v.Right();
            s.Balance() = v.Balance();
            // With the chain T, A, B and A removed, B gets T as its parent and T points on to B.
            // The tree's shape does not change, so shrank is false.
            s.Parent() = predecessor.GetNode();
            predecessor.NextEqual() = s.GetNode();
        } else {
            predecessor.NextEqual() = Link();
        }
        v.Parent() = Link();
        v.NextEqual() = Link();
        v.Balance() = 0;
        shrank = false;
        removed = exact;
        return KIV_OK;
    }

    if (criteria == SearchExactNode && !n.NextEqual().IsNull()) {
        // The tree node goes and the newest equal takes its place: shape and
        // balances stay as they were.
        Manipulator s(n.NextEqual());
        r = CheckNode(s, link, true);
        if (r < 0) {
            return r;
        }
        s.Left() = n.Left();
        s.Right() = n.Right();
        n.Left() = Link();
        n.Right() = Link();
        s.Balance() = n.Balance();
        // The rest of the chain already hangs behind s and needs no change. Only the links around
        // the tree position move over: the parent, both children and the children's way back up.
        s.Parent() = parent;
        if (!s.Left().IsNull()) {
            s.Left()->parent = s.GetNode();
        }
        if (!s.Right().IsNull()) {
            s.Right()->parent = s.GetNode();
        }
        // Has to be read before the next line, because link is the parent's own link and then
        // names the replacement.
        removed = link;
        link = s.GetNode();
        n.Parent() = Link();
        n.NextEqual() = Link();
        n.Balance() = 0;
        shrank = false;
        return KIV_OK;
    }

    // The tree node itself goes, together with any chain behind it.
    const Link self = link;
    // A leaf leaves an empty link, so a subtree of height 1 becomes one of height 0.
    if (n.Left().IsNull() && n.Right().IsNull()) {
        link = Link();
        n.Parent() = Link();
        shrank = true;
    } else if (n.Left().IsNull() || n.Right().IsNull()) {
        // In a balanced tree an only child is itself a leaf. It moves up with nothing to rebalance
        // here, and the height goes from 2 to 1.
        Link& childLink = n.Left().IsNull() ? n.Right() : n.Left();
        Manipulator k(childLink);
        r = CheckNode(k, self, true);
        if (r < 0) {
            return r;
        }
        k.Parent() = parent;
        n.Parent() = Link();
        n.Balance() = 0;
        link = k.GetNode();
        childLink = Link();
        shrank = true;
    } else {
        // Two children: the in-order successor takes this node's place.
        bool rightShrank = false;
        Link successor;
        // Passing n.Right() by reference leaves the remaining right subtree in it, already
        // rebalanced, so the links may be copied to the successor only after this call. The
        // successor keeps its chain, so its equals move along with it.
        r = SearchAndDelete(n.Right(), self, rightShrank, SearchSmallest, successor, nullptr, Link());
        if (r < 0) {
            return r;
        }
        Manipulator s(successor);
        link = successor;
        s.Left() = n.Left();
        s.Right() = n.Right();
        n.Left() = Link();
        n.Right() = Link();
        s.Parent() = parent;
        if (!s.Left().IsNull()) {
            s.Left()->parent = successor;
        }
        if (!s.Right().IsNull()) {
            s.Right()->parent = successor;
        }
        n.Parent() = Link();
        // The successor takes over this node's balance, less one if the right side lost a level.
        // With 20 over the leaves 10 and 30, removing 20 puts 30 on top with balance 0 - 1 = -1,
        // and the height stays 2.
        s.Balance() = static_cast<short>(rightShrank ? n.Balance() - 1 : n.Balance());
        n.Balance() = 0;
        if (!rightShrank) {
            // A balance of 0 here means it was +1: the higher side came down, so the whole subtree
            // is lower. Other values are left to Rebalance.
            shrank = false;
        } else if (s.Balance() == 0) {
            shrank = true;
        } else {
            shrank = Rebalance(link, s);
        }
    }
    removed = self;
    return KIV_OK;
}

// Visits the nodes in key order and hands each to the handler with a path whose value rises in
// that order. The root gets bit 9 (512), its left child 256 and its right child 512 + 256 = 768.
// The recursion goes as deep as the tree is high.
template <class Manipulator, class Compare, class ErrorHandler>
void KivBasAvlTree<Manipulator, Compare, ErrorHandler>::DestroyTree(Link start, DestroyHandler& handler,
                                                                    unsigned short path, short depth)
{
    if (start.IsNull()) {
        return;
    }
    // Bits 9..0 mark levels 0..9; deeper levels add no bit of their own.
    constexpr short kDeepestMarkedLevel = 9;
    Node* n = start.node;
    DestroyTree(n->left, handler, path, static_cast<short>(depth + 1));
    // The bit is added after the left subtree is done, so nodes on the left get smaller values
    // than this one, and the right subtree inherits the bit.
    if (depth <= kDeepestMarkedLevel) {
        path = static_cast<unsigned short>(path | (1u << (kDeepestMarkedLevel - depth)));
    }
    // Both links are copied before the handler runs, as it may free the node; n is not touched
    // after that call.
    const Link right = n->right;
    Link chain = n->nextEqual;
    n->left = Link();
    n->right = Link();
    n->nextEqual = Link();
    n->parent = Link();
    // Compared while n is still valid. The right subtree is reached through the local copy, so
    // root can be cleared before that part is destroyed.
    const bool wasRoot = root.node == n;
    Manipulator m(n);
    handler.DestroyNode(m, path);
    --count;
    if (wasRoot) {
        root = Link();
        first = nullptr;
        last = nullptr;
    }
    // The equals follow their tree node and get the same path. Each one's next link is read before
    // the handler gets the node.
    while (!chain.IsNull()) {
        Node* c = chain.node;
        chain = c->nextEqual;
        c->nextEqual = Link();
        c->parent = Link();
        Manipulator cm(c);
        handler.DestroyNode(cm, path);
        --count;
    }
    if (count == 0) {
        first = nullptr;
        last = nullptr;
    }
    DestroyTree(right, handler, path, static_cast<short>(depth + 1));
}

// A chain node has a parent that does not name it as left or right child. The root has no parent
// and so does not count as one.
template <class Manipulator, class Compare, class ErrorHandler>
bool KivBasAvlTree<Manipulator, Compare, ErrorHandler>::IsChainNode(const Node* n)
{
    const Node* p = n->parent.node;
    return p != nullptr && p->left.node != n && p->right.node != n;
}

// The smallest position in the subtree of n, which must not be null.
template <class Manipulator, class Compare, class ErrorHandler>
typename KivBasAvlTree<Manipulator, Compare, ErrorHandler>::Node*
KivBasAvlTree<Manipulator, Compare, ErrorHandler>::Leftmost(Node* n)
{
    while (n->left.node != nullptr) {
        n = n->left.node;
    }
    return n;
}

// Gives n itself when nothing equal hangs behind it.
template <class Manipulator, class Compare, class ErrorHandler>
typename KivBasAvlTree<Manipulator, Compare, ErrorHandler>::Node*
KivBasAvlTree<Manipulator, Compare, ErrorHandler>::ChainEnd(Node* n)
{
    while (n->nextEqual.node != nullptr) {
        n = n->nextEqual.node;
    }
    return n;
}

// Goes first through the equals behind a tree node, then to the next larger key. With 20 over 10
// and 30, the step from 10 climbs to 20, and the step from 20 takes the leftmost node of the right
// subtree, 30.
template <class Manipulator, class Compare, class ErrorHandler>
typename KivBasAvlTree<Manipulator, Compare, ErrorHandler>::Node*
KivBasAvlTree<Manipulator, Compare, ErrorHandler>::Next(const KivBasAvlTree* tree, Node* x)
{
    if (x == tree->last) {
        return nullptr;
    }
    if (x->nextEqual.node != nullptr) {
        return x->nextEqual.node;
    }
    // At the end of a chain the walk returns to the tree node in front, because the way on to
    // larger keys starts from its links.
    while (IsChainNode(x)) {
        x = x->parent.node;
    }
    if (x->right.node != nullptr) {
        return Leftmost(x->right.node);
    }
    // Climbing out of a right child leads to a smaller key, so the climb goes on until it leaves a
    // left child. That parent is next, or null when the root was passed.
    while (x->parent.node != nullptr && x->parent.node->right.node == x) {
        x = x->parent.node;
    }
    return x->parent.node;
}
