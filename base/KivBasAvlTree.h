// Height-balanced (AVL) search tree with parent links: the one ordered tree under
// every map, set and timer queue of the base library. Elements that compare equal
// hang in a chain behind the tree node of the first one instead of being rejected.
#pragma once

#include <functional>
#include <new>
#include <type_traits>

#include "base/KivBasAllocator.h"
#include "base/KivBasElement.h"
#include "base/KivBasResult.h"

enum KivBasAvlTreeNodeSearchCriteria : int {
    SearchSmallest = 0,   // the leftmost node of the subtree
    SearchLargest = 1,    // the rightmost node of the subtree
    SearchEqual = 2,      // the tree node whose element compares equal to a key
    SearchExactNode = 3,  // in removal: one given node among the equal ones
};

// A link: one node pointer, null meaning no node. Node links are links too, so
// the recursive algorithms can rewrite the link that holds a subtree in place.
template <class NodePointer>
class KivBasAvlTreePointer {
public:
    KivBasAvlTreePointer() : node(nullptr) {}
    KivBasAvlTreePointer(NodePointer target) : node(target) {}

    NodePointer Get() const { return node; }
    bool IsNull() const { return node == nullptr; }
    NodePointer operator->() const { return node; }
    friend bool operator==(KivBasAvlTreePointer a, KivBasAvlTreePointer b) { return a.node == b.node; }

    NodePointer node;
};

template <class T, bool OnHeap>
struct KivBasAvlTreeHeapNode;

// A node on the heap. Chain nodes use parent (their predecessor in the chain) and
// nextEqual only; left, right and balance stay clear in them.
template <class T>
struct KivBasAvlTreeHeapNode<T, true> {
    typedef KivBasAvlTreePointer<KivBasAvlTreeHeapNode*> Link;

    Link parent;
    Link left;
    Link right;
    Link nextEqual;
    short balance = 0;  // height(right) - height(left)
    T element;
};

template <class T, bool OnHeap>
class KivBasAvlTreeHeapNodeManipulator;

// A handle on one node through which the algorithms reach its links, balance and
// element.
template <class T>
class KivBasAvlTreeHeapNodeManipulator<T, true> {
public:
    typedef T ElementType;
    typedef KivBasAvlTreeHeapNode<T, true> Node;
    typedef typename Node::Link Link;

    KivBasAvlTreeHeapNodeManipulator() : node(nullptr) {}
    explicit KivBasAvlTreeHeapNodeManipulator(Node* target) : node(target) {}
    explicit KivBasAvlTreeHeapNodeManipulator(Link link) : node(link.node) {}

    Node* GetNode() const { return node; }
    bool IsNull() const { return node == nullptr; }
    Link& Parent() const { return node->parent; }
    Link& Left() const { return node->left; }
    Link& Right() const { return node->right; }
    Link& NextEqual() const { return node->nextEqual; }
    short& Balance() const { return node->balance; }
    T& Element() const { return node->element; }

private:
    Node* node;
};

// The error-handler argument of every tree: no state, no behaviour.
template <class Manipulator>
class KivAvlTreeDefaultErrorHandler {};

// Three-way comparator of the containers: a static Compare(a, b) that is negative
// when a orders first, 0 when equal, positive otherwise. Pointers order by address.
template <class T>
struct KivBasCompare {
    static int Compare(const T& a, const T& b)
    {
        if constexpr (std::is_pointer_v<T>) {
            if (a == b) {
                return 0;
            }
            return std::less<T>()(a, b) ? -1 : 1;
        } else {
            if (a < b) {
                return -1;
            }
            if (a == b) {
                return 0;
            }
            return 1;
        }
    }
};

// Receives every node of a tree that is being destroyed, one by one, after the node
// has been cut off from the tree. `path` tells where the node sat (see DestroyTree).
template <class Manipulator>
class KivBasAvlTreeDestroyHandler {
public:
    virtual ~KivBasAvlTreeDestroyHandler() {}
    virtual void DestroyStarted() {}
    virtual void DestroyFinished() {}
    virtual void DestroyNode(Manipulator& node, unsigned short path) = 0;
};

// The tree state and the recursive algorithms on its nodes. Every recursive
// operation starts at `root` through `rootLink`, with a null parent. Between
// operations each balance is -1..+1, each link's target names its holder as parent,
// `first` is the leftmost tree node, `last` the end of the chain of the rightmost
// tree node and `count` the number of nodes, chains included.
template <class Manipulator, class Compare, class ErrorHandler>
class KivBasAvlTree {
public:
    typedef typename Manipulator::ElementType ElementType;
    typedef typename Manipulator::Node Node;
    typedef typename Manipulator::Link Link;
    typedef KivBasAvlTreeDestroyHandler<Manipulator> DestroyHandler;
    typedef Compare CompareType;

    class ConstIterator;

    // A position: a node (tree or chain node) and the tree walked; no node is the end.
    class Iterator {
    public:
        Iterator() : node(nullptr), tree(nullptr) {}
        Iterator(Node* position, KivBasAvlTree* owner) : node(position), tree(owner) {}

        ElementType& operator*() const { return node->element; }
        ElementType* operator->() const { return &node->element; }
        Iterator& operator++()
        {
            node = KivBasAvlTree::Next(tree, node);
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const Iterator& other) const { return node == other.node; }

        Node* node;
        KivBasAvlTree* tree;
    };

    class ConstIterator {
    public:
        ConstIterator() : node(nullptr), tree(nullptr) {}
        ConstIterator(const Node* position, const KivBasAvlTree* owner) : node(position), tree(owner) {}
        ConstIterator(const Iterator& other) : node(other.node), tree(other.tree) {}

        const ElementType& operator*() const { return node->element; }
        const ElementType* operator->() const { return &node->element; }
        ConstIterator& operator++()
        {
            node = KivBasAvlTree::Next(tree, const_cast<Node*>(node));
            return *this;
        }
        ConstIterator operator++(int)
        {
            ConstIterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const ConstIterator& other) const { return node == other.node; }

        const Node* node;
        const KivBasAvlTree* tree;
    };

    KivBasAvlTree() : rootLink(&root), root(), last(nullptr), first(nullptr), count(0) {}
    KivBasAvlTree(const KivBasAvlTree&) = delete;
    KivBasAvlTree& operator=(const KivBasAvlTree&) = delete;

    Iterator Begin() { return Iterator(first, this); }
    Iterator End() { return Iterator(nullptr, this); }
    ConstIterator Begin() const { return ConstIterator(first, this); }
    ConstIterator End() const { return ConstIterator(nullptr, this); }

    // Finds a node by `criteria`. A chain is never entered. When nothing is found,
    // `found` receives the node under which the key would be inserted.
    bool Search(Link start, Link parent, KivBasAvlTreeNodeSearchCriteria criteria, const ElementType* key,
                Link* found) const
    {
        for (;;) {
            if (start.IsNull()) {
                if (found != nullptr) {
                    *found = parent;
                }
                return false;
            }
            Node* n = start.node;
            Link next;
            bool hit;
            if (criteria == SearchSmallest) {
                next = n->left;
                hit = next.IsNull();
            } else if (criteria == SearchLargest) {
                next = n->right;
                hit = next.IsNull();
            } else {
                const int c = Compare::Compare(*key, n->element);
                hit = c == 0;
                next = c < 0 ? n->left : n->right;
            }
            if (hit) {
                if (found != nullptr) {
                    *found = start;
                }
                return true;
            }
            parent = start;
            start = next;
        }
    }

    // Links `node` into the subtree held by `link`; `grew` reports that the
    // subtree became one level higher. An equal element goes to the head of the
    // chain of the tree node it equals.
    int Insert(Link& link, Link parent, Manipulator& node, bool& grew)
    {
        if (link.IsNull()) {
            link = node.GetNode();
            node.Parent() = parent;
            grew = true;
            return KIV_OK;
        }
        Manipulator n(link);
        int r = CheckNode(n, parent, false);
        if (r < 0) {
            return r;
        }
        const int c = Compare::Compare(node.Element(), n.Element());
        if (c == 0) {
            if (!n.NextEqual().IsNull()) {
                Manipulator older(n.NextEqual());
                r = CheckNode(older, link, false);
                if (r < 0) {
                    return r;
                }
                older.Parent() = node.GetNode();
            }
            node.Parent() = link;
            node.NextEqual() = n.NextEqual();
            n.NextEqual() = node.GetNode();
            grew = false;
            return KIV_OK;
        }
        r = Insert(c < 0 ? n.Left() : n.Right(), link, node, grew);
        if (r < 0) {
            return r;
        }
        if (!grew) {
            return KIV_OK;
        }
        n.Balance() += c < 0 ? -1 : 1;
        grew = n.Balance() == 0 ? false : !Rebalance(link, n);
        return KIV_OK;
    }

    // Links `node`, whose element orders after every element of the tree, as
    // the right child of the rightmost tree node, without a comparison: the
    // tree Insert builds, for a load of elements stored in order. The right
    // spine is checked on the way down as Insert checks its path, so a failure
    // changes nothing; then the heights are brought up to date back up it.
    int InsertLargest(Manipulator& node)
    {
        Link parent;
        Link* link = rootLink;
        while (!link->IsNull()) {
            Manipulator n(*link);
            const int r = CheckNode(n, parent, false);
            if (r < 0) {
                return r;
            }
            parent = *link;
            link = &n.Right();
        }
        *link = node.GetNode();
        node.Parent() = parent;
        // Each right subtree on the way up grew by one level, until a node
        // evens out or one rotation gives its subtree back its height.
        while (!parent.IsNull()) {
            Manipulator n(parent);
            const Link above = n.Parent();
            Link& holder = above.IsNull() ? *rootLink : above->right;
            ++n.Balance();
            if (n.Balance() == 0 || Rebalance(holder, n)) {
                break;
            }
            parent = above;
        }
        return KIV_OK;
    }

    // Restores the balance of a node at -2 or +2 by one rotation; true when the
    // subtree became one level lower.
    bool Rebalance(Link& link, Manipulator& node)
    {
        const short b = node.Balance();
        if (b >= -1 && b <= 1) {
            return false;
        }
        const bool leftHeavy = b < -1;
        Link& childLink = leftHeavy ? node.Left() : node.Right();
        Manipulator child(childLink);
        if (child.Balance() == (leftHeavy ? 1 : -1)) {
            return RotateTwice(link, node, childLink, child, leftHeavy);
        }
        return RotateOnce(link, node, childLink, child, leftHeavy);
    }

    bool RotateOnce(Link& link, Manipulator& node, Link& childLink, Manipulator& child, bool leftHeavy)
    {
        const bool lower = child.Balance() != 0;
        const Link formerParent = node.Parent();
        link = childLink;  // read before the rotation rewrites the node's own link
        Link moved;
        if (leftHeavy) {
            moved = child.Right();
            node.Left() = moved;
            child.Right() = node.GetNode();
        } else {
            moved = child.Left();
            node.Right() = moved;
            child.Left() = node.GetNode();
        }
        child.Parent() = formerParent;
        node.Parent() = child.GetNode();
        if (!moved.IsNull()) {
            moved->parent = node.GetNode();
        }
        child.Balance() += leftHeavy ? 1 : -1;
        node.Balance() = static_cast<short>(-child.Balance());
        return lower;
    }

    bool RotateTwice(Link& link, Manipulator& node, Link& childLink, Manipulator& child, bool leftHeavy)
    {
        Manipulator grand(leftHeavy ? childLink->right : childLink->left);
        const Link formerParent = node.Parent();
        link = grand.GetNode();
        Link toNode;
        Link toChild;
        if (leftHeavy) {
            toNode = grand.Right();
            toChild = grand.Left();
            node.Left() = toNode;
            child.Right() = toChild;
            grand.Right() = node.GetNode();
            grand.Left() = child.GetNode();
        } else {
            toNode = grand.Left();
            toChild = grand.Right();
            node.Right() = toNode;
            child.Left() = toChild;
            grand.Left() = node.GetNode();
            grand.Right() = child.GetNode();
        }
        grand.Parent() = formerParent;
        node.Parent() = grand.GetNode();
        child.Parent() = grand.GetNode();
        if (!toNode.IsNull()) {
            toNode->parent = node.GetNode();
        }
        if (!toChild.IsNull()) {
            toChild->parent = child.GetNode();
        }
        const short g = grand.Balance();
        grand.Balance() = 0;
        const short low = g < 0 ? g : 0;
        const short high = g > 0 ? g : 0;
        if (leftHeavy) {
            node.Balance() = static_cast<short>(-low);
            child.Balance() = static_cast<short>(-high);
        } else {
            node.Balance() = static_cast<short>(-high);
            child.Balance() = static_cast<short>(-low);
        }
        return true;
    }

    int CheckParentPointer(const Manipulator& node, Link expected) const
    {
        return node.Parent() == expected ? KIV_OK : KIV_E_INVALID_DATA;
    }
    int CheckBalance(const Manipulator& node) const
    {
        return node.Balance() >= -1 && node.Balance() <= 1 ? KIV_OK : KIV_E_INVALID_DATA;
    }
    int CheckExactBalance(const Manipulator& node) const
    {
        return node.Balance() == 0 ? KIV_OK : KIV_E_INVALID_DATA;
    }
    // A node met on the way down is checked before it is changed: its parent
    // pointer, then its balance (exactly 0 where the node must be a leaf or a chain node).
    int CheckNode(const Manipulator& node, Link expectedParent, bool exactBalance) const
    {
        const int r = CheckParentPointer(node, expectedParent);
        if (r < 0) {
            return r;
        }
        return exactBalance ? CheckExactBalance(node) : CheckBalance(node);
    }

    // Unlinks one node from the subtree held by `link` and hands it out in
    // `removed` (null when nothing was found); `shrank` reports that the subtree
    // became one level lower. Defined in detail/KivBasAvlTreeRemoval.h.
    int SearchAndDelete(Link& link, Link parent, bool& shrank, KivBasAvlTreeNodeSearchCriteria criteria,
                        Link& removed, const ElementType* key, Link exact);

    // Hands every node of the subtree at `start` to the handler, in order. `path`
    // carries one bit per level from bit 9 (the root) down: a node's own level bit
    // is set, and an ancestor's bit is set when the node lies in its right subtree.
    void DestroyTree(Link start, DestroyHandler& handler, unsigned short path, short depth);

    Link* rootLink;  // always &root, also after an exchange of two trees
    Link root;
    Node* last;
    Node* first;
    unsigned int count;

protected:
    // The element after `x` in iteration order: in-order over the tree nodes, each
    // tree node followed by its chain from the newest to the oldest equal.
    static Node* Next(const KivBasAvlTree* tree, Node* x);
    static Node* Leftmost(Node* n);
    static Node* ChainEnd(Node* n);
    static bool IsChainNode(const Node* n);
};

// The tree with node ownership: it allocates a node per element (one object of the
// global no-throw allocation each; the allocator argument is kept but not called),
// keeps `count`, `first` and `last` up to date and releases the nodes it removes.
template <class Manipulator, class Compare, class Allocator, class ErrorHandler>
class KivBasTree : public KivBasAvlTree<Manipulator, Compare, ErrorHandler> {
    typedef KivBasAvlTree<Manipulator, Compare, ErrorHandler> Base;

public:
    typedef typename Base::ElementType ElementType;
    typedef typename Base::Node Node;
    typedef typename Base::Link Link;
    typedef typename Base::Iterator Iterator;
    typedef typename Base::ConstIterator ConstIterator;
    using Base::Insert;

    // Destroys each node handed to it and gives its storage back.
    class Clearer : public KivBasAvlTreeDestroyHandler<Manipulator> {
    public:
        explicit Clearer(Allocator& owner) : allocator(owner) {}
        void DestroyNode(Manipulator& node, unsigned short) override { KivBasTree::ReleaseNode(node.GetNode()); }

        Allocator& allocator;
    };

    KivBasTree() {}
    ~KivBasTree() { Clear(); }

    // Allocates a node, copies `value` into it and links it in; `inserted`
    // receives the node. On failure the tree is unchanged.
    int Insert(Link& inserted, const ElementType& value) { return InsertNode(inserted, value, false); }

    // As Insert, for a value that orders after every element of the tree (a
    // load of elements stored in order): it becomes the last without a search.
    int InsertLargest(Link& inserted, const ElementType& value) { return InsertNode(inserted, value, true); }

    // A node of this tree's kind with a default element, for a caller that
    // fills the element in place; null when it cannot be allocated. It goes to
    // LinkLargest or back through ReleaseNode.
    static Node* NewNode()
    {
        void* storage = ::operator new(sizeof(Node), std::nothrow);
        if (storage == nullptr) {
            return nullptr;
        }
        Node* node = static_cast<Node*>(storage);
        KivBasConstruct(node);
        return node;
    }

    // Links a node from NewNode whose element orders after every element of
    // the tree as the last. On failure the node is still the caller's.
    int LinkLargest(Node* node) { return LinkNode(node, true); }

private:
    int InsertNode(Link& inserted, const ElementType& value, bool largest)
    {
        Node* node = NewNode();
        if (node == nullptr) {
            return KIV_E_OUT_OF_MEMORY;
        }
        int r;
        try {
            r = KivBasCopyOne(node->element, value);
        } catch (...) {
            // Only a throwing element type gets here; it must not cost the node.
            ReleaseNode(node);
            throw;
        }
        if (r < 0) {
            ReleaseNode(node);
            return r;
        }
        r = LinkNode(node, largest);
        if (r < 0) {
            ReleaseNode(node);
            return r;
        }
        inserted = node;
        return KIV_OK;
    }

    // Links a filled node in, by search or (largest) as the last, and brings
    // `count`, `first` and `last` up to date; on failure the tree is unchanged.
    int LinkNode(Node* node, bool largest)
    {
        bool grew = false;
        Manipulator m(node);
        const int r = largest ? Base::InsertLargest(m) : Base::Insert(*this->rootLink, Link(), m, grew);
        if (r < 0) {
            return r;
        }
        ++this->count;
        if (this->first == nullptr || this->last == nullptr) {
            this->first = node;
            this->last = node;
        } else if (largest) {
            this->last = node;
        } else {
            const ElementType& e = node->element;
            if (Compare::Compare(e, this->first->element) < 0) {
                this->first = Base::Leftmost(this->first);
            }
            const int c = Compare::Compare(e, this->last->element);
            if (c > 0) {
                Node* t = this->last;
                while (t->left.IsNull() && t->right.IsNull() && !t->parent.IsNull() &&
                       Compare::Compare(t->element, t->parent->element) == 0) {
                    t = t->parent.node;
                }
                while (!t->right.IsNull()) {
                    t = t->right.node;
                }
                this->last = Base::ChainEnd(t);
            } else if (c == 0) {
                this->last = Base::ChainEnd(this->last);
            }
        }
        return KIV_OK;
    }

public:
    // Removes the element at `position` (which must be of this tree); `next`
    // receives the position after it, found before the removal.
    int RemoveAndDeleteIterator(Iterator position, Iterator& next)
    {
        next = position;
        ++next;
        Node* removed = nullptr;
        const int r = Unlink(position.node, removed);
        if (r >= 0 && removed != nullptr) {
            ReleaseNode(removed);
        }
        return r;
    }

    // Unlinks exactly `node` and brings `count`, `first` and `last` up to date;
    // `removed` is null when the node was not found. The node is not released.
    int Unlink(Node* node, Node*& removed)
    {
        bool shrank = false;
        Link out;
        removed = nullptr;
        const int r = Base::SearchAndDelete(*this->rootLink, Link(), shrank, SearchExactNode, out, &node->element, node);
        if (r < 0 || out.IsNull()) {
            return r;
        }
        --this->count;
        if (this->root.IsNull()) {
            this->first = nullptr;
            this->last = nullptr;
        } else {
            if (Compare::Compare(out->element, this->first->element) == 0) {
                this->first = Base::Leftmost(this->root.node);
            }
            if (Compare::Compare(out->element, this->last->element) == 0) {
                Node* t = this->root.node;
                while (!t->right.IsNull()) {
                    t = t->right.node;
                }
                this->last = Base::ChainEnd(t);
            }
        }
        removed = out.node;
        return r;
    }

    // Removes every element that compares equal to `key`, each found by a fresh
    // search; 0 also when there is none.
    int RemoveEqual(const ElementType& key)
    {
        for (;;) {
            Link found;
            if (!Base::Search(*this->rootLink, Link(), SearchEqual, &key, &found)) {
                return KIV_OK;
            }
            Node* removed = nullptr;
            const int r = Unlink(found.node, removed);
            if (r < 0) {
                return r;
            }
            if (removed == nullptr) {
                return KIV_OK;
            }
            ReleaseNode(removed);
        }
    }

    // Destroys every node; the tree is empty afterwards and can be filled again.
    void Clear()
    {
        Clearer clearer(allocator);
        clearer.DestroyStarted();
        Base::DestroyTree(this->root, clearer, 0, 0);
        clearer.DestroyFinished();
    }

    // Exchanges the contents of two trees in constant time.
    void Swap(KivBasTree& other)
    {
        Link root = this->root;
        this->root = other.root;
        other.root = root;
        Node* n = this->last;
        this->last = other.last;
        other.last = n;
        n = this->first;
        this->first = other.first;
        other.first = n;
        const unsigned int c = this->count;
        this->count = other.count;
        other.count = c;
        this->rootLink = &this->root;
        other.rootLink = &other.root;
    }

    static void ReleaseNode(Node* node)
    {
        KivBasDestruct(node);
        ::operator delete(node);
    }

    Allocator allocator;
};

#include "base/detail/KivBasAvlTreeRemoval.h"
