// Splits store paths into their items and rebuilds them in normal form. The
// root is the empty path; every other path is "/" followed by items separated
// by "/", compared byte for byte.
#pragma once

#include "base/KivBasStream.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"

namespace detail {

class KivBasCommPathParser {
public:
    KivBasCommPathParser() = default;
    KivBasCommPathParser(const KivBasCommPathParser&) = delete;
    KivBasCommPathParser& operator=(const KivBasCommPathParser&) = delete;

    // Item 0 is always the empty root item, items 1..n the path's items. A
    // path that does not start with "/" (other than the root), or ends with
    // "/", fails with KIV_E_INVALID_ITEM_PATH; an empty inner item stays.
    int Parse(const KivBasStringBase<char>& path);
    // "/" and item i for i in 1..count; count 0 gives the root path.
    int GetPath(unsigned int count, KivBasStringBase<char>& path) const;
    unsigned int GetItemCount() const { return m_items.GetSize(); }
    const KivBasStringBase<char>& GetItem(unsigned int index) const { return m_items[index]; }

    // The path in normal form; on failure the output stays unchanged.
    static int Normalize(const KivBasStringBase<char>& path, KivBasStringBase<char>& normalised);

private:
    KivBasVector<KivBasStringBase<char>> m_items;
};

// Loads a name or path that a peer sent (a string value): taken whole or
// not at all. One with a NUL inside, which every use as a C string would cut
// short, fails with KIV_E_INVALID_ITEM_PATH and the target stays unchanged.
int KivBasCommLoadName(KivBasStream& stream, KivBasStringBase<char>& name);

}  // namespace detail
