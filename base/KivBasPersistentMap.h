// A map that stores and loads itself: the number of entries, then each entry's
// key as a string value and its value through the value's own Store and Load,
// in the map's ascending key order.
#pragma once

#include "base/KivBasMap.h"
#include "base/KivBasPersistent.h"

#include <type_traits>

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
            typename Map::Item entry;
            result = LoadStringValue(stream, entry.Key);
            if (KIV_FAILED(result)) {
                return result;
            }
            result = entry.Value.Load(stream);
            if (KIV_FAILED(result)) {
                return result;
            }
            // A stored map comes in ascending key order, so a key above every
            // loaded one is new and goes straight in as the last; any other
            // takes the lookup that replaces a repeated key's value.
            if (loaded.IsEmpty() || Map::CompareItem::Compare(entry, loaded.Tree.last->element) > 0) {
                result = InsertLargest(loaded, entry);
            } else {
                result = loaded.Insert(entry.Key, entry.Value);
            }
            if (KIV_FAILED(result)) {
                return result;
            }
        }
        Map::Swap(loaded);
        return KIV_OK;
    }

private:
    // Adds entry, whose key orders after every key of map, as the last entry.
    // Keys and values that move by swapping are swapped into a new empty
    // entry instead of being copied, so no text is copied twice.
    static int InsertLargest(Map& map, typename Map::Item& entry)
    {
        typename Map::TreeType::Link inserted;
        if constexpr (std::is_same_v<typename KivBasElementTraits<Key>::MoveTag, KivBasMoveableBySwapValueTag> &&
                      std::is_same_v<typename KivBasElementTraits<Value>::MoveTag, KivBasMoveableBySwapValueTag>) {
            const typename Map::Item empty;
            const int result = map.Tree.InsertLargest(inserted, empty);
            if (KIV_FAILED(result)) {
                return result;
            }
            KivSwap(inserted->element.Key, entry.Key);
            KivSwap(inserted->element.Value, entry.Value);
            return result;
        } else {
            return map.Tree.InsertLargest(inserted, entry);
        }
    }
};
