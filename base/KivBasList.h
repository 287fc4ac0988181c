// Linked list of the base library: one node per element, values handled through the
// element primitives, failures reported as result codes. A list whose Bidirectional
// argument is false keeps forward links only and serves as a FIFO.
#pragma once

#include <cstdint>
#include <new>

#include "base/KivBasAllocator.h"
#include "base/KivBasElement.h"
#include "base/KivBasResult.h"

namespace detail {

// The links every node shares with the list's end marker.
struct KivBasListLinks {
    KivBasListLinks* next;
    KivBasListLinks* prev;
};

}  // namespace detail

template <class T, class A = KivBasAllocator<T>, bool Bidirectional = true>
class KivBasList {
public:
    // One heap block per element. The list owns the value; a raw pointer value's
    // pointee is not owned, a smart pointer value releases its share with the node.
    struct ListNode : detail::KivBasListLinks {
        T value;
    };

    // A position: a node, or the end marker. Advancing the end position stays there
    // (the marker's next is itself); stepping back from the first node stays there
    // (its prev is itself), from the end position it reaches the last node.
    class Iterator {
    public:
        Iterator() : node(nullptr) {}
        explicit Iterator(detail::KivBasListLinks* at) : node(at) {}

        T& operator*() const { return static_cast<ListNode*>(node)->value; }
        T* operator->() const { return &static_cast<ListNode*>(node)->value; }

        Iterator& operator++()
        {
            node = node->next;
            return *this;
        }
        Iterator operator++(int)
        {
            Iterator before = *this;
            node = node->next;
            return before;
        }
        Iterator& operator--()
        {
            static_assert(Bidirectional, "a forward-only list cannot step back");
            node = node->prev;
            return *this;
        }

        bool operator==(const Iterator& other) const { return node == other.node; }
        bool operator!=(const Iterator& other) const { return node != other.node; }

        detail::KivBasListLinks* GetNode() const { return node; }

    private:
        detail::KivBasListLinks* node;
    };

    KivBasList() : head(&endMarker), count(0)
    {
        endMarker.next = &endMarker;
        endMarker.prev = &endMarker;
    }
    ~KivBasList() { Clear(); }

    // Nodes point at the embedded end marker, so a list cannot be copied or moved.
    KivBasList(const KivBasList&) = delete;
    KivBasList& operator=(const KivBasList&) = delete;

    // Allocates one node with a default-constructed value; KIV_E_OUT_OF_MEMORY without memory.
    int NewNode(ListNode*& node)
    {
        node = new (std::nothrow) ListNode;
        return node != nullptr ? KIV_OK : KIV_E_OUT_OF_MEMORY;
    }

    // Destroys the node's value and frees the node.
    void DeleteNode(ListNode* node) { delete node; }

    // Appends a copy of value; on failure (no node, or the value copy failed) the
    // list is unchanged and the code is returned.
    int PushBack(const T& value)
    {
        ListNode* node = nullptr;
        int result = NewNode(node);
        if (result < 0) {
            return result;
        }
        result = KivBasCopyOne(node->value, value);
        if (result < 0) {
            DeleteNode(node);
            return result;
        }
        if (endMarker.prev == &endMarker) {
            head = node;
            if constexpr (Bidirectional) {
                node->prev = node;
            }
        } else {
            endMarker.prev->next = node;
            if constexpr (Bidirectional) {
                node->prev = endMarker.prev;
            }
        }
        endMarker.prev = node;
        node->next = &endMarker;
        ++count;
        return KIV_OK;
    }

    // The first value; the list must not be empty.
    T& Front() { return static_cast<ListNode*>(head)->value; }

    // Removes the first element; the list must not be empty.
    int PopFront()
    {
        ListNode* first = static_cast<ListNode*>(head);
        detail::KivBasListLinks* following = first->next;
        DeleteNode(first);
        if (following == &endMarker) {
            head = &endMarker;
            endMarker.prev = &endMarker;
        } else {
            head = following;
            if constexpr (Bidirectional) {
                following->prev = following;
            }
        }
        --count;
        return KIV_OK;
    }

    // Removes the last element; the list must not be empty.
    int PopBack()
    {
        static_assert(Bidirectional, "PopBack needs backward links");
        if (count < 2) {
            DeleteNode(static_cast<ListNode*>(head));
            head = &endMarker;
            endMarker.prev = &endMarker;
        } else {
            ListNode* last = static_cast<ListNode*>(endMarker.prev);
            endMarker.prev = last->prev;
            last->prev->next = &endMarker;
            DeleteNode(last);
        }
        --count;
        return KIV_OK;
    }

    // Removes the element at it, which must address an element. The iterator is
    // not advanced and must not be used afterwards.
    void Remove(Iterator& it)
    {
        static_assert(Bidirectional, "Remove needs backward links");
        detail::KivBasListLinks* node = it.GetNode();
        if (node == head) {
            PopFront();
            return;
        }
        node->next->prev = node->prev;
        node->prev->next = node->next;
        DeleteNode(static_cast<ListNode*>(node));
        --count;
    }

    // Removes the element at it after setting next to the position that follows it.
    void Remove(Iterator& it, Iterator& next)
    {
        next = Iterator(it.GetNode()->next);
        Remove(it);
    }

    Iterator Find(const T& value) { return KivBasFind(Begin(), End(), value); }

    // Deletes every node; works on both kinds of list (forward links only).
    void Clear()
    {
        detail::KivBasListLinks* node = head;
        while (node != &endMarker) {
            detail::KivBasListLinks* following = node->next;
            DeleteNode(static_cast<ListNode*>(node));
            node = following;
        }
        count = 0;
        head = &endMarker;
        endMarker.prev = &endMarker;
    }

    Iterator Begin() { return Iterator(head); }
    Iterator End() { return Iterator(&endMarker); }
    uint32_t GetCount() const { return count; }
    bool IsEmpty() const { return count == 0; }

private:
    [[no_unique_address]] A allocator;
    detail::KivBasListLinks* head;
    detail::KivBasListLinks endMarker;
    uint32_t count;
};

// The first position in [first, last) whose value compares equal to value, else last.
template <class Iterator, class T>
Iterator KivBasFind(Iterator first, Iterator last, const T& value)
{
    for (; first != last; ++first) {
        if (KivBasCompareOne(*first, value) == 0) {
            return first;
        }
    }
    return last;
}
