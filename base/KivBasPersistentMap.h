// A map that stores and loads itself: the number of entries, then each entry's
// key as a string value and its value through the value's own Store and Load,
// in the map's ascending key order.
#pragma once

#include "base/KivBasMap.h"
#include "base/KivBasPersistent.h"

// Map is a KivBasMap with string keys (Key derives from KivBasStringBase<char>)
// whose Value is a KivBasPersistent record with Assign. Load is all or nothing:
// the entries go into a new map that replaces the contents only when every
// entry was read; a repeated key keeps the later value.
template <class Key, class Value, class Map>
class KivBasPersistentMap : public Map, public KivBasPersistent {
public:
    // Most entries a load accepts.
    static constexpr unsigned int MAX_ENTRIES = 0x00100000u;
    // Fewest bytes one entry takes on the stream: its key's size field.
    static constexpr unsigned int MIN_ENTRY_BYTES = 8u;

    KivBasPersistentMap() = default;

    int Store(KivBasStream& stream) const override
    {
        int result = StoreSizeValue(stream, this->GetSize());
        for (typename Map::ConstIterator it = this->Begin(); KIV_SUCCEEDED(result) && it != this->End(); ++it) {
            result = StoreStringValue(stream, it->Key);
            if (KIV_SUCCEEDED(result)) {
                result = it->Value.Store(stream);
            }
        }
        return KIV_FAILED(result) ? result : KIV_OK;
    }

    int Load(KivBasStream& stream) override
    {
        unsigned int count = 0;
        int result = LoadBoundedSizeValue(stream, count, MAX_ENTRIES, MIN_ENTRY_BYTES);
        if (KIV_FAILED(result)) {
            return result;
        }
        Map loaded;
        for (unsigned int i = 0; i < count; ++i) {
            result = LoadEntry(stream, loaded);
            if (KIV_FAILED(result)) {
                return result;
            }
        }
        Map::Swap(loaded);
        return KIV_OK;
    }

private:
    typedef typename Map::TreeType::Node Node;

    // Reads one entry straight into a node of its own. A stored map comes in
    // ascending key order, so a key above every loaded one is new and the node
    // goes straight in as the last; any other key takes the lookup that
    // replaces a repeated key's value, and the node goes back.
    static int LoadEntry(KivBasStream& stream, Map& loaded)
    {
        Node* node = Map::TreeType::NewNode();
        if (node == nullptr) {
            return KIV_E_OUT_OF_MEMORY;
        }
        int result = LoadStringValue(stream, node->element.Key);
        if (KIV_SUCCEEDED(result)) {
            result = node->element.Value.Load(stream);
        }
        if (KIV_SUCCEEDED(result)) {
            if (loaded.IsEmpty() || Map::CompareItem::Compare(node->element, loaded.Tree.last->element) > 0) {
                result = loaded.Tree.LinkLargest(node);
                if (KIV_SUCCEEDED(result)) {
                    return KIV_OK;
                }
            } else {
                result = loaded.Insert(node->element.Key, node->element.Value);
            }
        }
        Map::TreeType::ReleaseNode(node);
        return KIV_FAILED(result) ? result : KIV_OK;
    }
};
